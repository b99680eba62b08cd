// RSA keys, their PEM forms, and RSASSA-PSS signatures.
//
// PrivateKey and PublicKey wrap an OpenSSL key. They are cheap handles to an
// immutable key: copies share it, and any number of threads may sign or
// verify with one key at once. A default-constructed key is empty (holds no
// key); every operation on an empty key fails or returns zero values.
//
// PEM: private keys load from "PRIVATE KEY" (PKCS #8) and "RSA PRIVATE KEY"
// (PKCS #1) blocks; public keys from "RSA PUBLIC KEY" (PKCS #1) blocks, and
// CreatePublicKeyPem writes that form (the form the user registry stores).
//
// Sign and Verify implement RSASSA-PSS (RFC 8017, MGF1 over the same hash)
// for SHA-256, SHA-512 and BLAKE2b-256. The encoding is written here rather
// than taken from OpenSSL because OpenSSL 3.0 has no BLAKE2b-256 digest for
// PSS and cannot draw the salt from the caller's random source; only the raw
// RSA operation (blinded, with OpenSSL's fault check) is OpenSSL's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"
#include "crypto/large/int.h"
#include "crypto/large/source.h"

namespace corvane::rsa {

// The hash functions a signature may use.
enum class Hash { SHA256, SHA512, BLAKE2b_256 };

// Digest length of the hash in bytes.
std::size_t HashSize(Hash h);
// The digest of `data` under `h`.
std::vector<std::uint8_t> Digest(Hash h, std::span<const std::uint8_t> data);

// Special salt lengths of Options::SaltLength.
// Auto: as long as possible when signing; any length when verifying.
inline constexpr int PSSSaltLengthAuto = 0;
// The digest length of the hash.
inline constexpr int PSSSaltLengthEqualsHash = -1;

// PSS options: the salt length (a positive length or one of the special
// values above) and the hash, which replaces the hash argument of Sign and
// Verify when options are given.
struct Options {
  int SaltLength = PSSSaltLengthEqualsHash;
  Hash HashFunc = Hash::SHA256;
};
// Salt length equal to the hash length, SHA-256.
Options NewDefaultOptions();

class PublicKey {
 public:
  PublicKey() = default;
  // Takes a reference to `key` (which must hold an RSA key).
  static PublicKey FromNative(EVP_PKEY* key);

  bool Empty() const { return !key_; }
  // Copies of the modulus and the public exponent.
  large::Int GetN() const;
  std::uint64_t GetE() const;
  // Modulus length in bytes.
  std::size_t Size() const;
  // The OpenSSL key (still owned by this handle).
  EVP_PKEY* Native() const { return key_.get(); }

 private:
  explicit PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  friend class PrivateKey;
  std::shared_ptr<EVP_PKEY> key_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes a reference to `key` (which must hold an RSA private key).
  static PrivateKey FromNative(EVP_PKEY* key);

  bool Empty() const { return !key_; }
  // A new public key with the same N and E (and nothing private).
  PublicKey GetPublic() const;
  PublicKey Public() const { return GetPublic(); }
  // Copies of the private exponent, the prime factors and the CRT exponents
  // d mod (p-1), d mod (q-1); the CRT values are nothing when the key holds
  // none.
  large::Int GetD() const;
  std::vector<large::Int> GetPrimes() const;
  std::optional<large::Int> GetDp() const;
  std::optional<large::Int> GetDq() const;
  // Modulus length in bytes.
  std::size_t Size() const;

  // rsa::Sign with this key.
  Result<std::vector<std::uint8_t>> Sign(large::Source& rand, Hash hash,
                                         std::span<const std::uint8_t> digest,
                                         const Options* opts = nullptr) const;
  // Decrypts an RSA ciphertext: PKCS #1 v1.5 without options, OAEP (with
  // the options' hash for OAEP and MGF1, SHA-256 or SHA-512) with them.
  struct OAEPOptions {
    Hash HashFunc = Hash::SHA256;
    std::vector<std::uint8_t> Label;
  };
  Result<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> ciphertext,
                                            const OAEPOptions* opts = nullptr) const;
  // Makes sure the key holds its CRT values, computing them from the primes
  // when absent. Keys loaded from PEM always have them.
  Status Precompute();
  // Checks the key's consistency (modulus, exponents, primes).
  Status Validate() const;

  EVP_PKEY* Native() const { return key_.get(); }

 private:
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A new key of `bits` bits with exponent 65537 (OpenSSL's generator and
// random source).
Result<PrivateKey> GenerateKey(int bits);

// From the first PEM block: "PRIVATE KEY" (PKCS #8) or "RSA PRIVATE KEY"
// (PKCS #1). No PEM block: "could not decode PEM"; a parse failure or an
// inconsistent key: "could not decode key from PEM: <cause>"; another block
// type, or a key of another algorithm: "decoded key is not an RSA key".
Result<PrivateKey> LoadPrivateKeyFromPem(std::span<const std::uint8_t> pem);
Result<PrivateKey> LoadPrivateKeyFromPem(std::string_view pem);
// From the first "RSA PUBLIC KEY" block (PKCS #1) among the PEM blocks of
// the input; none: "No RSA PUBLIC KEY block in PEM file"; a parse failure
// gives the parser's error.
Result<PublicKey> LoadPublicKeyFromPem(std::span<const std::uint8_t> pem);
Result<PublicKey> LoadPublicKeyFromPem(std::string_view pem);
// One "RSA PUBLIC KEY" block (PKCS #1 DER, Base64 in lines of 64) without a
// final line break.
std::vector<std::uint8_t> CreatePublicKeyPem(const PublicKey& key);
// One "RSA PRIVATE KEY" block (PKCS #1 DER) ending in a line break. The
// bytes are secret: callers write them only to private files.
std::vector<std::uint8_t> CreatePrivateKeyPem(const PrivateKey& key);

// RSASSA-PSS signature of `digest` (which must be `hash`'s digest length).
// Without options the salt length equals the hash length; with options
// their salt length and hash apply. The salt is read from `rand`; a read
// error or short read fails the signature.
Result<std::vector<std::uint8_t>> Sign(large::Source& rand, const PrivateKey& key, Hash hash,
                                       std::span<const std::uint8_t> digest,
                                       const Options* opts = nullptr);
// No error when `sig` is a valid RSASSA-PSS signature of `digest`. Without
// options the salt length must equal the hash length exactly. Any invalid
// signature gives "rsa: verification error".
Status Verify(const PublicKey& key, Hash hash, std::span<const std::uint8_t> digest,
              std::span<const std::uint8_t> sig, const Options* opts = nullptr);

}  // namespace corvane::rsa
