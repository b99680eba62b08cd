#include "crypto/cyclic/ctselect.h"

#include <array>

namespace corvane::cyclic::detail {

namespace {

// All ones when e == index, else 0, without a branch.
inline mp_limb_t maskOf(std::size_t e, std::size_t index) {
  const mp_limb_t d = static_cast<mp_limb_t>(e ^ index);
  return ((d | (0 - d)) >> (GMP_LIMB_BITS - 1)) - 1;
}

template <std::size_t Block>
inline void selectBlock(mp_limb_t* __restrict r, const mp_limb_t* __restrict table, std::size_t limbs,
                        std::size_t count, const mp_limb_t* __restrict masks) {
  mp_limb_t acc[Block] = {};
  for (std::size_t e = 0; e < count; ++e) {
    const mp_limb_t* t = table + e * limbs;
    const mp_limb_t m = masks[e];
    for (std::size_t j = 0; j < Block; ++j) acc[j] |= t[j] & m;
  }
  for (std::size_t j = 0; j < Block; ++j) r[j] = acc[j];
}

}  // namespace

// The vector units differ between machines of one kind: one clone for
// AVX2, one for the baseline, chosen when the program loads. (Not under
// ThreadSanitizer, whose runtime is not up yet when the loader runs the
// choosing function.)
#if defined(__SANITIZE_THREAD__)
#define CORVANE_SELECT_CLONES
#else
#define CORVANE_SELECT_CLONES __attribute__((target_clones("avx2", "default")))
#endif

CORVANE_SELECT_CLONES void SelectEntry(mp_limb_t* r, const mp_limb_t* table,
                                                                   std::size_t limbs, std::size_t count,
                                                                   std::size_t index) {
  std::array<mp_limb_t, kMaxSelectEntries> masks;
  for (std::size_t e = 0; e < count; ++e) masks[e] = maskOf(e, index);
  constexpr std::size_t kBlock = 16;
  std::size_t b = 0;
  for (; b + kBlock <= limbs; b += kBlock) selectBlock<kBlock>(r + b, table + b, limbs, count, masks.data());
  for (; b < limbs; ++b) selectBlock<1>(r + b, table + b, limbs, count, masks.data());
}

}  // namespace corvane::cyclic::detail
