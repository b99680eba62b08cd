// The Diffie-Hellman session key of client registration.
//
// Pure function over the group; safe from any thread.
#pragma once

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"

namespace corvane::diffieHellman {

// A new element peerPublic^ownPrivate mod p. Both arguments must be elements
// of `group` (the group stops the process otherwise). The error is never
// set; it is kept for callers that check.
Result<cyclic::Int> CreateDHSessionKey(const cyclic::Int& peerPublic, const cyclic::Int& ownPrivate,
                                       const cyclic::Group& group);

}  // namespace corvane::diffieHellman
