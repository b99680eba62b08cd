// The node's activity: what the node is doing right now.
//
// An unsigned 32-bit number; the eight named values are below and any other
// number is kept as it is (its text form is "UNKNOWN STATE: <number>").
// Plain value type, safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "primitives/states/round.h"

namespace corvane::current {

enum class Activity : std::uint32_t {
  NOT_STARTED = 0,
  WAITING = 1,
  PRECOMPUTING = 2,
  STANDBY = 3,
  REALTIME = 4,
  COMPLETED = 5,
  ERROR = 6,
  CRASH = 7,
};
using enum Activity;

// The number of named activities.
inline constexpr std::size_t NUM_STATES = 8;

// The round state given for an activity that has none.
inline constexpr states::Round kNoRoundState = static_cast<states::Round>(99);

// The name of the activity, or "UNKNOWN STATE: <number>".
std::string String(Activity a);

constexpr std::uint32_t Number(Activity a) { return static_cast<std::uint32_t>(a); }

// The round state that matches the activity: WAITING gives PENDING, ERROR
// gives FAILED, the others their namesake. NOT_STARTED, CRASH and unknown
// numbers have no round state: the error "unable to convert activity <name>
// to valid state" (the value a caller should report then is kNoRoundState).
Result<states::Round> ConvertToRoundState(Activity a);

inline std::ostream& operator<<(std::ostream& os, Activity a) { return os << String(a); }

}  // namespace corvane::current

template <>
struct fmt::formatter<corvane::current::Activity> : fmt::formatter<std::string_view> {
  auto format(corvane::current::Activity a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::current::String(a), ctx);
  }
};
