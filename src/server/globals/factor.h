// Prime factorisation of 32-bit values and their least common multiple.
//
// The graph engine sizes every batch with LCM of its modules' input sizes;
// graphs are built for every phase of every round, so the factorisations of
// the few sizes in use are computed once per process and then served from a
// process-wide cache. Both functions are safe from any thread (the cache has
// its own lock, held for one lookup or insertion).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::globals {

// One prime of a factorisation and its exponent.
struct Factorization {
  std::uint32_t Prime = 0;
  std::uint32_t Power = 0;

  bool operator==(const Factorization&) const = default;
};

// The prime factorisation of n, primes ascending, each once with its
// exponent; 0 and 1 give an empty list.
std::vector<Factorization> Factor(std::uint32_t n);

// The least common multiple of the values, computed from their
// factorisations in unsigned 32-bit arithmetic (overflow wraps). An empty
// list, or one of only 0s and 1s, gives 1.
std::uint32_t LCM(std::span<const std::uint32_t> values);

}  // namespace corvane::globals
