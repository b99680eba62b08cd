// Uniform random permutation of a list (Fisher-Yates), drawing from a
// caller-given source. Used at round set-up, with the system source, on the
// round's permutation. Safe from any thread for distinct lists; the source
// must allow the calling thread.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/csprng/csprng.h"

namespace corvane::shuffle {

// Permutes `list` in place. Step i (from 0 to n - 2) reads k = (B + 7) / 4
// bytes, B being the bit length of n, as a big-endian number r and swaps
// entries i and i + r mod (n - i). Lists shorter than 2 are left alone. A
// failing or short read stops the process ("Could not generate random number
// in Shuffle: ..."); so does a list too long for 8-byte draws (more than
// 268435455 entries, "Too many items in the shuffled batch").
void shuffleCore32(std::span<std::uint32_t> list, csprng::Source& source);

}  // namespace corvane::shuffle
