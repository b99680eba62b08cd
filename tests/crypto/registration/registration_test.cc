#include "crypto/registration/registration.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "crypto/cyclic/modp.h"
#include "crypto/signature/fixtures.h"
#include "primitives/log/log.h"

namespace corvane::registration {
namespace {

using testfixtures::ReadTestdata;
using testfixtures::Unhex;
using testfixtures::Vectors;

rsa::PublicKey fixtureKey() { return *rsa::LoadPublicKeyFromPem(ReadTestdata("rsa_public.pem")); }

TEST(GenerateBaseKey, KnownAnswerAndBothSidesAgree) {
  const auto& v = Vectors()["dh"];
  cyclic::Group g = cyclic::Modp2048();
  auto peer = std::move(*g.NewIntFromString(v["peer"].get<std::string>(), 16));
  auto own = std::move(*g.NewIntFromString(v["own"].get<std::string>(), 16));
  auto h = hash::NewCMixHash();
  ASSERT_TRUE(h);
  auto base = GenerateBaseKey(g, peer, own, **h);
  EXPECT_EQ(base.GetGroupFingerprint(), g.GetFingerprint());
  EXPECT_EQ(base.Bytes(), Unhex(v["base"]));

  auto x = g.NewInt(1);
  auto y = g.NewInt(1);
  g.RandomCoprime(x);
  g.RandomCoprime(y);
  auto gx = g.NewInt(1), gy = g.NewInt(1);
  g.ExpG(x, gx);
  g.ExpG(y, gy);
  auto h1 = hash::NewCMixHash();
  auto h2 = hash::NewCMixHash();
  auto node = GenerateBaseKey(g, gy, x, **h1);
  auto client = GenerateBaseKey(g, gx, y, **h2);
  EXPECT_EQ(node.Cmp(client), 0);
}

TEST(GenUserID, KnownAnswerAndSaltDependence) {
  const auto& v = Vectors()["userid"];
  auto salt = Unhex(v["salt"]);
  auto id = GenUserID(fixtureKey(), salt);
  ASSERT_TRUE(id);
  auto want = Unhex(v["id"]);
  EXPECT_EQ(id->Bytes(), want);
  EXPECT_EQ(GenUserID(fixtureKey(), salt)->Array(), id->Array());
  auto other = salt;
  other[31] ^= 1;
  EXPECT_NE(GenUserID(fixtureKey(), other)->Array(), id->Array());
  auto otherKey = rsa::LoadPublicKeyFromPem(ReadTestdata("other_public.pem"));
  EXPECT_NE(GenUserID(*otherKey, salt)->Array(), id->Array());
}

TEST(GenUserID, AbsentOrEmptyInputIsRefused) {
  std::FILE* f = std::tmpfile();
  log::SetStdoutStream(f);
  auto salt = Unhex(Vectors()["userid"]["salt"]);
  auto noKey = GenUserID(rsa::PublicKey(), salt);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Text(), "PubKey and/or Salt are nil");
  auto noSalt = GenUserID(fixtureKey(), std::span<const std::uint8_t>());
  ASSERT_FALSE(noSalt);
  EXPECT_EQ(noSalt.error().Text(), "PubKey and/or Salt are nil");
  const std::string empty;
  auto emptySalt = GenUserID(fixtureKey(), std::span(reinterpret_cast<const std::uint8_t*>(empty.data()), 0));
  ASSERT_FALSE(emptySalt);
  EXPECT_EQ(emptySalt.error().Text(), "PubKey and/or Salt are empty");
  log::SetStdoutStream(stdout);
  std::fflush(f);
  std::rewind(f);
  char buf[1024] = {};
  std::string text(buf, std::fread(buf, 1, sizeof buf - 1, f));
  std::fclose(f);
  EXPECT_NE(text.find("ERROR"), std::string::npos);
  EXPECT_NE(text.find("PubKey and/or Salt are empty"), std::string::npos);
}

}  // namespace
}  // namespace corvane::registration
