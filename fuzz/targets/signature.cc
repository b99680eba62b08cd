// RSASSA-PSS verification, against OpenSSL's own PSS verification as the
// reference, with keys a peer supplies and with signatures a peer alters.
//
// The first input byte picks the case:
//   - a fixed key of the node's: one of the signatures it made at start (of
//     a few messages under SHA-256, SHA-512 and BLAKE2b-256) is picked, and
//     bytes of it are changed as the input says. The unchanged signature
//     must verify; every signature must verify exactly when OpenSSL's PSS
//     verification (salt length = digest length) accepts it (BLAKE2b-256,
//     which OpenSSL's PSS cannot do, only unchanged ones).
//   - a peer's key: a PKCS #1 public key, a signature and a digest (or a
//     message to hash) from the input; our verification and OpenSSL's must agree, and signature::Verify
//     of an NDF signed with that signature leaves the NDF as it was.
#include <openssl/err.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/mixmessages/mixmessages.h"
#include "comms/mixmessages/signable.h"
#include "crypto/csprng/csprng.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/signature/signature.h"
#include "fuzz.h"
#include "primitives/id/id.h"

namespace {

using corvane::fuzz::Check;
namespace rsa = corvane::rsa;
namespace mm = corvane::mixmessages;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// OpenSSL's verdict, or nothing for a hash its PSS cannot do.
std::optional<bool> reference(const rsa::PublicKey& key, rsa::Hash hash, std::span<const std::uint8_t> digest,
                              std::span<const std::uint8_t> sig) {
  const EVP_MD* md = hash == rsa::Hash::SHA256 ? EVP_sha256() : hash == rsa::Hash::SHA512 ? EVP_sha512() : nullptr;
  if (md == nullptr) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.Native(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  Check(ctx != nullptr, "an OpenSSL context");
  if (EVP_PKEY_verify_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) <= 0) {
    return false;
  }
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

const rsa::PrivateKey& nodeKey() {
  static const rsa::PrivateKey key = [] {
    auto k = rsa::GenerateKey(2048);
    Check(k.has_value(), "a key is generated");
    return *k;
  }();
  return key;
}

// Signatures by the node's key (RSASSA-PSS, salt as long as the digest) of
// a few messages under each hash, made once: signing costs a private-key
// operation, verifying only a public one.
struct Signed {
  rsa::Hash hash;
  std::vector<std::uint8_t> digest;
  std::vector<std::uint8_t> sig;
};

const std::vector<Signed>& signedMessages() {
  static const std::vector<Signed> all = [] {
    std::vector<Signed> out;
    auto rng = corvane::csprng::NewSystemRNG();
    for (rsa::Hash h : {rsa::Hash::SHA256, rsa::Hash::SHA512, rsa::Hash::BLAKE2b_256}) {
      for (const char* m : {"", "a round", "an NDF and its signature"}) {
        auto digest = rsa::Digest(h, bytes(m));
        auto sig = rsa::Sign(*rng, nodeKey(), h, digest);
        Check(sig.has_value(), "the node's key signs");
        out.push_back({h, digest, *sig});
      }
    }
    return out;
  }();
  return all;
}

std::string pemOf(const std::string& der) {
  const std::string b64 = corvane::id::detail::base64Encode(bytes(der));
  std::string out = "-----BEGIN RSA PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END RSA PUBLIC KEY-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  (void)signedMessages();
  return 0;
}

int testOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testOneInput(data, size);
  // OpenSSL keeps the errors of refused inputs in the thread's error queue
  // until the next one replaces them; emptying it here keeps every run's
  // allocations balanced, so libFuzzer does not scan for leaks after each.
  ERR_clear_error();
  return 0;
}

int testOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  const std::uint8_t mode = in.Byte();
  const rsa::Hash hash = static_cast<rsa::Hash>(in.Byte() % 3);

  if (mode % 2 == 0) {
    // The node's key; the input alters one of the signatures made at start.
    const Signed& made = signedMessages()[in.Byte() % signedMessages().size()];
    const std::string changes = in.Rest();
    const rsa::PublicKey pub = nodeKey().GetPublic();
    std::vector<std::uint8_t> changed = made.sig;
    for (std::size_t i = 0; i + 1 < changes.size() && i < 32; i += 2) {
      changed[static_cast<std::uint8_t>(changes[i]) % changed.size()] ^= static_cast<std::uint8_t>(changes[i + 1]);
    }
    const bool ours = rsa::Verify(pub, made.hash, made.digest, changed).has_value();
    if (changed == made.sig) Check(ours, "an unchanged signature does not verify");
    if (auto ref = reference(pub, made.hash, made.digest, changed)) {
      Check(ours == *ref, "verification disagrees with OpenSSL's");
    } else if (changed != made.sig) {
      Check(!ours, "a changed BLAKE2b-256 signature verifies");
    }
    return 0;
  }

  // A peer's key.
  const std::string der = in.Part(600);
  const std::string sig = in.Part(600);
  const std::string digestText = in.Rest();
  auto pub = rsa::LoadPublicKeyFromPem(pemOf(der));
  if (!pub) return 0;
  // A public exponent of thousands of bits makes every check a private-key
  // sized exponentiation; those keys are loaded but not verified with, to
  // keep the runs fast.
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(pub->Native(), "e", &e) != 1) return 0;
  const int eBits = BN_num_bits(e);
  BN_free(e);
  if (eBits > 64) return 0;
  // A digest of the hash's length is taken as it is (so known signatures
  // can seed the corpus), anything else is hashed.
  const auto digest = digestText.size() == rsa::HashSize(hash)
                          ? std::vector<std::uint8_t>(digestText.begin(), digestText.end())
                          : rsa::Digest(hash, bytes(digestText));
  const bool ours = rsa::Verify(*pub, hash, digest, bytes(sig)).has_value();
  if (auto ref = reference(*pub, hash, digest, bytes(sig))) Check(ours == *ref, "verification disagrees with OpenSSL's");
  // Verifying a signed message leaves its signature slot as it found it.
  mm::NDF ndf;
  ndf.set_ndf(digestText);
  if (!sig.empty()) (void)mm::SetSig(ndf, sig);
  if (!der.empty()) (void)mm::SetNonce(ndf, der.substr(0, 8));
  const std::string before = ndf.SerializeAsString();
  auto st = corvane::signature::Verify(mm::Signable(ndf), *pub);
  Check(ndf.SerializeAsString() == before, "signature::Verify changed the message");
  if (sig.empty()) Check(!st && st.error().Text().starts_with("Unable to reset signature"), "an empty signature");
  return 0;
}
