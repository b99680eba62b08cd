/*
 * Checks the group operations called through their function-like objects, using small numbers,
 * round trips and the same formulas worked out step by step. Operations write into elements passed
 * by the caller, so the tests also watch which arguments change and which stay. Generation runs on
 * a scripted byte source, which makes the drawn values predictable and lets a chosen draw fail.
 */
#include "crypto/cryptops/cryptops.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/cmix/cmix.h"
#include "crypto/cyclic/modp.h"

namespace corvane::cryptops {
namespace {

using Bytes = std::vector<std::uint8_t>;
using cyclic::Group;
using cyclic::Int;

// A sentinel lets the failure test recognise this very error with Is, rather than accept just any
// failure.
const Error kExhausted = Error::Sentinel("script exhausted");

// Hands out bytes 0, 1, 2, ... up to `limit` bytes, then fails.
class CountingSource final : public large::Source {
 public:
  explicit CountingSource(std::size_t limit) : limit_(limit) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    // A read that would pass the limit fails whole: the buffer and pos_ stay untouched. With limit
    // 32, a first read of 32 bytes succeeds and the next non-empty one fails.
    if (pos_ + buffer.size() > limit_) return Fail(kExhausted);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(pos_++);
    return buffer.size();
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }

 private:
  std::size_t limit_;
  std::size_t pos_ = 0;
};

// Builds the bytes CountingSource hands out from position `from`. Values wrap at 256, so
// Counting(32, 256) runs 32 to 255 and then 0 to 31.
Bytes Counting(std::size_t from, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

TEST(Cryptops, NamesAndInputSizes) {
  const std::pair<const Cryptop*, std::string> table[] = {
      {&ElGamal, "ElGamal"}, {&Exp, "Exp"},   {&Generate, "Generate"}, {&Inverse, "Inverse"},
      {&Keygen, "Keygen"},   {&Mul2, "Mul2"}, {&Mul3, "Mul3"},         {&RootCoprime, "RootCoprime"}};
  for (const auto& [op, name] : table) {
    EXPECT_EQ(op->GetName(), name);
    EXPECT_EQ(op->GetInputSize(), 1u);
  }
  // Adapters recover the prototype from the interface.
  const Cryptop* op = &Mul3;
  EXPECT_NE(dynamic_cast<const Mul3Prototype*>(op), nullptr);
  EXPECT_EQ(dynamic_cast<const Mul2Prototype*>(op), nullptr);
}

TEST(Cryptops, ElGamalFoldsBothProducts) {
  Group g = cyclic::Modp2048();
  Int k = g.NewInt(1), y = g.NewInt(1), z = g.NewInt(1), e = g.NewInt(1), c = g.NewInt(1);
  // With y = 0 both powers are 1, so e and c must keep their value 1.
  g.SetUint64(y, 0);
  ElGamal(g, k, y, z, e, c);
  EXPECT_EQ(e.Value().Int64(), 1);
  EXPECT_EQ(c.Value().Int64(), 1);

  g.Random(k);
  g.Random(z);
  g.Random(e);
  g.Random(c);
  g.SetBytes(y, Counting(1, 32));
  // e' = e * k * g^y, c' = c * z^y computed step by step.
  Int wantE = g.NewInt(1), wantC = g.NewInt(1), t = g.NewInt(1);
  // The expected values have to be ready before ElGamal runs, because it overwrites e and c in
  // place. t is only scratch space for the two powers.
  g.Mul(e, k, wantE);
  g.Mul(wantE, g.ExpG(y, t), wantE);
  g.Mul(c, g.Exp(z, y, t), wantC);
  ElGamal(g, k, y, z, e, c);
  EXPECT_EQ(e.Cmp(wantE), 0);
  EXPECT_EQ(c.Cmp(wantC), 0);
}

TEST(Cryptops, MulExpInverseRoot) {
  Group g = cyclic::Modp2048();
  Int x = g.NewInt(2), y = g.NewInt(3), z = g.NewInt(5);
  EXPECT_EQ(Mul3(g, x, y, z).Value().Int64(), 30);
  // Getting 6 here shows that Mul3 left x and y alone: a product of 30 stored in y would give 60.
  EXPECT_EQ(Mul2(g, x, y).Value().Int64(), 6);
  EXPECT_EQ(x.Value().Int64(), 2);
  EXPECT_EQ(Exp(g, x, g.NewInt(10), z).Value().Int64(), 1024);

  Int r = g.NewInt(1), inv = g.NewInt(1), prod = g.NewInt(1);
  g.Random(r);
  Inverse(g, r, inv);
  EXPECT_EQ(g.Mul(r, inv, prod).Value().Int64(), 1);

  Int root = g.NewInt(1), back = g.NewInt(1), e = g.NewInt(1);
  g.FindSmallCoprimeInverse(e, 256);
  // The root is checked by a round trip: raising it to e must give r back.
  RootCoprime(g, r, e, root);
  EXPECT_EQ(Exp(g, root, e, back).Cmp(r), 0);
}

TEST(Cryptops, GenerateDrawsExponentThenKey) {
  Group g = cyclic::Modp2048();
  Int key = g.NewInt(1), exponent = g.NewInt(1);
  CountingSource source(1000);
  ASSERT_TRUE(Generate(g, key, exponent, source).has_value());
  // The exponent is the first 32 bytes; the key the next 256 (its leading
  // block 0x20.. is below the prime's leading 16 bytes, so it is kept).
  EXPECT_EQ(exponent.LeftpadBytes(32), Counting(0, 32));
  EXPECT_EQ(key.LeftpadBytes(256), Counting(32, 256));
}

TEST(Cryptops, GenerateFailureChangesNothing) {
  Group g = cyclic::Modp2048();
  // With limit 32 the exponent's bytes are drawn and only the key's draw fails. The exponent must
  // still read 9 afterwards, so Generate may not store either result until both draws have
  // succeeded.
  for (std::size_t limit : {std::size_t{0}, std::size_t{32}}) {  // first draw, second draw
    SCOPED_TRACE(limit);
    Int key = g.NewInt(7), exponent = g.NewInt(9);
    CountingSource source(limit);
    auto st = Generate(g, key, exponent, source);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kExhausted));
    EXPECT_EQ(key.Value().Int64(), 7);
    EXPECT_EQ(exponent.Value().Int64(), 9);
  }
}

TEST(Cryptops, KeygenIsNodeKeyGen) {
  Group g = cyclic::Modp2048();
  Int base = g.NewInt(1), k1 = g.NewInt(1), k2 = g.NewInt(1), k3 = g.NewInt(1), ref = g.NewInt(1);
  g.Random(base);
  // The salts are the bytes 3 to 34 and 4 to 35. Equal salts must repeat the key, and the other
  // salt must change it.
  Bytes salt = Counting(3, 32), other = Counting(4, 32);
  Keygen(g, salt, base, k1);
  Keygen(g, salt, base, k2);
  Keygen(g, other, base, k3);
  cmix::NodeKeyGen(g, salt, base, ref);
  EXPECT_EQ(k1.Cmp(ref), 0);
  EXPECT_EQ(k1.Cmp(k2), 0);
  EXPECT_NE(k1.Cmp(k3), 0);
}

TEST(CryptopsDeathTest, ForeignElementsStop) {
  // The threadsafe style runs the test binary afresh for each death check instead of continuing in
  // a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Group g = cyclic::Modp2048(), h = cyclic::Modp4096();
  Int x = g.NewInt(2), foreign = h.NewInt(2);
  EXPECT_DEATH(Mul2(g, foreign, x), "cyclicInt being used in wrong group!");
  // The foreign element sits in the last position here, so a check of the leading arguments alone
  // would not pass.
  EXPECT_DEATH(ElGamal(g, x, x, x, x, foreign), "cyclicInt being used in wrong group!");
}

}  // namespace
}  // namespace corvane::cryptops
