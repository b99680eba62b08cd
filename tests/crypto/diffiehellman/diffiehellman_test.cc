/*
 * Checks the Diffie-Hellman session key against a known answer and by deriving it from both ends:
 * raising g^y to x and g^x to y must give the same element. Keys are elements of the 2048-bit
 * group, and the peer's public value is passed first.
 */
#include "crypto/diffiehellman/diffiehellman.h"

#include <gtest/gtest.h>

#include "crypto/cyclic/modp.h"
#include "crypto/signature/fixtures.h"

namespace corvane::diffieHellman {
namespace {

// The parse result is dereferenced unchecked, so hex must be a valid number.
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

}  // namespace
}  // namespace corvane::diffieHellman
