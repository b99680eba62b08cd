/*
 * Passes a single token through a one-slot queue and turns any failed receive into the same
 * timeout error.
 */
#include "server/internal/instance/first_time.h"

namespace corvane::internal {

void FirstTime::Send() {
  std::call_once(once_, [this] { q_.TrySend(true); });
}

Status FirstTime::Receive(std::chrono::nanoseconds limit) {
  if (q_.ReceiveFor(limit)) return Ok();
  return Fail("Timed out receiving from first time channel");
}

}  // namespace corvane::internal
