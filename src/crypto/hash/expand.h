// Key expansion: a short pseudo-random key stretched into a group element.
//
// ExpandKey reads an HKDF-Expand output stream (RFC 5869, HMAC over the given
// hash, the key as pseudo-random key, empty info) through
// csprng::GenerateInGroup, so the value is below p. It holds no state across
// calls and may run on any number of threads at once, each with its own hash
// state and destination.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/cyclic/group.h"
#include "crypto/hash/hash.h"

namespace corvane::hash {

// Sets `output` to the expanded key and returns it. `h` names the HMAC's
// digest (SHA-512 at every call site) and must be an OpenSSL digest state.
// When the stream's limit (255 blocks of the digest size) runs out, logs at
// FATAL and stops the process with "Key expansion failure: <cause>". A value
// outside the group (only 0 can occur) leaves `output` unchanged.
cyclic::Int& ExpandKey(Hash& h, const cyclic::Group& g, std::span<const std::uint8_t> key, cyclic::Int& output);

}  // namespace corvane::hash
