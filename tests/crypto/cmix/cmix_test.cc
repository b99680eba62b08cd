/*
 * Checks node key derivation and the KMAC functions against stored vectors, then against inputs
 * that must be refused. Vector rows arrive as strings: a group name picks the group where the row
 * has one, and hex fields become base keys, salts and expected output. The KMAC tests each pass
 * one hash state through all their calls, so a result that depended on earlier input would show up
 * as a mismatch.
 */
#include "crypto/cmix/cmix.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/cyclic/modp.h"
#include "testing/vectors.h"

namespace corvane::cmix {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Unhex;

std::vector<std::vector<std::string>> vectors(const std::string& kind) {
  return testing::Vectors("tests/crypto/cmix/vectors.txt", kind);
}

// Both groups are built on the first call and live until exit, so the returned reference stays
// valid. Any name other than modp2048 selects the 4096-bit group.
const cyclic::Group& group(const std::string& name) {
  static const cyclic::Group g2048 = cyclic::Modp2048();
  static const cyclic::Group g4096 = cyclic::Modp4096();
  return name == "modp2048" ? g2048 : g4096;
}

TEST(Cmix, NodeKeyGenMatchesVectors) {
  for (const auto& v : vectors("keygen")) {
    const cyclic::Group& g = group(v[0]);
    cyclic::Int base = g.NewIntFromBytes(Unhex(v[1]));
    cyclic::Int key = g.NewInt(1);
    NodeKeyGen(g, Unhex(v[2]), base, key);
    EXPECT_EQ(Hex(key.Bytes()), v[3]) << v[0] << " base " << v[1] << " salt " << v[2];
    // The derived key must still belong to g after its starting value 1 is overwritten.
    EXPECT_EQ(key.GetGroupFingerprint(), g.GetFingerprint());
  }
}

TEST(Cmix, KmacMatchesVectorsWithOneReusedState) {
  const cyclic::Group& g = group("modp2048");
  auto h = *hash::NewCMixHash();
  // The state carries input from an earlier slot: GenerateKMAC must reset it.
  h->Write(Bytes{1, 2, 3});
  for (const auto& v : vectors("kmac")) {
    cyclic::Int base = g.NewIntFromBytes(Unhex(v[0]));
    Bytes salt = Unhex(v[1]);
    Bytes kmac = GenerateKMAC(salt, base, *h);
    EXPECT_EQ(Hex(kmac), v[2]);
    EXPECT_TRUE(VerifyKMAC(Unhex(v[2]), salt, base, *h));
  }
}

TEST(Cmix, VerifyKmacRejectsAnyDifference) {
  const cyclic::Group& g = group("modp2048");
  auto h = *hash::NewCMixHash();
  cyclic::Int base = g.NewInt(5);
  Bytes salt(32, 9);
  Bytes good = GenerateKMAC(salt, base, *h);
  // The flip of byte 31 and the 31 and 33 byte cases below rely on this length.
  ASSERT_EQ(good.size(), 32u);
  Bytes flippedFirst = good, flippedLast = good;
  flippedFirst[0] ^= 1;
  flippedLast[31] ^= 0x80;
  Bytes longer = good;
  longer.push_back(0);
  Bytes otherSalt = salt;
  otherSalt[0] = 8;
  struct Case {
    const char* name;
    Bytes expected;
    Bytes salt;
    bool want;
  } cases[] = {
      {"match", good, salt, true},
      {"31 bytes", Bytes(good.begin(), good.end() - 1), salt, false},
      {"33 bytes", longer, salt, false},
      {"empty", {}, salt, false},
      {"first bit", flippedFirst, salt, false},
      {"last bit", flippedLast, salt, false},
      {"other salt", good, otherSalt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyKMAC(c.expected, c.salt, base, *h), c.want) << c.name;
  // Another base key gives another KMAC.
  EXPECT_FALSE(VerifyKMAC(good, salt, g.NewInt(6), *h));
}

}  // namespace
}  // namespace corvane::cmix
