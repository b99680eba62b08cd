/*
 * Turns phase types and states into names, using the enum's number as the index into a fixed
 * table.
 */
#include "server/internal/phase/type.h"

#include <array>

namespace corvane::phase {

namespace {

// The order must follow the enum's numbers. A missing entry would still compile and leave an empty
// name at the end.
constexpr std::array<std::string_view, NUM_PHASE_TYPES> kTypeNames = {
    "PrecompGeneration", "PrecompShare", "PrecompDecrypt", "PrecompPermute", "PrecompReveal",
    "RealDecrypt",       "RealPermute",  "PhaseError",     "",
};

constexpr std::array<std::string_view, NUM_STATES> kStateNames = {
    "Initialized", "Active", "Computed", "Verified"};

}  // namespace

std::string String(Type t) {
  auto n = Number(t);
  if (n < kTypeNames.size()) return std::string(kTypeNames[n]);
  return fmt::format("UnknownPhaseType({})", n);
}

std::string String(State s) {
  auto n = Number(s);
  if (n < kStateNames.size()) return std::string(kStateNames[n]);
  return fmt::format("UnknownState({})", n);
}

}  // namespace corvane::phase
