/*
 * Derives both values by hashing: the base key from a Diffie-Hellman session key, the user
 * identifier from a public key and a salt. Intermediate bytes of the session key are wiped as soon
 * as they are used.
 */
#include "crypto/registration/registration.h"

#include <sodium.h>

#include "crypto/diffiehellman/diffiehellman.h"
#include "primitives/log/log.h"

namespace corvane::registration {

cyclic::Int GenerateBaseKey(const cyclic::Group& group, const cyclic::Int& peerPublic,
                            const cyclic::Int& ownPrivate, hash::Hash& h) {
  cyclic::Int session = std::move(*diffieHellman::CreateDHSessionKey(peerPublic, ownPrivate, group));
  auto bytes = session.Bytes();
  h.Write(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  auto digest = h.Sum();
  cyclic::Int base = group.NewIntFromBytes(digest);
  sodium_memzero(digest.data(), digest.size());
  return base;
}

Result<id::User> GenUserID(const rsa::PublicKey& key, std::span<const std::uint8_t> salt) {
  if (key.Empty() || salt.data() == nullptr) {
    log::Error("PubKey and/or Salt are nil");
    return Fail(Error::New("PubKey and/or Salt are nil"));
  }
  // A salt with storage but no bytes gets here; one with a null pointer was refused above with the
  // other text.
  if (salt.empty()) {
    log::Error("PubKey and/or Salt are empty");
    return Fail(Error::New("PubKey and/or Salt are empty"));
  }
  auto n = key.GetN().Bytes();
  std::uint64_t e = key.GetE();
  std::uint8_t eBytes[8];
  // Most significant byte first: e = 65537 gives 00 00 00 00 00 01 00 01. The fixed width keeps
  // the exponent and the salt apart in the hash input.
  for (int i = 0; i < 8; ++i) eBytes[i] = static_cast<std::uint8_t>(e >> (56 - 8 * i));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, id::ArrIDLen);
  crypto_generichash_update(&state, n.data(), n.size());
  crypto_generichash_update(&state, eBytes, sizeof eBytes);
  crypto_generichash_update(&state, salt.data(), salt.size());
  std::array<std::uint8_t, id::ArrIDLen> out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return id::User(out);
}

}  // namespace corvane::registration
