/*
 * Turns an activity number into its name or its matching round state, with a way out for numbers
 * that have no enumerator.
 */
#include "primitives/current/activity.h"

namespace corvane::current {

std::string String(Activity a) {
  switch (a) {
    case NOT_STARTED: return "NOT_STARTED";
    case WAITING: return "WAITING";
    case PRECOMPUTING: return "PRECOMPUTING";
    case STANDBY: return "STANDBY";
    case REALTIME: return "REALTIME";
    case COMPLETED: return "COMPLETED";
    case ERROR: return "ERROR";
    case CRASH: return "CRASH";
  }
  // Reached only by unnamed numbers: 8 gives "UNKNOWN STATE: 8".
  return fmt::format("UNKNOWN STATE: {}", Number(a));
}

Result<states::Round> ConvertToRoundState(Activity a) {
  switch (a) {
    case WAITING: return states::PENDING;
    case PRECOMPUTING: return states::PRECOMPUTING;
    case STANDBY: return states::STANDBY;
    case REALTIME: return states::REALTIME;
    case COMPLETED: return states::COMPLETED;
    case ERROR: return states::FAILED;
    // NOT_STARTED and CRASH land here too, and the error below shows them by name.
    default: break;
  }
  return Fail(Errorf("unable to convert activity {} to valid state", a));
}

}  // namespace corvane::current
