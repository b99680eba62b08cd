// Identifiers of nodes, gateways, users and rounds.
//
// id::Node, id::Gateway and id::User are distinct 32-byte value types with
// the same layout: copyable, comparable byte by byte, usable as keys of
// ordered and unordered maps, and printable with fmt ({} gives String()).
// A gateway's bytes are those of the node it serves. id::Round is the 64-bit
// round number. Everything here is a plain value: safe to share between
// threads for reading, and no operation aborts the process.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace corvane::id {

// Length in bytes of the node, gateway and user identifiers.
inline constexpr std::size_t ArrIDLen = 32;

using Round = std::uint64_t;

// Strict standard Base64 (padded) decoding; the error names the position of
// the first bad byte ("illegal base64 data at input byte N").
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

namespace detail {
// Standard Base64 (with padding) of the bytes.
std::string base64Encode(std::span<const std::uint8_t> data);

// The part shared by the three 32-byte identifier types. Derived names the
// concrete type so that operations return it and types never mix.
template <typename Derived>
class Id32 {
 public:
  constexpr Id32() = default;
  constexpr explicit Id32(const std::array<std::uint8_t, ArrIDLen>& bytes) : data_(bytes) {}

  // A new 32-byte string with a copy of the identifier.
  std::vector<std::uint8_t> Bytes() const { return {data_.begin(), data_.end()}; }
  // The identifier's own bytes, without copying.
  const std::array<std::uint8_t, ArrIDLen>& Array() const { return data_; }
  // True if the 32 bytes are equal (an equality test, not an ordering).
  bool Cmp(const Derived& other) const { return data_ == other.data_; }
  Derived DeepCopy() const { return Derived(data_); }
  // Standard Base64 with padding of the 32 bytes (44 characters).
  std::string String() const { return base64Encode(data_); }

  friend constexpr bool operator==(const Id32&, const Id32&) = default;
  friend constexpr auto operator<=>(const Id32&, const Id32&) = default;

 protected:
  std::array<std::uint8_t, ArrIDLen> data_{};
};
}  // namespace detail

class Gateway;

class Node : public detail::Id32<Node> {
 public:
  using Id32::Id32;
  // The gateway that serves this node: the same 32 bytes.
  Gateway NewGateway() const;
};

class Gateway : public detail::Id32<Gateway> {
 public:
  using Id32::Id32;
  // The node's text followed by "-Gateway".
  std::string String() const { return Id32::String() + "-Gateway"; }
};

class User : public detail::Id32<User> {
 public:
  using Id32::Id32;
  // Base32 (A-Z, 2-7) of the last 5 bytes of the unkeyed BLAKE2b-256 digest
  // of the 32 bytes: always 8 characters, never padded.
  std::string RegistrationCode() const;
};

inline Gateway Node::NewGateway() const { return Gateway(data_); }

// The zero user (32 zero bytes), handed out where a user identifier could
// not be decoded.
inline constexpr User ZeroUser{};

// A node from raw bytes. Shorter input is zero-filled at the end, longer input
// is cut to 32 bytes; both log a WARN line. Nothing is rejected.
Node NewNodeFromBytes(std::span<const std::uint8_t> bytes);
// A node from its text form (standard Base64, padded). Text decoding to fewer
// than 32 bytes leaves the tail zero; text that is not Base64, or that decodes
// to more than 32 bytes, gives "Failed to decode id: <cause>".
Result<Node> NewNodeFromString(std::string_view text);
// The nodes of a list of texts, in order; the first failure gives
// "Unable to convert id for index <i>: <cause>" and no list.
Result<std::vector<Node>> NewNodeListFromStrings(std::span<const std::string> texts);
// The user whose bytes are the four numbers, each big-endian, first first.
User NewUserFromUints(const std::array<std::uint64_t, 4>& words);

}  // namespace corvane::id

namespace corvane::id::detail {
inline std::size_t hashBytes(const std::array<std::uint8_t, ArrIDLen>& a) noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
}
}  // namespace corvane::id::detail

#define CORVANE_ID_TRAITS(T)                                                     \
  template <>                                                                    \
  struct std::hash<T> {                                                          \
    std::size_t operator()(const T& v) const noexcept {                          \
      return corvane::id::detail::hashBytes(v.Array());                          \
    }                                                                            \
  };                                                                             \
  template <>                                                                    \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                  \
    auto format(const T& v, fmt::format_context& ctx) const {                    \
      return fmt::formatter<std::string_view>::format(v.String(), ctx);          \
    }                                                                            \
  };
CORVANE_ID_TRAITS(corvane::id::Node)
CORVANE_ID_TRAITS(corvane::id::Gateway)
CORVANE_ID_TRAITS(corvane::id::User)
#undef CORVANE_ID_TRAITS
