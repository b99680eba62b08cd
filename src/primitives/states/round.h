// The state of a round, as carried in RoundInfo.State on the wire.
//
// An unsigned 32-bit number; the six named values are below and any other
// number is kept as it is (its text form is "UNKNOWN STATE: <number>").
// Plain value type, safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include <fmt/format.h>

namespace corvane::states {

enum class Round : std::uint32_t {
  PENDING = 0,
  PRECOMPUTING = 1,
  STANDBY = 2,
  REALTIME = 3,
  COMPLETED = 4,
  FAILED = 5,
};
using enum Round;

// The number of named round states.
inline constexpr std::size_t NUM_STATES = 6;

// The name of the state, or "UNKNOWN STATE: <number>".
std::string String(Round r);

constexpr std::uint32_t Number(Round r) { return static_cast<std::uint32_t>(r); }

inline std::ostream& operator<<(std::ostream& os, Round r) { return os << String(r); }

}  // namespace corvane::states

template <>
struct fmt::formatter<corvane::states::Round> : fmt::formatter<std::string_view> {
  auto format(corvane::states::Round r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::states::String(r), ctx);
  }
};
