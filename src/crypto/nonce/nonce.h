// Nonces: 32 secure random bytes with a generation time and a time to live.
//
// Registration nonces (180 s) and transmission tokens are nonces. A Nonce is
// a plain value, safe to copy and to read from many threads; IsValid reads
// the system clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "crypto/large/source.h"

namespace corvane::nonce {

inline constexpr std::size_t NonceLen = 32;
using Value = std::array<std::uint8_t, NonceLen>;
using Clock = std::chrono::system_clock;

struct Nonce {
  nonce::Value Value{};
  Clock::time_point GenTime;
  // GenTime + TTL.
  Clock::time_point ExpiryTime;
  std::chrono::seconds TTL{0};

  // A copy of the 32 value bytes.
  std::vector<std::uint8_t> Bytes() const { return {Value.begin(), Value.end()}; }
  // True while the current time is before ExpiryTime.
  bool IsValid() const { return Clock::now() < ExpiryTime; }
};

// A new nonce valid for `ttl` seconds, its value read from the operating
// system's secure random source. A ttl of 0 stops the process ("TTL cannot
// be 0"), and so does a failed or short read ("Could not generate nonce:
// <error>"). The error is never set; it is kept for callers that check.
Result<Nonce> NewNonce(std::uint32_t ttl);
// The same with the value read from `rand` (tests use their own source).
Result<Nonce> NewNonce(std::uint32_t ttl, large::Source& rand);

}  // namespace corvane::nonce
