/*
 * Wraps two bounded queues of shared pointers, turning a refused TrySend or an empty TryReceive
 * into an error Status or Result, so callers never block here.
 */
#include "server/internal/round/queue.h"

namespace corvane::round {

Status Queue::Send(std::shared_ptr<mixmessages::RoundInfo> info) {
  if (!q_.TrySend(std::move(info))) return Fail("Round Queue is full");
  return Ok();
}

Result<std::shared_ptr<mixmessages::RoundInfo>> Queue::Receive() {
  auto item = q_.TryReceive();
  if (!item) return Fail("Round Queue is empty");
  return std::move(*item);
}

Status CompletedQueue::Send(std::shared_ptr<CompletedRound> completed) {
  // Read before the move, since the error text below still needs the id; a null entry is reported
  // as round 0.
  id::Round roundID = completed ? completed->RoundID : 0;
  if (!q_.TrySend(std::move(completed))) {
    return Fail(Errorf("Completed batch queue full at len {}, batch dropped for round {}. Check Gateway",
                       q_.Len(), roundID));
  }
  return Ok();
}

Result<std::shared_ptr<CompletedRound>> CompletedQueue::Receive() {
  auto item = q_.TryReceive();
  if (!item) return Fail("Did not recieve a completed round");
  return std::move(*item);
}

}  // namespace corvane::round
