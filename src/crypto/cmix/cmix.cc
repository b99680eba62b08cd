/*
 * Hashes a user's base key together with a salt, either to derive a group element as key or to
 * make and check a MAC. Both paths feed the base key first and the salt second; the other side
 * must use the same order to reach the same bytes. Temporary copies of the base key are wiped
 * before return.
 */
#include "crypto/cmix/cmix.h"

#include <openssl/crypto.h>

#include "crypto/hash/expand.h"
#include "primitives/log/log.h"

namespace corvane::cmix {

void NodeKeyGen(const cyclic::Group& g, std::span<const std::uint8_t> salt, const cyclic::Int& baseKey,
                cyclic::Int& key) {
  auto blake = hash::NewCMixHash();
  // Fatalf stops the process, so the dereferences below have a value.
  if (!blake) log::Fatalf("NodeKeyGen: {}", blake.error().Text());
  std::vector<std::uint8_t> base = baseKey.Bytes();
  (*blake)->Write(base);
  (*blake)->Write(salt);
  std::vector<std::uint8_t> a = (*blake)->Sum();

  auto sha256 = hash::NewSHA256();
  sha256->Write(a);
  std::vector<std::uint8_t> b = sha256->Sum();

  auto sha512 = hash::NewSHA512();
  hash::ExpandKey(*sha512, g, b, key);

  // Freeing a vector does not erase its memory, and OPENSSL_cleanse is not optimised away as a
  // plain memset could be.
  OPENSSL_cleanse(base.data(), base.size());
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(b.data(), b.size());
}

std::vector<std::uint8_t> GenerateKMAC(std::span<const std::uint8_t> salt, const cyclic::Int& baseKey,
                                       hash::Hash& h) {
  // Callers reuse `h`; bytes left from an earlier message would change the digest.
  h.Reset();
  std::vector<std::uint8_t> base = baseKey.Bytes();
  h.Write(base);
  h.Write(salt);
  OPENSSL_cleanse(base.data(), base.size());
  return h.Sum();
}

bool VerifyKMAC(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> salt,
                const cyclic::Int& baseKey, hash::Hash& h) {
  std::vector<std::uint8_t> kmac = GenerateKMAC(salt, baseKey, h);
  // The length is public (always the digest size); only the bytes need a
  // constant-time comparison.
  return expected.size() == kmac.size() && CRYPTO_memcmp(expected.data(), kmac.data(), kmac.size()) == 0;
}

}  // namespace corvane::cmix
