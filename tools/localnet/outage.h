// An outage of the local network's PostgreSQL server: Begin stops the
// server (pg_ctl on the cluster's own data directory, never a process found
// by name) and a thread of the outage's own starts it again `length` later.
// The times of both ends are kept for the run's report. Destroying the
// outage before its end cancels the restart (the cluster's Stop removes a
// halted server as well as a running one); a restart under way is waited
// for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "tools/localnet/pg.h"

namespace corvane::localrun {

class DatabaseOutage {
 public:
  using Clock = std::chrono::steady_clock;

  // `pg` must outlive the outage.
  DatabaseOutage(PgCluster& pg, std::chrono::milliseconds length) : pg_(pg), length_(length) {}
  ~DatabaseOutage();
  DatabaseOutage(const DatabaseOutage&) = delete;
  DatabaseOutage& operator=(const DatabaseOutage&) = delete;

  // Stops the server now and starts the thread that brings it back; an
  // error when it cannot be stopped (nothing is started then). Once only.
  Status Begin();
  // Ends the outage's thread: a restart not begun is not made, one under
  // way is waited for. The times stay readable. Safe to call twice.
  void Cancel();
  // Waits at most `limit` for the server to be back; true when it is.
  bool WaitBack(std::chrono::milliseconds limit);

  bool Begun() const;
  // When the server was stopped and when it accepted connections again
  // (none: not yet, or never).
  std::optional<Clock::time_point> StoppedAt() const;
  std::optional<Clock::time_point> BackAt() const;
  // Why the server did not come back; empty when it did or has not tried.
  std::string RestartError() const;
  std::chrono::milliseconds Length() const { return length_; }

 private:
  void restartLater();

  PgCluster& pg_;
  const std::chrono::milliseconds length_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool done_ = false;  // the restart thread has ended
  std::optional<Clock::time_point> stoppedAt_, backAt_;
  std::string restartError_;
  std::thread thread_;
};

}  // namespace corvane::localrun
