// The signal of the gateway's first poll: sent at most once (a run-once
// guard), received by the NOT_STARTED handler with a time limit. Safe from
// any thread.
#pragma once

#include <chrono>
#include <mutex>

#include "base/error.h"
#include "base/queue.h"

namespace corvane::internal {

class FirstTime {
 public:
  FirstTime() : q_(1) {}
  // The first call puts the one token on the queue; later calls do nothing.
  void Send();
  // The token, or "Timed out receiving from first time channel" when
  // `limit` passes first (a limit beyond what the clock holds waits without
  // a deadline). After Close it fails at once unless the token came.
  Status Receive(std::chrono::nanoseconds limit);
  // Wakes a waiting Receive (the instance is stopping).
  void Close() { q_.Close(); }

 private:
  std::once_flag once_;
  Queue<bool> q_;
};

}  // namespace corvane::internal
