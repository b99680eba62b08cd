#include "crypto/shuffle/shuffle.h"

#include <array>
#include <bit>
#include <utility>

#include "primitives/log/log.h"

namespace corvane::shuffle {

void shuffleCore32(std::span<std::uint32_t> list, csprng::Source& source) {
  const std::uint64_t n = list.size();
  // Beyond 28 bits of length a draw would need more than the 8 bytes a
  // 64-bit number holds; batches never come near that, so such lists are
  // refused like those beyond the 32-bit range.
  if (n > 0xFFFFFFFFull || std::bit_width(n) > 28) {
    log::Stop(log::Level::Error, "Too many items in the shuffled batch");
  }
  if (n < 2) return;
  const std::size_t k = (static_cast<std::size_t>(std::bit_width(n)) + 7) / 4;
  std::array<std::uint8_t, 8> draw{};
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    auto got = source.Read(std::span(draw).last(k));
    if (!got) log::Fatalf("Could not generate random number in Shuffle: {}", got.error().Text());
    if (*got != k) log::Fatalf("Could not generate random number in Shuffle: read {} bytes, not {}", *got, k);
    std::uint64_t r = 0;
    for (auto b : draw) r = (r << 8) | b;
    std::uint64_t j = i + r % (n - i);
    std::swap(list[i], list[j]);
  }
}

}  // namespace corvane::shuffle
