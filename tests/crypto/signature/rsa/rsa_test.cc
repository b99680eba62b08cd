#include "crypto/signature/rsa/rsa.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <thread>

#include <gtest/gtest.h>

#include "crypto/csprng/csprng.h"
#include "crypto/signature/fixtures.h"

namespace corvane::rsa {
namespace {

using testfixtures::Bytes;
using testfixtures::FixedSource;
using testfixtures::ReadTestdata;
using testfixtures::Unhex;
using testfixtures::Vectors;

PrivateKey loadPrivate(const std::string& file) {
  auto k = LoadPrivateKeyFromPem(ReadTestdata(file));
  if (!k) ADD_FAILURE() << file << ": " << k.error().Text();
  return k ? *k : PrivateKey();
}

PublicKey loadPublic(const std::string& file) {
  auto k = LoadPublicKeyFromPem(ReadTestdata(file));
  if (!k) ADD_FAILURE() << file << ": " << k.error().Text();
  return k ? *k : PublicKey();
}

Hash hashByName(const std::string& n) {
  if (n == "SHA256") return Hash::SHA256;
  if (n == "SHA512") return Hash::SHA512;
  return Hash::BLAKE2b_256;
}

// A base64 body wrapped as a PEM block of the given type.
std::string pemBlock(const std::string& type, const std::string& body) {
  return "-----BEGIN " + type + "-----\n" + body + "\n-----END " + type + "-----\n";
}

TEST(Keys, Pkcs1AndPkcs8LoadTheSameKey) {
  PrivateKey a = loadPrivate("rsa_pkcs1.pem");
  PrivateKey b = loadPrivate("rsa_pkcs8.pem");
  PublicKey pub = loadPublic("rsa_public.pem");
  ASSERT_FALSE(a.Empty());
  EXPECT_EQ(a.GetPublic().GetN().Cmp(pub.GetN()), 0);
  EXPECT_EQ(b.GetPublic().GetN().Cmp(pub.GetN()), 0);
  EXPECT_EQ(a.GetD().Cmp(b.GetD()), 0);
  EXPECT_EQ(a.Public().GetE(), 65537u);
  EXPECT_EQ(a.Size(), 256u);
  EXPECT_EQ(pub.Size(), 256u);
  EXPECT_EQ(pub.GetN().BitLen(), 2048);

  auto primes = a.GetPrimes();
  ASSERT_EQ(primes.size(), 2u);
  large::Int n;
  n.Mul(primes[0], primes[1]);
  EXPECT_EQ(n.Cmp(pub.GetN()), 0);
  // Dp = D mod (p - 1), Dq = D mod (q - 1).
  ASSERT_TRUE(a.GetDp() && a.GetDq());
  large::Int pm1, want;
  pm1.Sub(primes[0], large::Int::NewInt(1));
  want.Mod(a.GetD(), pm1);
  EXPECT_EQ(a.GetDp()->Cmp(want), 0);
  EXPECT_TRUE(a.Validate());
}

TEST(Keys, PublicKeyPemIsPkcs1WithoutFinalLineBreak) {
  std::string file = ReadTestdata("rsa_public.pem");
  PublicKey pub = loadPublic("rsa_public.pem");
  auto pem = CreatePublicKeyPem(pub);
  std::string text(pem.begin(), pem.end());
  // Byte for byte the independent encoder's output, less its final line break.
  EXPECT_EQ(text + "\n", file);
  EXPECT_NE(text.back(), '\n');
  auto back = LoadPublicKeyFromPem(pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetN().Cmp(pub.GetN()), 0);
  EXPECT_EQ(back->GetE(), pub.GetE());
  // The public half of a private key encodes the same.
  EXPECT_EQ(CreatePublicKeyPem(loadPrivate("rsa_pkcs8.pem").GetPublic()), pem);
}

TEST(Keys, PrivateKeyPemRoundTrips) {
  auto key = GenerateKey(1024);
  ASSERT_TRUE(key);
  auto pem = CreatePrivateKeyPem(*key);
  std::string text(pem.begin(), pem.end());
  EXPECT_TRUE(text.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto back = LoadPrivateKeyFromPem(pem);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->GetD().Cmp(key->GetD()), 0);
}

TEST(Keys, PublicKeyFromTheFirstRsaPublicKeyBlock) {
  PublicKey other = loadPublic("other_public.pem");
  PublicKey got = loadPublic("cert_then_public.pem");
  EXPECT_EQ(got.GetN().Cmp(other.GetN()), 0);
}

TEST(Keys, BrokenPemBlockDoesNotHideTheBlocksAfterIt) {
  // Bad Base64, then a block whose end line names another type.
  const std::string broken = pemBlock("RSA PUBLIC KEY", "AB!!CD") + "-----BEGIN X-----\nAAAA\n-----END Y-----\n";
  auto pub = LoadPublicKeyFromPem(broken + ReadTestdata("other_public.pem"));
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_EQ(pub->GetN().Cmp(loadPublic("other_public.pem").GetN()), 0);
  auto key = LoadPrivateKeyFromPem(broken + ReadTestdata("rsa_pkcs1.pem"));
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->GetD().Cmp(loadPrivate("rsa_pkcs1.pem").GetD()), 0);
  EXPECT_EQ(LoadPrivateKeyFromPem(broken).error().Text(), "could not decode PEM");
}

TEST(Keys, BadPrivateKeyInput) {
  // The body of a valid PKCS #1 key, so that only the block type is wrong.
  std::string pkcs1 = ReadTestdata("rsa_pkcs1.pem");
  std::string body = pkcs1.substr(pkcs1.find('\n') + 1);
  body = body.substr(0, body.find("-----END") - 1);
  std::string pkcs8 = ReadTestdata("rsa_pkcs8.pem");
  std::string body8 = pkcs8.substr(pkcs8.find('\n') + 1);
  body8 = body8.substr(0, body8.find("-----END") - 1);
  struct Case {
    std::string name, pem, want;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"empty", "", "could not decode PEM"},
      {"not pem", "just some text\n", "could not decode PEM"},
      {"no end line", "-----BEGIN RSA PRIVATE KEY-----\n" + body + "\n", "could not decode PEM"},
      {"certificate only", ReadTestdata("rsa_cert.pem"), "decoded key is not an RSA key"},
      {"public key block", ReadTestdata("rsa_public.pem"), "decoded key is not an RSA key"},
      {"pkcs8 of another algorithm", ReadTestdata("ec_pkcs8.pem"), "decoded key is not an RSA key"},
      {"garbage der", pemBlock("RSA PRIVATE KEY", "AAECAwQFBgcICQ=="), "could not decode key from PEM: ", true},
      {"pkcs1 body under the pkcs8 type", pemBlock("PRIVATE KEY", body), "could not decode key from PEM: ",
       true},
      {"pkcs8 body under the pkcs1 type", pemBlock("RSA PRIVATE KEY", body8),
       "could not decode key from PEM: ", true},
      {"truncated der", pemBlock("RSA PRIVATE KEY", body.substr(0, 65 * 5 - 1)), "could not decode key from PEM: ",
       true},
  };
  for (const auto& c : cases) {
    auto k = LoadPrivateKeyFromPem(c.pem);
    ASSERT_FALSE(k) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(k.error().Text().starts_with(c.want)) << c.name << ": " << k.error().Text();
    } else {
      EXPECT_EQ(k.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Keys, InconsistentPrivateKeyIsRefused) {
  // A key whose private exponent is off by two: parses, but is not a key.
  PrivateKey good = loadPrivate("rsa_pkcs1.pem");
  auto primes = good.GetPrimes();
  auto bn = [](const large::Int& v) {
    auto b = v.Bytes();
    return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
  };
  large::Int d;
  d.Add(good.GetD(), large::Int::NewInt(2));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* n = bn(good.GetPublic().GetN());
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  BIGNUM* bd = bn(d);
  BIGNUM* p = bn(primes[0]);
  BIGNUM* q = bn(primes[1]);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bd);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_KEYPAIR, params), 1);
  PrivateKey bad = PrivateKey::FromNative(raw);
  EVP_PKEY_free(raw);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : {n, e, bd, p, q}) BN_free(b);

  // No CRT values yet: Precompute derives them from the primes.
  EXPECT_FALSE(bad.GetDp());
  ASSERT_TRUE(bad.Precompute());
  ASSERT_TRUE(bad.GetDp());
  large::Int qm1, wantDq;
  qm1.Sub(primes[1], large::Int::NewInt(1));
  wantDq.Mod(d, qm1);
  EXPECT_EQ(bad.GetDq()->Cmp(wantDq), 0);

  EXPECT_FALSE(bad.Validate());
  auto pem = CreatePrivateKeyPem(bad);
  auto loaded = LoadPrivateKeyFromPem(pem);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Text().starts_with("could not decode key from PEM: ")) << loaded.error().Text();
}

TEST(Keys, BadPublicKeyInput) {
  struct Case {
    std::string name, pem, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "No RSA PUBLIC KEY block in PEM file"},
      {"not pem", "hello", "No RSA PUBLIC KEY block in PEM file"},
      {"certificates only", ReadTestdata("two_certs.pem"), "No RSA PUBLIC KEY block in PEM file"},
      {"private key only", ReadTestdata("rsa_pkcs1.pem"), "No RSA PUBLIC KEY block in PEM file"},
  };
  for (const auto& c : cases) {
    auto k = LoadPublicKeyFromPem(c.pem);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().Text(), c.want) << c.name;
  }
  auto garbage = LoadPublicKeyFromPem(pemBlock("RSA PUBLIC KEY", "AAECAwQFBgcICQ=="));
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().Text(), "No RSA PUBLIC KEY block in PEM file");
  // A SubjectPublicKeyInfo is not the PKCS #1 form, whatever the block says.
  PublicKey pub = loadPublic("rsa_public.pem");
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pub.Native(), &der);
  ASSERT_GT(len, 0);
  std::string b64(static_cast<std::size_t>(4 * ((len + 2) / 3)) + 1, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, len)));
  OPENSSL_free(der);
  EXPECT_FALSE(LoadPublicKeyFromPem(pemBlock("RSA PUBLIC KEY", b64)));
}

TEST(Pss, KnownAnswers) {
  for (const auto& v : Vectors()["pss"]) {
    std::string kfile = v["key"];
    std::string hname = v["hash"];
    SCOPED_TRACE(kfile + " " + hname);
    PrivateKey key = loadPrivate(kfile);
    Hash h = hashByName(hname);
    auto digest = Unhex(v["digest"]);
    EXPECT_EQ(Digest(h, Bytes("corvane test message")), digest);
    auto want = Unhex(v["signature"]);
    EXPECT_TRUE(Verify(key.GetPublic(), h, digest, want));
    FixedSource salt(Unhex(v["salt"]));
    auto sig = Sign(salt, key, h, digest);
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_EQ(*sig, want);
  }
}

TEST(Pss, SignThenVerifyAndEveryWayToFail) {
  csprng::SystemRNG rng;
  PrivateKey key = loadPrivate("rsa_pkcs1.pem");
  PublicKey pub = key.GetPublic();
  PublicKey other = loadPublic("other_public.pem");
  for (Hash h : {Hash::SHA256, Hash::SHA512, Hash::BLAKE2b_256}) {
    auto digest = Digest(h, Bytes("message"));
    auto sig = Sign(rng, key, h, digest);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 256u);
    EXPECT_TRUE(Verify(pub, h, digest, *sig));

    auto expectBad = [&](const PublicKey& k, Hash hh, std::vector<std::uint8_t> d, std::vector<std::uint8_t> s,
                         const char* what) {
      auto st = Verify(k, hh, d, s);
      ASSERT_FALSE(st) << what;
      EXPECT_EQ(st.error().Text(), "rsa: verification error") << what;
    };
    expectBad(other, h, digest, *sig, "another key");
    auto d2 = digest;
    d2[5] ^= 1;
    expectBad(pub, h, d2, *sig, "changed digest");
    auto s2 = *sig;
    s2[100] ^= 0x40;
    expectBad(pub, h, digest, s2, "changed signature");
    expectBad(pub, h, digest, std::vector<std::uint8_t>(sig->begin(), sig->end() - 1), "short signature");
    expectBad(pub, h, digest, {}, "empty signature");
    expectBad(pub, h, digest, std::vector<std::uint8_t>(256, 0xff), "signature above the modulus");
    expectBad(pub, h == Hash::SHA256 ? Hash::BLAKE2b_256 : Hash::SHA256, Digest(h == Hash::SHA256 ? Hash::BLAKE2b_256 : Hash::SHA256, Bytes("message")), *sig, "other hash");
    expectBad(PublicKey(), h, digest, *sig, "empty key");
  }
}

TEST(Pss, OptionsSetSaltLengthAndHash) {
  csprng::SystemRNG rng;
  PrivateKey key = loadPrivate("rsa_pkcs1.pem");
  PublicKey pub = key.GetPublic();
  auto digest = Digest(Hash::SHA256, Bytes("m"));
  Options autoSalt{PSSSaltLengthAuto, Hash::SHA256};
  auto sig = Sign(rng, key, Hash::SHA256, digest, &autoSalt);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Verify(pub, Hash::SHA256, digest, *sig, &autoSalt));
  // Without options only a salt of the hash's length verifies.
  EXPECT_FALSE(Verify(pub, Hash::SHA256, digest, *sig));
  Options salt20{20, Hash::SHA256};
  auto sig20 = Sign(rng, key, Hash::SHA256, digest, &salt20);
  ASSERT_TRUE(sig20);
  EXPECT_TRUE(Verify(pub, Hash::SHA256, digest, *sig20, &salt20));
  EXPECT_TRUE(Verify(pub, Hash::SHA256, digest, *sig20, &autoSalt));
  EXPECT_FALSE(Verify(pub, Hash::SHA256, digest, *sig20));
  // The options' hash replaces the argument.
  Options defaults = NewDefaultOptions();
  auto sigD = Sign(rng, key, Hash::BLAKE2b_256, digest, &defaults);
  ASSERT_TRUE(sigD);
  EXPECT_TRUE(Verify(pub, Hash::SHA256, digest, *sigD));
  Options tooLong{300, Hash::SHA256};
  EXPECT_FALSE(Sign(rng, key, Hash::SHA256, digest, &tooLong));
  Options negative{-2, Hash::SHA256};
  EXPECT_FALSE(Sign(rng, key, Hash::SHA256, digest, &negative));
}

TEST(Pss, BadSignInput) {
  PrivateKey key = loadPrivate("rsa_pkcs1.pem");
  auto digest = Digest(Hash::SHA256, Bytes("m"));
  FixedSource exhausted({1, 2, 3});
  auto st = Sign(exhausted, key, Hash::SHA256, digest);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("rsa: could not read the salt")) << st.error().Text();
  FixedSource shortRead({1, 2, 3}, true);
  EXPECT_FALSE(Sign(shortRead, key, Hash::SHA256, digest));
  csprng::SystemRNG rng;
  auto wrongLen = Sign(rng, key, Hash::SHA512, digest);
  ASSERT_FALSE(wrongLen);
  EXPECT_EQ(wrongLen.error().Text(), "rsa: input must be hashed with the given hash");
  EXPECT_FALSE(Sign(rng, PrivateKey(), Hash::SHA256, digest));
}

TEST(Pss, InteroperatesWithOpenSslPss) {
  // OpenSSL's own PSS (SHA-256, salt = digest length) accepts ours and ours
  // accepts its.
  csprng::SystemRNG rng;
  PrivateKey key = loadPrivate("rsa_pkcs8.pem");
  auto digest = Digest(Hash::SHA256, Bytes("interop"));
  auto ours = Sign(rng, key, Hash::SHA256, digest);
  ASSERT_TRUE(ours);
  auto setup = [](EVP_PKEY_CTX* ctx) {
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST);
  };
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key.Native(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
  setup(v);
  EXPECT_EQ(EVP_PKEY_verify(v, ours->data(), ours->size(), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(v);

  EVP_PKEY_CTX* s = EVP_PKEY_CTX_new(key.Native(), nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(s), 1);
  setup(s);
  std::vector<std::uint8_t> theirs(256);
  std::size_t len = theirs.size();
  ASSERT_EQ(EVP_PKEY_sign(s, theirs.data(), &len, digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(s);
  EXPECT_TRUE(Verify(key.GetPublic(), Hash::SHA256, digest, theirs));
}

TEST(Pss, OneKeyFromManyThreads) {
  PrivateKey key = loadPrivate("rsa_pkcs1.pem");
  PublicKey pub = key.GetPublic();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      csprng::SystemRNG rng;
      for (int i = 0; i < 10; ++i) {
        auto digest = Digest(Hash::BLAKE2b_256, Bytes("thread " + std::to_string(t * 100 + i)));
        auto sig = key.Sign(rng, Hash::BLAKE2b_256, digest);
        if (sig && Verify(pub, Hash::BLAKE2b_256, digest, *sig)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(Keys, DecryptPkcs1AndOaep) {
  PrivateKey key = loadPrivate("rsa_pkcs1.pem");
  const std::string plain = "secret base key";
  for (bool oaep : {false, true}) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.GetPublic().Native(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
    if (oaep) {
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    }
    std::vector<std::uint8_t> ct(256);
    std::size_t len = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, ct.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                               plain.size()),
              1);
    EVP_PKEY_CTX_free(ctx);
    PrivateKey::OAEPOptions opts;
    auto got = key.Decrypt(ct, oaep ? &opts : nullptr);
    ASSERT_TRUE(got) << oaep;
    EXPECT_EQ(std::string(got->begin(), got->end()), plain);
    ct[10] ^= 1;
    if (oaep) {
      EXPECT_FALSE(key.Decrypt(ct, &opts));
    }
  }
}

}  // namespace
}  // namespace corvane::rsa
