// The two hand-over queues of rounds: round information (create-round,
// realtime-round and batch-request queues) and completed batches (for the
// gateway). Bounded FIFOs whose Send and Receive never wait: a full queue
// refuses the entry, an empty one gives an error. Safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "comms/mixmessages/mixmessages.h"
#include "primitives/id/id.h"

namespace corvane::round {

// A finished batch handed to the gateway side.
struct CompletedRound {
  id::Round RoundID = 0;
  std::vector<mixmessages::Slot> Round;
};

class Queue {
 public:
  explicit Queue(std::size_t capacity) : q_(capacity) {}

  // "Round Queue is full" when there is no room.
  Status Send(std::shared_ptr<mixmessages::RoundInfo> info);
  // The oldest entry, or "Round Queue is empty".
  Result<std::shared_ptr<mixmessages::RoundInfo>> Receive();
  std::size_t Len() const { return q_.Len(); }

 private:
  corvane::Queue<std::shared_ptr<mixmessages::RoundInfo>> q_;
};

class CompletedQueue {
 public:
  explicit CompletedQueue(std::size_t capacity) : q_(capacity) {}

  // When full the batch is dropped with "Completed batch queue full at len
  // <n>, batch dropped for round <id>. Check Gateway".
  Status Send(std::shared_ptr<CompletedRound> completed);
  // The oldest entry, or "Did not recieve a completed round".
  Result<std::shared_ptr<CompletedRound>> Receive();
  std::size_t Len() const { return q_.Len(); }

 private:
  corvane::Queue<std::shared_ptr<CompletedRound>> q_;
};

}  // namespace corvane::round
