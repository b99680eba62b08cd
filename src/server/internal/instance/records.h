// The records a running node keeps besides its long-lived objects, owned by
// the server instance and handed out whole: the queues that hand rounds and
// batches between its threads, the marks its threads leave of their
// progress, and the error report of a failed round. Each is safe from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "primitives/id/id.h"
#include "server/internal/round/queue.h"

namespace corvane::internal {

// The hand-over queues of rounds and batches.
struct RoundQueues {
  static constexpr std::size_t kCompletedBatchCapacity = 100;

  // Rounds announced for precomputation: the permissioning poll hands them
  // to the PRECOMPUTING handler.
  round::Queue CreateRound{1};
  // Rounds whose realtime starts: the poll's realtime start hands them to
  // the REALTIME handler.
  round::Queue Realtime{1};
  // Rounds whose batch the first node asks its gateway for: the REALTIME
  // handler hands them to the gateway's next poll.
  round::Queue RequestNewBatch{1};
  // Completed batches: the last node's end of realtime hands them to the
  // gateway's next poll (a full queue fails the phase).
  round::CompletedQueue CompletedBatch{kCompletedBatchCapacity};
};

// What the node's threads note of their progress for the others to read;
// each mark on its own, without a lock.
class Progress {
 public:
  // The permissioning polling thread marks each answered poll; monitoring
  // reads when the last one was (steady clock; nothing before the first).
  void MarkPollAnswered() { lastPollAnswered_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::optional<std::chrono::steady_clock::time_point> LastPollAnswered() const {
    const auto t = lastPollAnswered_.load();
    if (t == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
  }

  // The batch size of the last round made here (for the slot counter).
  std::atomic<std::uint32_t> LastRoundBatchSize{0};
  // The newest round announced before this process first reported more
  // than NOT_STARTED (the rounds its first definition poll brought). Those
  // rounds ran, or are under way, without this process: their updates are
  // stored but move nothing, so a node started again while the network
  // runs joins only the rounds announced after it came back. 0: none.
  std::atomic<std::uint64_t> HistoryMark{0};
  // The round this node takes part in now (set when it is created; 0
  // before the first).
  std::atomic<id::Round> CurrentRound{0};

 private:
  std::atomic<std::chrono::steady_clock::rep> lastPollAnswered_{0};
};

// A failed round's error for the permissioning server. The next poll
// carries it (signed by this node) as the poll's round error; the poll then
// marks it sent. Only the first error is kept.
class RoundErrorReport {
 public:
  void Report(std::string text);
  // The error while it is not sent.
  std::optional<std::string> Pending();
  void Sent();
  // Whether this node reported a failed round (it is stopping).
  bool Has();
  // Whether the error reached the permissioning server within `limit`.
  bool WaitSent(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> error_;
  bool sent_ = false;
};

}  // namespace corvane::internal
