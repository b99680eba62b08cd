// The kind of a phase, and its state within a round.
//
// Type is an unsigned 32-bit number: 0 to 6 are the seven phases of a round
// in protocol order, 7 (PhaseError) and 8 (the empty name) are never given to
// a phase. Type names double as the tags of incoming phase messages. State is
// the progress of one phase within its round. Both are plain values, safe to
// copy between threads; {} in fmt prints their names.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::phase {

enum class Type : std::uint32_t {
  PrecompGeneration = 0,
  PrecompShare = 1,
  PrecompDecrypt = 2,
  PrecompPermute = 3,
  PrecompReveal = 4,
  RealDecrypt = 5,
  RealPermute = 6,
  PhaseError = 7,
  // The ninth entry of the name table; its name is empty.
  Empty = 8,
};
using enum Type;

// The number of entries in the name table (types 0 to 8).
inline constexpr std::uint32_t NUM_PHASE_TYPES = 9;
// The number of phases in a round (types 0 to 6).
inline constexpr std::uint32_t NUM_PHASES = 7;

// The type's name; a value above 8 gives "UnknownPhaseType(<number>)".
std::string String(Type t);

constexpr std::uint32_t Number(Type t) { return static_cast<std::uint32_t>(t); }

enum class State : std::uint32_t {
  Initialized = 0,
  Active = 1,
  Computed = 2,
  Verified = 3,
};
using enum State;

inline constexpr std::uint32_t NUM_STATES = 4;

// The state's name; a value above 3 gives "UnknownState(<number>)".
std::string String(State s);

constexpr std::uint32_t Number(State s) { return static_cast<std::uint32_t>(s); }

inline std::ostream& operator<<(std::ostream& os, Type t) { return os << String(t); }
inline std::ostream& operator<<(std::ostream& os, State s) { return os << String(s); }

}  // namespace corvane::phase

template <>
struct fmt::formatter<corvane::phase::Type> : fmt::formatter<std::string_view> {
  auto format(corvane::phase::Type t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::phase::String(t), ctx);
  }
};

template <>
struct fmt::formatter<corvane::phase::State> : fmt::formatter<std::string_view> {
  auto format(corvane::phase::State s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::phase::String(s), ctx);
  }
};
