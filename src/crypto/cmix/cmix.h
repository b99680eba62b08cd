// The per-user key derivation of realtime decryption and the key check
// (KMAC) of a user's message.
//
// NodeKeyGen derives the key a node shares with a user for one message from
// the user's base key and the message's salt. GenerateKMAC / VerifyKMAC
// compute and check the 32-byte BLAKE2b-256 MAC that shows the message was
// made with the user's base key. None of them keep state: NodeKeyGen makes
// its own hash states per call; a hash state passed to the KMAC functions
// belongs to the calling thread (each graph worker makes its own).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/cyclic/group.h"
#include "crypto/hash/hash.h"

namespace corvane::cmix {

// key = ExpandKey(SHA-512, g, SHA-256(BLAKE2b-256(baseKey bytes || salt))),
// baseKey bytes being its minimal big-endian bytes.
void NodeKeyGen(const cyclic::Group& g, std::span<const std::uint8_t> salt, const cyclic::Int& baseKey,
                cyclic::Int& key);

// Resets `h`, feeds it the base key's minimal big-endian bytes then the
// salt, and returns the digest: with a NewCMixHash state the 32-byte
// BLAKE2b-256(baseKey bytes || salt).
std::vector<std::uint8_t> GenerateKMAC(std::span<const std::uint8_t> salt, const cyclic::Int& baseKey,
                                       hash::Hash& h);

// True if `expected` has the KMAC's length and bytes. The bytes are compared
// in constant time, so the time taken tells nothing about where they differ.
bool VerifyKMAC(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> salt,
                const cyclic::Int& baseKey, hash::Hash& h);

}  // namespace corvane::cmix
