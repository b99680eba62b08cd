// Hash states and the key expansion the cMix derivations rest on.
//
// Hash is an incremental hash state (write, take the digest, reset). The
// states here are BLAKE2b with a 32-byte digest (NewCMixHash, libsodium) and
// SHA-256 / SHA-512 (OpenSSL). A state belongs to one thread at a time; make
// one per worker.
//
// ExpandKey (crypto/hash/expand.h) stretches a short key into a group
// element with HKDF-Expand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"

namespace corvane::hash {

class Hash {
 public:
  virtual ~Hash() = default;
  // Forgets everything written.
  virtual void Reset() = 0;
  virtual void Write(std::span<const std::uint8_t> data) = 0;
  // The digest of everything written since the last Reset; the state is left
  // as it was, so writing may go on.
  virtual std::vector<std::uint8_t> Sum() const = 0;
  // Digest length and input block length in bytes.
  virtual std::size_t Size() const = 0;
  virtual std::size_t BlockSize() const = 0;
  // The OpenSSL digest this state computes, or nullptr when it is not one
  // (BLAKE2b-256 comes from libsodium). HMAC over the state uses it.
  virtual const EVP_MD* Md() const { return nullptr; }
};

// A new unkeyed BLAKE2b state with a 32-byte digest. The error is never set
// in practice (kept for callers that check it).
Result<std::unique_ptr<Hash>> NewCMixHash();
// New SHA-256 and SHA-512 states.
std::unique_ptr<Hash> NewSHA256();
std::unique_ptr<Hash> NewSHA512();

}  // namespace corvane::hash
