// The derivations of client registration: the base key a client shares with
// the node, and the client's user identifier.
//
// Pure functions; the hash state passed to GenerateBaseKey belongs to the
// caller and must not be used by another thread meanwhile.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "crypto/hash/hash.h"
#include "crypto/signature/rsa/rsa.h"
#include "primitives/id/id.h"

namespace corvane::registration {

// The session key peerPublic^ownPrivate mod p, its minimal big-endian bytes
// written into `h` (callers pass a fresh BLAKE2b-256 state from
// hash::NewCMixHash), and the digest made an element of the group (which
// stops the process if the digest is not inside the group).
cyclic::Int GenerateBaseKey(const cyclic::Group& group, const cyclic::Int& peerPublic,
                            const cyclic::Int& ownPrivate, hash::Hash& h);

// The user identifier of a client: unkeyed BLAKE2b-256 over the minimal
// big-endian bytes of the key's modulus, the public exponent as 8 big-endian
// bytes, then the salt. An empty key, or a salt with no storage, logs
// "PubKey and/or Salt are nil" at ERROR and fails with that text; an empty
// salt likewise with "PubKey and/or Salt are empty". (The salt comes from the
// client, so these are refusals of the request, not reasons to stop.)
Result<id::User> GenUserID(const rsa::PublicKey& key, std::span<const std::uint8_t> salt);

}  // namespace corvane::registration
