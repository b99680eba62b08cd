// The random-source interface of the crypto packages.
//
// Every source of random bytes (the operating system's generator, the fast
// AES-CTR streams of fastRNG, fixed sources in tests) implements Source, and
// every operation that draws random values (cyclic.Group's Random,
// RandomCoprime and FindSmallCoprimeInverse, cryptops Generate) takes one.
// It lives in the lowest crypto package so that csprng, which implements it,
// and cyclic, which draws through csprng, both include it without a cycle.
//
// Thread safety is the implementation's: a source used by several threads
// at once (the system source) must say that it allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::large {

class Source {
 public:
  virtual ~Source() = default;
  // Fills `buffer` and returns the number of bytes written, or an error. A
  // result below buffer.size() without an error is a short read; callers
  // that need the whole buffer treat it as a failure.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // Reseeds the source where the source supports it.
  virtual Status SetSeed(std::span<const std::uint8_t> seed) = 0;
};

}  // namespace corvane::large
