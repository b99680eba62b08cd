// Checks of element bytes that come from outside (a peer, a client).
#pragma once

#include <cstdint>
#include <span>

#include "crypto/cyclic/group.h"

namespace corvane::cyclic {

// True when `value` is the bytes of an element of the group: the group's
// in-group byte test, and not zero in any encoding (the byte test passes
// "00 00", which the element constructor would refuse by stopping the
// process).
bool InGroupNonZero(const Group& group, std::span<const std::uint8_t> value);

}  // namespace corvane::cyclic
