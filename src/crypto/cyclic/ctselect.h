// Constant-time selection of one entry of a table, for the fixed-base
// exponentiation. Private to the cyclic package.
//
// Reads every limb of every entry and keeps the wanted one by mask, so
// neither the time nor the addresses read depend on `index`. The same as
// GMP's mpn_sec_tabselect, restructured to be several times faster: a
// block of limbs is accumulated in registers across all entries (one load
// and one and-or per limb and entry, vectorised) instead of reading and
// writing the result once per entry.
#pragma once

#include <cstddef>

#include <gmp.h>

namespace corvane::cyclic::detail {

// Largest table SelectEntry takes: 2^12 entries (width 12).
inline constexpr std::size_t kMaxSelectEntries = std::size_t{1} << 12;

// r = entry `index` of `count` entries of `limbs` limbs each, stored one
// after another from `table`. count <= kMaxSelectEntries, index < count.
void SelectEntry(mp_limb_t* r, const mp_limb_t* table, std::size_t limbs, std::size_t count, std::size_t index);

}  // namespace corvane::cyclic::detail
