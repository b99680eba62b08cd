// Random sources and random byte strings below a prime.
//
// Source is the one random-source interface of the crypto packages (it is
// large::Source; see crypto/large/source.h). SystemRNG reads the operating
// system's secure generator (getrandom(2)); it has no state and may be used
// by any number of threads at once. Generate, InGroup and GenerateInGroup
// are pure functions over the source they are given and block only as long
// as that source's Read does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/large/source.h"

namespace corvane::csprng {

using Source = large::Source;
// Makes a new source; the stream pool calls it once per stream.
using SourceConstructor = std::function<std::unique_ptr<Source>()>;

// The operating system's cryptographically secure random source.
class SystemRNG final : public Source {
 public:
  // Fills the whole buffer, or returns the system's error.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  // Ignores the seed; never fails.
  Status SetSeed(std::span<const std::uint8_t> seed) override;
};

// A new system source; the SourceConstructor the node uses everywhere.
std::unique_ptr<Source> NewSystemRNG();

// `size` random bytes read from `reader` in one Read. A read error is returned
// unchanged; a short read fails with "Generated %d bytes, not %d as requested!".
Result<std::vector<std::uint8_t>> Generate(std::size_t size, Source& reader);

// True if the big-endian `sample` is an acceptable value below `prime`: not
// empty, not the single byte 0, no longer than the prime, and (at equal
// length) numerically smaller.
bool InGroup(std::span<const std::uint8_t> sample, std::span<const std::uint8_t> prime);

// Random bytes whose big-endian value lies below `prime`. `size` above the
// prime's length is reduced to it (with a WARN line). A full-length draw from
// a prime of 16 bytes or more is built from 16-byte blocks, only the first of
// which is drawn again until it is below the prime's leading 16 bytes; shorter
// draws are repeated until InGroup holds. Any read error is returned at once.
// A request that no draw can ever satisfy (size 0, or a prime with no
// acceptable value below it) fails instead of drawing for ever.
Result<std::vector<std::uint8_t>> GenerateInGroup(std::span<const std::uint8_t> prime, std::size_t size,
                                                  Source& reader);

}  // namespace corvane::csprng
