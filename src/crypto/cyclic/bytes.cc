/*
 * Rejects bytes outside the group first, then values made only of zero bytes, such as 00 00.
 */
#include "crypto/cyclic/bytes.h"

#include <algorithm>

namespace corvane::cyclic {

bool InGroupNonZero(const Group& group, std::span<const std::uint8_t> value) {
  if (!group.BytesInside({value})) return false;
  return std::any_of(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace corvane::cyclic
