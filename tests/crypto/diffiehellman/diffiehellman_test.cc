/*
 * Checks the session key in three ways: against a stored answer, against the key the other party
 * derives, and against mpz_powm over a grid of peer and private values. Elements come from the
 * group's own constructors, and keys are compared either as group elements or, through
 * GetLargeInt, as plain integers.
 */
#include "crypto/diffiehellman/diffiehellman.h"

#include <gtest/gtest.h>

#include <vector>

#include <gmp.h>

#include "crypto/cyclic/modp.h"
#include "crypto/signature/fixtures.h"

namespace corvane::diffieHellman {
namespace {

// The result is dereferenced without a check, so hex must parse as an element of g.
cyclic::Int fromHex(const cyclic::Group& g, const std::string& hex) {
  return std::move(*g.NewIntFromString(hex, 16));
}

TEST(CreateDHSessionKey, KnownAnswer) {
  const auto& v = testfixtures::Vectors()["dh"];
  cyclic::Group g = cyclic::Modp2048();
  auto peer = fromHex(g, v["peer"]);
  auto own = fromHex(g, v["own"]);
  auto session = CreateDHSessionKey(peer, own, g);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->GetGroupFingerprint(), g.GetFingerprint());
  EXPECT_EQ(session->Cmp(fromHex(g, v["session"])), 0);
  // The arguments are untouched.
  EXPECT_EQ(peer.Cmp(fromHex(g, v["peer"])), 0);
}

// Each side raises the other's public value to its own exponent, so both must reach g^(xy).
TEST(CreateDHSessionKey, BothSidesAgree) {
  cyclic::Group g = cyclic::Modp2048();
  auto x = g.NewInt(123456789);
  auto y = g.NewIntFromUInt(987654321987654321ull);
  auto gx = g.NewInt(1), gy = g.NewInt(1);
  g.ExpG(x, gx);
  g.ExpG(y, gy);
  auto a = CreateDHSessionKey(gy, x, g);
  auto b = CreateDHSessionKey(gx, y, g);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Cmp(*b), 0);
}

// The node's private value goes through the constant-time exponentiation:
// the same session key as mpz_powm for private values of every size and a
// peer value chosen by the caller (1, p - 1, g, random), at both sizes.
TEST(CreateDHSessionKey, ConstantTimePathMatchesMpzPowm) {
  for (const cyclic::Group& g : {cyclic::Modp2048(), cyclic::Modp4096()}) {
    const large::Int p = g.GetP();
    std::vector<cyclic::Int> peers;
    peers.push_back(g.NewInt(1));
    // This is p - 1, or -1 mod p, so the key is 1 for the private value 2 and p - 1 for the
    // private value 1.
    peers.push_back(g.NewMaxInt());
    peers.push_back(g.NewInt(2));
    peers.push_back(g.NewInt(1));
    g.Random(peers.back());
    std::vector<cyclic::Int> privates;
    privates.push_back(g.NewInt(1));
    privates.push_back(g.NewInt(2));
    for (int i = 0; i < 3; ++i) {
      privates.push_back(g.NewInt(1));
      g.RandomCoprime(privates.back());
    }
    // Four peers times five private values make 20 keys for each group.
    for (const auto& peer : peers) {
      for (const auto& own : privates) {
        auto session = CreateDHSessionKey(peer, own, g);
        ASSERT_TRUE(session);
        large::Int want;
        mpz_powm(want.BigInt(), peer.GetLargeInt().BigInt(), own.GetLargeInt().BigInt(), p.BigInt());
        EXPECT_EQ(session->GetLargeInt().Cmp(want), 0);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::diffieHellman
