/*
 * Gives the text form of a round state; the enum can hold any 32-bit number, so 9 passes the
 * switch and gives "UNKNOWN STATE: 9".
 */
#include "primitives/states/round.h"

namespace corvane::states {

std::string String(Round r) {
  switch (r) {
    case PENDING: return "PENDING";
    case PRECOMPUTING: return "PRECOMPUTING";
    case STANDBY: return "STANDBY";
    case REALTIME: return "REALTIME";
    case COMPLETED: return "COMPLETED";
    case FAILED: return "FAILED";
  }
  return fmt::format("UNKNOWN STATE: {}", Number(r));
}

}  // namespace corvane::states
