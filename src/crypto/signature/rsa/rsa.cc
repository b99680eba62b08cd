/*
 * Wraps OpenSSL keys as PublicKey and PrivateKey and does RSASSA-PSS on top of them. The PSS
 * encoding and its check are built here from the hash package, which also covers BLAKE2b-256,
 * while OpenSSL does only the raw RSA operation without padding. Keys enter through the PEM
 * loaders, GenerateKey or FromNative; the loaders check the DER structure before a key is handed
 * out. Numbers are read out of a key by getBn, and keys assembled from numbers go through
 * fromParams.
 */
#include "crypto/signature/rsa/rsa.h"

#include "crypto/pem/pem.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <string>

#include <fmt/format.h>

#include "crypto/hash/hash.h"

namespace corvane::rsa {
namespace {

// Clears the digits before freeing, because the same pointer type holds private exponents and
// primes.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Takes over the caller's reference without adding one; the caller must not free k afterwards.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// The texts of OpenSSL's pending errors, oldest first; the queue is emptied.
std::string opensslError() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  // A call can fail without queueing an error, so the message still needs some text.
  return out.empty() ? std::string("unknown OpenSSL error") : out;
}

// Returns null for a missing key as well as for a parameter the key lacks, which lets callers
// probe for optional ones such as the CRT exponents or a third prime. The error of a failed probe
// is cleared, or it would turn up in the text of a later, unrelated failure.
Bn getBn(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  if (key == nullptr || EVP_PKEY_get_bn_param(key, name, &b) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return Bn(b);
}

// Passes the number over as big-endian bytes; null and zero both give 0. The byte buffer is wiped
// because the number may be a private exponent or a prime.
large::Int toLarge(const BIGNUM* b) {
  if (b == nullptr) return large::Int();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, bytes.data());
  large::Int out = large::Int::NewIntFromBytes(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

std::unique_ptr<hash::Hash> newHash(Hash h) {
  switch (h) {
    case Hash::SHA256: return hash::NewSHA256();
    case Hash::SHA512: return hash::NewSHA512();
    case Hash::BLAKE2b_256: return std::move(*hash::NewCMixHash());
  }
  // A value that no case lists is treated as SHA-256.
  return hash::NewSHA256();
}

// Null means there is no OpenSSL digest to offer, and Decrypt then refuses the options. PSS does
// not depend on this, since it hashes through newHash.
const EVP_MD* evpMd(Hash h) {
  switch (h) {
    case Hash::SHA256: return EVP_sha256();
    case Hash::SHA512: return EVP_sha512();
    case Hash::BLAKE2b_256: return nullptr;
  }
  return nullptr;
}

// dst ^= MGF1(seed) over the length of dst.
void mgf1Xor(std::span<std::uint8_t> dst, std::span<const std::uint8_t> seed, Hash h) {
  // Each mask block is Hash(seed || counter), the counter being four big-endian bytes from 0 up.
  // For 223 bytes and SHA-256 that takes seven blocks, the last giving only 31 bytes. As XOR
  // undoes itself, the same call masks in emsaPSSEncode and unmasks in emsaPSSVerify.
  auto state = newHash(h);
  std::size_t done = 0;
  for (std::uint32_t counter = 0; done < dst.size(); ++counter) {
    const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                               static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    state->Reset();
    state->Write(seed);
    state->Write(c);
    auto block = state->Sum();
    for (std::size_t i = 0; i < block.size() && done < dst.size(); ++i) dst[done++] ^= block[i];
  }
}

// H = Hash(0x00 * 8 || mHash || salt), RFC 8017 section 9.1.
std::vector<std::uint8_t> pssHash(Hash h, std::span<const std::uint8_t> mHash,
                                  std::span<const std::uint8_t> salt) {
  // Signing and verifying both get H from here, so the order of the writes is part of the
  // signature format. The salt may be empty.
  static constexpr std::uint8_t kZeros[8] = {};
  auto state = newHash(h);
  state->Write(kZeros);
  state->Write(mHash);
  state->Write(salt);
  return state->Sum();
}

// EMSA-PSS-ENCODE; the caller has checked emLen >= hLen + sLen + 2.
std::vector<std::uint8_t> emsaPSSEncode(std::span<const std::uint8_t> mHash, int emBits,
                                        std::span<const std::uint8_t> salt, Hash h) {
  // The layout is zeros, 0x01, salt, H, 0xbc. For a 2048-bit modulus, SHA-256 and a 32-byte salt,
  // emBits is 2047, emLen 256, dbLen 223 and psLen 190: the 0x01 sits at 190, the salt at 191 to
  // 222, H at 223 to 254 and 0xbc at 255.
  const std::size_t hLen = HashSize(h);
  const std::size_t emLen = static_cast<std::size_t>((emBits + 7) / 8);
  std::vector<std::uint8_t> em(emLen, 0);
  const std::size_t dbLen = emLen - hLen - 1;
  const std::size_t psLen = emLen - salt.size() - hLen - 2;
  auto H = pssHash(h, mHash, salt);
  em[psLen] = 0x01;
  std::copy(salt.begin(), salt.end(), em.begin() + static_cast<std::ptrdiff_t>(psLen + 1));
  std::copy(H.begin(), H.end(), em.begin() + static_cast<std::ptrdiff_t>(dbLen));
  mgf1Xor(std::span(em).first(dbLen), H, h);
  // Must follow the masking, which sets these bits at random. With emBits 2047 the shift is 1 and
  // the mask 0x7f, so the encoded number stays below 2^2047 and thus below the modulus.
  em[0] &= static_cast<std::uint8_t>(0xff >> (8 * emLen - static_cast<std::size_t>(emBits)));
  em[emLen - 1] = 0xbc;
  return em;
}

// EMSA-PSS-VERIFY; saltLen < 0 means any length.
bool emsaPSSVerify(std::span<const std::uint8_t> mHash, std::vector<std::uint8_t> em, int emBits,
                   int saltLen, Hash h) {
  // Works on its own copy of the message, because the data block is unmasked in place. H is a view
  // into the same buffer just past that block, so unmasking leaves it intact.
  const std::size_t hLen = HashSize(h);
  const std::size_t emLen = static_cast<std::size_t>((emBits + 7) / 8);
  if (mHash.size() != hLen || em.size() != emLen) return false;
  // Keeps the unsigned subtractions below from wrapping around.
  if (emLen < hLen + static_cast<std::size_t>(saltLen < 0 ? 0 : saltLen) + 2) return false;
  if (em[emLen - 1] != 0xbc) return false;
  const std::size_t dbLen = emLen - hLen - 1;
  std::span<std::uint8_t> db(em.data(), dbLen);
  std::span<const std::uint8_t> H(em.data() + dbLen, hLen);
  const auto bitMask = static_cast<std::uint8_t>(0xff >> (8 * emLen - static_cast<std::size_t>(emBits)));
  // Checked while the block is still masked: the clearing after mgf1Xor would hide bits that the
  // encoder never sets.
  if ((db[0] & ~bitMask) != 0) return false;
  mgf1Xor(db, H, h);
  // Unmasking turned the bits the encoder had cleared into mask bits, so they are cleared again
  // before the padding is examined.
  db[0] &= bitMask;
  std::size_t psLen;
  if (saltLen < 0) {
    // The salt length is not known here, so the first nonzero byte marks the end of the padding,
    // and whatever follows it is the salt.
    psLen = 0;
    while (psLen < dbLen && db[psLen] == 0) ++psLen;
    // A block of nothing but zeros has no separator, and indexing it at psLen would run past its
    // end.
    if (psLen == dbLen) return false;
  } else {
    // With dbLen 223 and a 32-byte salt the padding must be exactly 190 zeros, so a signature made
    // with another salt length fails here or at the separator.
    psLen = dbLen - static_cast<std::size_t>(saltLen) - 1;
    for (std::size_t i = 0; i < psLen; ++i) {
      if (db[i] != 0) return false;
    }
  }
  if (db[psLen] != 0x01) return false;
  // The recovered salt, possibly empty, goes through the same hash as in signing, and the result
  // must equal the H carried in the message.
  auto want = pssHash(h, mHash, db.subspan(psLen + 1));
  return CRYPTO_memcmp(want.data(), H.data(), hLen) == 0;
}

// The same text for a wrong size, a failed RSA operation and a bad encoding, so the caller cannot
// tell which check refused the signature.
Error verificationError() { return Error::New("rsa: verification error"); }

// Decodes DER of the given structure ("PrivateKeyInfo", "type-specific")
// into a key; trailing bytes are an error.
Result<std::shared_ptr<EVP_PKEY>> decodeDer(std::span<const std::uint8_t> der, const char* structure,
                                            const char* keytype, int selection) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, keytype, selection, nullptr, nullptr);
  if (dctx == nullptr) return Fail(Error::New(opensslError()));
  // The decoder moves p forward and lowers len by what it consumes, so a nonzero len afterwards
  // means trailing bytes.
  const unsigned char* p = der.data();
  std::size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    return Fail(Error::New(opensslError()));
  }
  // Owned before the length check, so that the early return below frees the key.
  auto owned = own(key);
  if (len != 0) return Fail(Error::New("trailing data after the key"));
  return owned;
}

// True if `der` is exactly one SEQUENCE whose first `ints` elements are
// INTEGERs (and which has no more than `maxElems` elements): the shape of
// the PKCS #1 RSAPrivateKey (9 integers, then optional other primes) and
// RSAPublicKey (2 integers). OpenSSL's decoders would also take a PKCS #8
// or SubjectPublicKeyInfo body in their place.
bool isPkcs1Shape(std::span<const std::uint8_t> der, int ints, int maxElems) {
  const unsigned char* p = der.data();
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (seq == nullptr) {
    ERR_clear_error();
    return false;
  }
  // The parser leaves p just behind the sequence, so this holds only if the sequence fills the
  // whole input.
  bool ok = p == der.data() + der.size();
  const int n = sk_ASN1_TYPE_num(seq);
  ok = ok && n >= ints && n <= maxElems;
  // A SubjectPublicKeyInfo also has two elements, but its first is a SEQUENCE and fails here; a
  // PKCS #8 body with its few elements already fails the count of nine.
  for (int i = 0; ok && i < ints; ++i) ok = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

// Decodes a PKCS #8 PrivateKeyInfo strictly (nothing else, no trailing
// bytes); the key may be of any algorithm OpenSSL knows.
Result<std::shared_ptr<EVP_PKEY>> decodePkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Fail(Error::New(opensslError()));
  const bool trailing = p != der.data() + der.size();
  // The conversion is skipped when bytes trail, and info is freed before either error is reported,
  // so no path leaks it.
  EVP_PKEY* key = trailing ? nullptr : EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (trailing) return Fail(Error::New("trailing data after the key"));
  if (key == nullptr) return Fail(Error::New(opensslError()));
  return own(key);
}

std::vector<std::uint8_t> pemEncode(std::string_view type, std::span<const std::uint8_t> der) {
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  // 48 bytes become one line of 64 characters. As 48 is a multiple of 3, Base64 padding can appear
  // only on the last line: 50 bytes give a full line and then four characters, the last of them
  // '='.
  for (std::size_t off = 0; off < der.size(); off += 48) {
    std::size_t n = std::min<std::size_t>(48, der.size() - off);
    // 64 characters plus the NUL that EVP_EncodeBlock appends.
    unsigned char line[65];
    int w = EVP_EncodeBlock(line, der.data() + off, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(w));
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", type);
  std::vector<std::uint8_t> bytes(out.begin(), out.end());
  // The text may hold a private key, so it is wiped once copied into the result.
  OPENSSL_cleanse(out.data(), out.size());
  return bytes;
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A key built from parameters; selection EVP_PKEY_PUBLIC_KEY or KEYPAIR.
Result<std::shared_ptr<EVP_PKEY>> fromParams(OSSL_PARAM_BLD* bld, int selection) {
  // The caller keeps ownership of bld and of the numbers pushed into it, and both must live until
  // this call has turned them into parameters.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  bool ok = params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &key, selection, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok) {
    EVP_PKEY_free(key);
    return Fail(Errorf("rsa: could not build key: {}", opensslError()));
  }
  return own(key);
}

}  // namespace

// These lengths must match what the states from newHash produce: the PSS layout is computed from
// them, and Sign and Verify demand digests of exactly this size.
std::size_t HashSize(Hash h) {
  switch (h) {
    case Hash::SHA256: return 32;
    case Hash::SHA512: return 64;
    case Hash::BLAKE2b_256: return 32;
  }
  return 0;
}

std::vector<std::uint8_t> Digest(Hash h, std::span<const std::uint8_t> data) {
  auto state = newHash(h);
  state->Write(data);
  return state->Sum();
}

Options NewDefaultOptions() { return Options{PSSSaltLengthEqualsHash, Hash::SHA256}; }

// ---- PublicKey ----

PublicKey PublicKey::FromNative(EVP_PKEY* key) {
  // Adds a reference of its own, so the caller keeps and later frees the one it holds. A null key
  // gives an empty PublicKey.
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return PublicKey();
  return PublicKey(own(key));
}

large::Int PublicKey::GetN() const { return toLarge(getBn(key_.get(), OSSL_PKEY_PARAM_RSA_N).get()); }

// Gives 0 for an empty key, and only the low 64 bits of a larger exponent.
std::uint64_t PublicKey::GetE() const {
  Bn e = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!e) return 0;
  return toLarge(e.get()).Uint64();
}

// The modulus length rounded up to whole bytes: 256 for 2048 bits, 257 for 2049.
std::size_t PublicKey::Size() const {
  return key_ ? static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())) : 0;
}

// ---- PrivateKey ----

PrivateKey PrivateKey::FromNative(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return PrivateKey();
  return PrivateKey(own(key));
}

// Builds a separate key from n and e alone instead of sharing the native key, so the result
// carries no private numbers. An empty or unusable key gives an empty PublicKey.
PublicKey PrivateKey::GetPublic() const {
  Bn n = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_N);
  Bn e = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return PublicKey();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  auto key = fromParams(bld, EVP_PKEY_PUBLIC_KEY);
  OSSL_PARAM_BLD_free(bld);
  return key ? PublicKey(std::move(*key)) : PublicKey();
}

large::Int PrivateKey::GetD() const { return toLarge(getBn(key_.get(), OSSL_PKEY_PARAM_RSA_D).get()); }

std::vector<large::Int> PrivateKey::GetPrimes() const {
  static const char* const kFactors[] = {
      OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3,
      OSSL_PKEY_PARAM_RSA_FACTOR4, OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
      OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8, OSSL_PKEY_PARAM_RSA_FACTOR9,
      OSSL_PKEY_PARAM_RSA_FACTOR10};
  std::vector<large::Int> out;
  // The factors are numbered without gaps, so the first missing one ends the list; an ordinary key
  // gives p and q.
  for (const char* name : kFactors) {
    Bn p = getBn(key_.get(), name);
    if (!p) break;
    out.push_back(toLarge(p.get()));
  }
  return out;
}

// Present only if the key carries its CRT values, whether from its source or from Precompute.
std::optional<large::Int> PrivateKey::GetDp() const {
  Bn v = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
  if (!v) return std::nullopt;
  return toLarge(v.get());
}

std::optional<large::Int> PrivateKey::GetDq() const {
  Bn v = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
  if (!v) return std::nullopt;
  return toLarge(v.get());
}

std::size_t PrivateKey::Size() const {
  return key_ ? static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())) : 0;
}

Result<std::vector<std::uint8_t>> PrivateKey::Sign(large::Source& rand, Hash hash,
                                                   std::span<const std::uint8_t> digest,
                                                   const Options* opts) const {
  // The qualifier is needed: a plain Sign would find this member instead of the free function.
  return rsa::Sign(rand, *this, hash, digest, opts);
}

Result<std::vector<std::uint8_t>> PrivateKey::Decrypt(std::span<const std::uint8_t> ciphertext,
                                                      const OAEPOptions* opts) const {
  if (!key_) return Fail(Error::New("rsa: empty private key"));
  // Null options select PKCS #1 v1.5 padding; given options select OAEP, with one digest used for
  // both the label hash and the mask.
  const EVP_MD* md = opts != nullptr ? evpMd(opts->HashFunc) : nullptr;
  if (opts != nullptr && md == nullptr) return Fail(Error::New("rsa: OAEP needs SHA-256 or SHA-512"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), opts ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1;
  if (ok && opts != nullptr) {
    ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1;
    if (ok && !opts->Label.empty()) {
      // On success the context takes ownership of the label and frees it with OpenSSL's allocator,
      // hence the copy. It is freed here only when it was not handed over.
      auto* label = static_cast<unsigned char*>(OPENSSL_memdup(opts->Label.data(), opts->Label.size()));
      ok = label != nullptr &&
           EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(opts->Label.size())) == 1;
      if (!ok) OPENSSL_free(label);
    }
  }
  std::size_t outLen = 0;
  // The first call, without an output buffer, only reports an upper bound for the size. The second
  // decrypts and sets the real length, to which the vector is then cut.
  if (ok) ok = EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, ciphertext.data(), ciphertext.size()) == 1;
  std::vector<std::uint8_t> out(outLen);
  if (ok) ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, ciphertext.data(), ciphertext.size()) == 1;
  // Every failure from the setup on gives this one text, and OpenSSL's more detailed reason is
  // dropped.
  if (!ok) {
    ERR_clear_error();
    return Fail(Error::New("rsa: decryption error"));
  }
  out.resize(outLen);
  return out;
}

Status PrivateKey::Precompute() {
  if (!key_) return Fail(Error::New("rsa: empty private key"));
  // A key that already has its CRT values is left alone, so repeated calls are cheap.
  if (getBn(key_.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1)) return Ok();
  Bn n = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_N);
  Bn e = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_E);
  Bn d = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_D);
  Bn p = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  Bn q = getBn(key_.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  if (!n || !e || !d || !p || !q) return Fail(Error::New("rsa: key has no primes to precompute from"));
  // Only two exponents and one coefficient are computed below, which cannot describe a key with
  // more primes.
  if (getBn(key_.get(), OSSL_PKEY_PARAM_RSA_FACTOR3)) {
    return Fail(Error::New("rsa: cannot precompute a key of more than two primes"));
  }
  BN_CTX* bnctx = BN_CTX_new();
  Bn dp(BN_secure_new()), dq(BN_secure_new()), qinv(BN_secure_new()), t(BN_secure_new());
  // The temporary t holds p - 1 and then q - 1, so the steps must keep this order. For p = 11, q =
  // 3 and d = 7 they give dp = 7 mod 10 = 7, dq = 7 mod 2 = 1 and qinv = 4, since 3 * 4 = 12 is 1
  // modulo 11.
  bool ok = bnctx && dp && dq && qinv && t &&
            BN_sub(t.get(), p.get(), BN_value_one()) && BN_mod(dp.get(), d.get(), t.get(), bnctx) &&
            BN_sub(t.get(), q.get(), BN_value_one()) && BN_mod(dq.get(), d.get(), t.get(), bnctx) &&
            BN_mod_inverse(qinv.get(), q.get(), p.get(), bnctx) != nullptr;
  BN_CTX_free(bnctx);
  if (!ok) return Fail(Errorf("rsa: could not precompute: {}", opensslError()));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  auto key = fromParams(bld, EVP_PKEY_KEYPAIR);
  OSSL_PARAM_BLD_free(bld);
  if (!key) return Fail(key.error());
  // The key is replaced only once the new one is complete, so a failure above leaves the old one
  // in use.
  key_ = std::move(*key);
  return Ok();
}

// The pairwise check tests that the private and public halves belong together.
// LoadPrivateKeyFromPem runs it before returning a key.
Status PrivateKey::Validate() const {
  if (!key_) return Fail(Error::New("rsa: empty private key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    return Fail(Errorf("rsa: invalid key: {}", opensslError()));
  }
  return Ok();
}

// ---- keys from and to PEM ----

Result<PrivateKey> GenerateKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) return Fail(Errorf("rsa: could not generate key: {}", opensslError()));
  // FromNative takes its own reference, and the temporary owner releases the original one at the
  // end of the statement.
  return PrivateKey::FromNative(own(key).get());
}

Result<PrivateKey> LoadPrivateKeyFromPem(std::span<const std::uint8_t> pem) {
  pem::Reader reader(pem);
  // Only the first block that decodes is considered: a key behind a certificate is not found,
  // unlike in LoadPublicKeyFromPem.
  auto block = reader.Next();
  if (!block) return Fail(Error::New("could not decode PEM"));
  Result<std::shared_ptr<EVP_PKEY>> key = Fail(Error::New("decoded key is not an RSA key"));
  if (block->Type == "PRIVATE KEY") {
    key = decodePkcs8(block->Der);
  } else if (block->Type == "RSA PRIVATE KEY") {
    // Nine integers are required, and a tenth element is allowed for the optional other primes.
    key = isPkcs1Shape(block->Der, 9, 10)
              ? decodeDer(block->Der, "type-specific", "RSA", EVP_PKEY_KEYPAIR)
              : Fail(Error::New("not a PKCS #1 RSAPrivateKey structure"));
  } else {
    OPENSSL_cleanse(block->Der.data(), block->Der.size());
    return Fail(Error::New("decoded key is not an RSA key"));
  }
  // The DER holds the private key, so it is wiped before the result is examined, whether decoding
  // worked or not.
  OPENSSL_cleanse(block->Der.data(), block->Der.size());
  if (!key) return Fail(Errorf("could not decode key from PEM: {}", key.error().Text()));
  // A PKCS #8 block can hold another kind of key, such as an elliptic-curve one, which decodes
  // well but is no use here.
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) {
    return Fail(Error::New("decoded key is not an RSA key"));
  }
  PrivateKey out = PrivateKey::FromNative(key->get());
  if (auto st = out.Validate(); !st) {
    return Fail(Errorf("could not decode key from PEM: {}", st.error().Text()));
  }
  return out;
}

Result<PrivateKey> LoadPrivateKeyFromPem(std::string_view pem) { return LoadPrivateKeyFromPem(asBytes(pem)); }

Result<PublicKey> LoadPublicKeyFromPem(std::span<const std::uint8_t> pem) {
  pem::Reader reader(pem);
  while (auto block = reader.Next()) {
    // Blocks with other labels are skipped, but the first one with this label decides: if it does
    // not parse, later ones are not tried.
    if (block->Type != "RSA PUBLIC KEY") continue;
    auto key = isPkcs1Shape(block->Der, 2, 2)
                   ? decodeDer(block->Der, "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY)
                   : Result<std::shared_ptr<EVP_PKEY>>(Fail(Error::New("not a PKCS #1 RSAPublicKey structure")));
    if (!key) return Fail(Errorf("rsa: could not parse PKCS #1 public key: {}", key.error().Text()));
    return PublicKey::FromNative(key->get());
  }
  return Fail(Error::New("No RSA PUBLIC KEY block in PEM file"));
}

Result<PublicKey> LoadPublicKeyFromPem(std::string_view pem) { return LoadPublicKeyFromPem(asBytes(pem)); }

// An empty key or a failed encoding gives an empty vector. The text ends without a line break,
// whereas CreatePrivateKeyPem keeps the final one.
std::vector<std::uint8_t> CreatePublicKeyPem(const PublicKey& key) {
  if (key.Empty()) return {};
  unsigned char* der = nullptr;
  int len = i2d_PublicKey(key.Native(), &der);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  auto pem = pemEncode("RSA PUBLIC KEY", std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  pem.pop_back();  // the final line break
  return pem;
}

std::vector<std::uint8_t> CreatePrivateKeyPem(const PrivateKey& key) {
  if (key.Empty()) return {};
  // A null pointer makes OpenSSL allocate the buffer. It holds the private key, so it is cleared
  // when freed.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.Native(), &der);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  auto pem = pemEncode("RSA PRIVATE KEY", std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return pem;
}

// ---- RSASSA-PSS ----

Result<std::vector<std::uint8_t>> Sign(large::Source& rand, const PrivateKey& key, Hash hash,
                                       std::span<const std::uint8_t> digest, const Options* opts) {
  if (key.Empty()) return Fail(Error::New("rsa: empty private key"));
  // Given options override the hash argument, and the digest must then have the length of the
  // options' hash.
  const Hash h = opts != nullptr ? opts->HashFunc : hash;
  const std::size_t hLen = HashSize(h);
  if (digest.size() != hLen) return Fail(Error::New("rsa: input must be hashed with the given hash"));
  Bn n = getBn(key.Native(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) return Fail(Error::New("rsa: key has no modulus"));
  // One bit less than the modulus, so the encoded number is always smaller. For 2049 bits emLen is
  // 256 while k is 257, and the message needs one leading zero byte.
  const int emBits = BN_num_bits(n.get()) - 1;
  const std::size_t emLen = static_cast<std::size_t>((emBits + 7) / 8);
  const std::size_t k = key.Size();

  int saltLen = opts != nullptr ? opts->SaltLength : PSSSaltLengthEqualsHash;
  if (saltLen < PSSSaltLengthEqualsHash) return Fail(Error::New("rsa: invalid PSS salt length"));
  std::size_t sLen;
  if (saltLen == PSSSaltLengthEqualsHash) {
    sLen = hLen;
  } else if (saltLen == PSSSaltLengthAuto) {
    if (emLen < hLen + 2) return Fail(Error::New("rsa: key size too small for PSS signature"));
    // The largest salt that fits, 222 bytes for a 2048-bit key with SHA-256. The check before it
    // keeps the subtraction from wrapping.
    sLen = emLen - hLen - 2;
  } else {
    sLen = static_cast<std::size_t>(saltLen);
  }
  // Establishes what emsaPSSEncode relies on. A 1024-bit key with SHA-512 and a 64-byte salt is
  // refused, as 128 is less than 64 + 64 + 2.
  if (emLen < hLen + sLen + 2) return Fail(Error::New("rsa: key size too small for PSS signature"));

  std::vector<std::uint8_t> salt(sLen);
  if (sLen > 0) {
    auto got = rand.Read(salt);
    if (!got) return Fail(Wrap(got.error(), "rsa: could not read the salt"));
    // A short read would leave the rest of the salt zero, so it counts as a failure.
    if (*got != sLen) return Fail(Errorf("rsa: could not read the salt: read {} of {} bytes", *got, sLen));
  }
  auto em = emsaPSSEncode(digest, emBits, salt, h);
  std::vector<std::uint8_t> in(k, 0);
  // Right-aligned, because the raw RSA operation without padding takes exactly k bytes.
  std::copy(em.begin(), em.end(), in.begin() + static_cast<std::ptrdiff_t>(k - emLen));

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.Native(), nullptr));
  std::vector<std::uint8_t> sig(k);
  std::size_t sigLen = k;
  bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
            EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, in.data(), in.size()) == 1;
  if (!ok) return Fail(Errorf("rsa: signing failed: {}", opensslError()));
  // The raw result is the full modulus length; keep it so.
  if (sigLen < k) {
    sig.resize(sigLen);
    sig.insert(sig.begin(), k - sigLen, 0);
  }
  return sig;
}

Status Verify(const PublicKey& key, Hash hash, std::span<const std::uint8_t> digest,
              std::span<const std::uint8_t> sig, const Options* opts) {
  if (key.Empty()) return Fail(verificationError());
  const Hash h = opts != nullptr ? opts->HashFunc : hash;
  int saltLen = opts != nullptr ? opts->SaltLength : PSSSaltLengthEqualsHash;
  if (saltLen < PSSSaltLengthEqualsHash) return Fail(Error::New("rsa: invalid PSS salt length"));
  // From here on saltLen is a real length or -1, the form emsaPSSVerify expects.
  if (saltLen == PSSSaltLengthEqualsHash) saltLen = static_cast<int>(HashSize(h));
  if (saltLen == PSSSaltLengthAuto) saltLen = -1;  // any length

  const std::size_t k = key.Size();
  if (sig.size() != k || digest.size() != HashSize(h)) return Fail(verificationError());
  Bn n = getBn(key.Native(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) return Fail(verificationError());
  const int emBits = BN_num_bits(n.get()) - 1;
  const std::size_t emLen = static_cast<std::size_t>((emBits + 7) / 8);

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.Native(), nullptr));
  std::vector<std::uint8_t> m(k);
  std::size_t mLen = k;
  // Recovering without padding raises the signature to the public exponent and hands back the raw
  // encoded message, which is then checked here rather than by OpenSSL.
  bool ok = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
            EVP_PKEY_verify_recover(ctx.get(), m.data(), &mLen, sig.data(), sig.size()) == 1;
  if (!ok) {
    ERR_clear_error();  // e.g. a signature not below the modulus
    return Fail(verificationError());
  }
  if (mLen < k) {
    m.resize(mLen);
    m.insert(m.begin(), k - mLen, 0);
  }
  // m is k bytes; the encoded message is its last emLen bytes.
  for (std::size_t i = 0; i < k - emLen; ++i) {
    // Runs only when the modulus length is one more than a multiple of 8: for 2049 bits the single
    // extra byte must be zero, for 2048 bits there is none.
    if (m[i] != 0) return Fail(verificationError());
  }
  std::vector<std::uint8_t> em(m.begin() + static_cast<std::ptrdiff_t>(k - emLen), m.end());
  if (!emsaPSSVerify(digest, std::move(em), emBits, saltLen, h)) return Fail(verificationError());
  return Ok();
}

}  // namespace corvane::rsa
