/*
 * Checks the cyclic group: its fingerprint and JSON form, membership, element constructors and
 * setters, arithmetic, random draws and element buffers. Groups modulo 23 give results that can be
 * worked out by hand, while the 2048- and 4096-bit groups exercise full-width values. An element
 * carries the fingerprint of the group that made it, and the group compares it with its own before
 * working on the element, so tests build elements through the group under test. Sources that
 * replay fixed bytes or come up short make draws repeatable or failing. Misuse ends the process,
 * which the death tests observe in a child.
 */
#include "crypto/cyclic/group.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/cyclic/modp.h"

namespace corvane::cyclic {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out a fixed byte script, one Read after another; fails once it is
// used up (or at once when the script is empty).
class ScriptedSource final : public large::Source {
 public:
  explicit ScriptedSource(Bytes script) : script_(std::move(script)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    // A read is served whole or not at all; on failure pos_ stays where it was. With a three-byte
    // script, three one-byte reads succeed and a fourth fails, since 3 + 1 > 3.
    if (pos_ + buffer.size() > script_.size()) return Fail(Error::New("script exhausted"));
    std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(pos_), buffer.size(), buffer.begin());
    pos_ += buffer.size();
    return buffer.size();
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }
  std::size_t used() const { return pos_; }

 private:
  Bytes script_;
  std::size_t pos_ = 0;
};

// Fills only half of every buffer without an error.
class ShortSource final : public large::Source {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::fill(buffer.begin(), buffer.end(), 7);
    // Rounded down, so a one-byte request reports 0 bytes. The caller can notice the shortfall by
    // comparing the count with the size it asked for.
    return buffer.size() / 2;
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }
};

Group Small(std::int64_t p, std::int64_t g, Bytes script) {
  return NewGroup(large::Int::NewInt(p), large::Int::NewInt(g),
                  std::make_shared<ScriptedSource>(std::move(script)));
}

Group Small(std::int64_t p, std::int64_t g) {
  return NewGroup(large::Int::NewInt(p), large::Int::NewInt(g));
}

// Prints the bare value. The element's own TextVerbose would add the group's fingerprint, and the
// length 0 turns shortening off.
std::string Dec(const Int& x) { return x.Value().TextVerbose(10, 0); }

// ---- known answers (tests/crypto/cyclic/vectors.py) ----

TEST(GroupVectors, FingerprintTextAndJsonMatchKnownAnswers) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/crypto/cyclic/vectors.json");
  ASSERT_TRUE(in.good());
  nlohmann::json vectors = nlohmann::json::parse(in);
  // Entries 1 and 2 are read by position after the loop, so the file must hold at least three
  // entries and keep their order.
  ASSERT_GE(vectors.size(), 3u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto p = large::Int::NewIntFromString(v["prime"].get<std::string>(), 16);
    auto g = large::Int::NewIntFromString(v["gen"].get<std::string>(), 16);
    ASSERT_TRUE(p && g);
    Group grp = NewGroup(*p, *g);
    EXPECT_EQ(std::to_string(grp.GetFingerprint()), v["fingerprint"].get<std::string>());
    EXPECT_EQ(Fingerprint(*p, *g), grp.GetFingerprint());
    EXPECT_EQ(FingerprintText(grp.GetFingerprint()), v["fingerprint_base64"].get<std::string>());
    EXPECT_EQ(grp.MarshalJSON(), v["json"].get<std::string>());

    Group back;
    ASSERT_TRUE(back.UnmarshalJSON(grp.MarshalJSON()).has_value());
    EXPECT_EQ(back.GetFingerprint(), grp.GetFingerprint());
    EXPECT_EQ(back.GetP().Cmp(*p), 0);
  }
  // The RFC 3526 groups of modp.h are the vectors' groups.
  EXPECT_EQ(std::to_string(Modp2048().GetFingerprint()), vectors[1]["fingerprint"].get<std::string>());
  EXPECT_EQ(std::to_string(Modp4096().GetFingerprint()), vectors[2]["fingerprint"].get<std::string>());
}

TEST(GroupJson, BadDocumentsFailAndLeaveTheGroupUnchanged) {
  Group grp = Small(23, 5);
  const std::uint64_t fp = grp.GetFingerprint();
  // One group goes through the whole list: text that is no JSON, JSON that is not an object, a
  // prime given as a number, and members whose text is not a clean hex number. A good prime next
  // to an empty generator is refused as a whole.
  for (const char* doc : {"", "{", "[1,2]", "null", "\"text\"", "{\"prime\":17}",
                          "{\"prime\":\"xyz\",\"gen\":\"5\"}", "{\"prime\":\"17\",\"gen\":\"\"}",
                          "{\"prime\":\" 17\",\"gen\":\"5\"}"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(grp.UnmarshalJSON(doc).has_value());
    EXPECT_EQ(grp.GetFingerprint(), fp);
  }
  // A missing member keeps the placeholder: 524 bytes of 0xFF.
  ASSERT_TRUE(grp.UnmarshalJSON("{\"prime\":\"17\",\"other\":\"x\"}").has_value());
  // The text is hex without a prefix: 17 is 1 * 16 + 7 = 23.
  EXPECT_EQ(grp.GetP().Int64(), 23);
  EXPECT_EQ(grp.GetG().Bytes(), Bytes(524, 0xff));
}

// ---- membership ----

TEST(GroupInside, RangeOfValuesAndByteStrings) {
  Group grp = Modp2048();
  large::Int p = grp.GetP();
  large::Int pm1 = grp.GetPSub1().GetLargeInt();
  // The rule is 0 < x < p: 0, p and -1 are outside, while 1 and p - 1 are the two ends that are
  // inside.
  EXPECT_FALSE(grp.Inside(large::Int()));
  EXPECT_FALSE(grp.Inside(p));
  EXPECT_FALSE(grp.Inside(large::Int::NewInt(-1)));
  EXPECT_TRUE(grp.Inside(large::Int::NewInt(1)));
  EXPECT_TRUE(grp.Inside(pm1));

  Bytes pb = grp.GetPBytes();
  Bytes longer(pb.size() + 1, 0);
  longer[0] = 1;
  struct Case {
    Bytes value;
    bool inside;
  };
  // The byte form is not a plain test for zero: the empty string and the single byte 0 are
  // outside, while two zero bytes and a full-length run of zeros are inside. The entry called
  // longer is 2^2048, one byte wider than the prime.
  const Case cases[] = {{Bytes{0}, false},       {Bytes{0, 0}, true}, {longer, false},
                        {pb, false},             {pm1.Bytes(), true}, {Bytes{}, false},
                        {Bytes(pb.size(), 0), true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(grp.BytesInside({cases[i].value}), cases[i].inside) << "case " << i;
  }
  // An empty list counts as inside. Otherwise one bad string fails the whole list, here the prime
  // after a good 5.
  EXPECT_TRUE(grp.BytesInside({}));
  EXPECT_FALSE(grp.BytesInside({Bytes{5}, pb}));
  EXPECT_TRUE(grp.BytesInside({Bytes{5}, pm1.Bytes()}));
  EXPECT_EQ(grp.FullBytes(grp.NewInt(2)).size(), 256u);
  EXPECT_EQ(grp.FullBytes(grp.NewInt(2)).back(), 2);
}

// ---- constructors, setters, element operations ----

TEST(GroupConstructors, ValuesFingerprintsAndParsing) {
  Group grp = Small(23, 5);
  EXPECT_EQ(Dec(grp.NewInt(22)), "22");
  EXPECT_EQ(Dec(grp.NewIntFromUInt(3)), "3");
  EXPECT_EQ(Dec(grp.NewIntFromBytes(Bytes{0, 0x11})), "17");
  EXPECT_EQ(Dec(*grp.NewIntFromString("a", 16)), "10");
  // Text that does not parse comes back as an empty result; text that parses to a value outside
  // the group stops the process instead.
  EXPECT_FALSE(grp.NewIntFromString("1 0", 10).has_value());
  EXPECT_FALSE(grp.NewIntFromString("", 10).has_value());
  EXPECT_EQ(Dec(grp.NewMaxInt()), "22");
  EXPECT_EQ(grp.NewInt(2).GetGroupFingerprint(), grp.GetFingerprint());

  // NewIntFromLargeInt views its argument.
  large::Int v = large::Int::NewInt(4);
  // The element shares v's storage, so 4 * 4 = 16, already below 23, lands in v itself. v must
  // outlive the view.
  Int view = grp.NewIntFromLargeInt(v);
  grp.Mul(view, view, view);
  EXPECT_EQ(v.Int64(), 16);

  // The group's own values, by view and by copy.
  EXPECT_EQ(Dec(grp.GetGCyclic()), "5");
  EXPECT_EQ(Dec(grp.GetPSub1Cyclic()), "22");
  EXPECT_EQ(Dec(grp.GetPSub1FactorCyclic()), "11");
  EXPECT_EQ(grp.GetPSub1Factor().Int64(), 11);
  Int pm1 = grp.GetPSub1();
  grp.SetUint64(pm1, 3);
  EXPECT_EQ(grp.GetPSub1().GetLargeInt().Int64(), 22);  // the group's copy is untouched
}

TEST(GroupConstructorsDeathTest, OutOfRangeStopsWithTheConstructorsMessage) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, so
  // threads of the parent cannot leave locks held in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Group grp = Small(23, 5);
  const char* tail = ": Attempted creation of cyclic outside of group";
  EXPECT_DEATH(grp.NewInt(0), std::string("NewInt") + tail);
  EXPECT_DEATH(grp.NewInt(23), std::string("NewInt") + tail);
  EXPECT_DEATH(grp.NewIntFromUInt(30), std::string("NewIntFromUInt") + tail);
  EXPECT_DEATH(grp.NewIntFromBytes(Bytes{}), std::string("NewIntFromBytes") + tail);
  EXPECT_DEATH(grp.NewIntFromString("-3", 10), std::string("NewIntFromString") + tail);
  large::Int p = large::Int::NewInt(23);
  EXPECT_DEATH(grp.NewIntFromLargeInt(p), std::string("NewIntFromLargeInt") + tail);
  // A generator of 0 is accepted while the group is built; the range check comes when GetGCyclic
  // makes an element through NewIntFromLargeInt.
  Group zeroGen = Small(23, 0);
  EXPECT_DEATH(zeroGen.GetGCyclic(), std::string("NewIntFromLargeInt") + tail);
}

TEST(GroupSetters, CopyRangeAndParseRules) {
  Group grp = Small(23, 5);
  Int x = grp.NewInt(3);
  EXPECT_EQ(Dec(grp.Set(x, grp.NewInt(9))), "9");
  // SetLargeInt checks 0 < value < p and answers a refusal with nullptr, leaving x at 9.
  EXPECT_EQ(grp.SetLargeInt(x, large::Int::NewInt(23)), nullptr);
  EXPECT_EQ(grp.SetLargeInt(x, large::Int()), nullptr);
  EXPECT_EQ(Dec(x), "9");
  EXPECT_EQ(Dec(*grp.SetLargeInt(x, large::Int::NewInt(21))), "21");
  // No range check on SetBytes, SetString, SetUint64.
  EXPECT_EQ(Dec(grp.SetBytes(x, Bytes{0x30})), "48");
  EXPECT_EQ(grp.SetString(x, "nope", 10), nullptr);
  EXPECT_EQ(Dec(x), "48");
  EXPECT_EQ(Dec(*grp.SetString(x, "-4", 10)), "-4");
  EXPECT_EQ(Dec(grp.SetUint64(x, 100)), "100");
  EXPECT_EQ(Dec(grp.SetMaxInt(x)), "22");
}

TEST(GroupElements, CompareTextResetEraseCopy) {
  Group a = Small(23, 5), b = Small(23, 7);
  // Different groups give -2 whatever the values are, here 3 against 3. A caller that tests for <
  // 0 therefore cannot tell a smaller element from a foreign one.
  EXPECT_EQ(a.NewInt(3).Cmp(b.NewInt(3)), -2);
  EXPECT_EQ(a.NewInt(3).Cmp(a.NewInt(3)), 0);
  EXPECT_EQ(a.NewInt(3).Cmp(a.NewInt(4)), -1);
  EXPECT_EQ(a.NewInt(5).Cmp(a.NewInt(4)), 1);

  EXPECT_EQ(a.NewInt(3).TextVerbose(10, 0), "3 in GRP: OdKGqAHbiaI=");
  EXPECT_EQ(a.NewInt(3).Text(10), "3 in GRP: OdKGqAHbia...");
  Group big = Modp2048();
  EXPECT_EQ(big.NewMaxInt().Text(16), "ffffffffff... in GRP: 8yU7MTm4o/...");

  Int x = a.NewInt(7);
  Int copy = x.DeepCopy();
  x.Reset();
  EXPECT_EQ(Dec(x), "1");
  EXPECT_EQ(x.GetGroupFingerprint(), a.GetFingerprint());
  EXPECT_EQ(Dec(copy), "7");
  EXPECT_FALSE(copy.IsView());
  copy.Erase();
  EXPECT_EQ(Dec(copy), "0");
  EXPECT_EQ(copy.GetGroupFingerprint(), 0u);
}

// ---- fingerprint checks ----

TEST(GroupFingerprintDeathTest, ElementsOfAnotherGroupStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both groups have the prime 23, and 2 lies in either, so the generator alone sets the
  // fingerprints apart.
  Group a = Small(23, 5), b = Small(23, 7);
  Int x = a.NewInt(3), y = a.NewInt(4), z = a.NewInt(1), foreign = b.NewInt(2);
  const std::string msg = "cyclicInt being used in wrong group! Group fingerprint is " +
                          std::to_string(a.GetFingerprint()) + " and cyclicInt has ";
  const std::string foreignFp = msg + std::to_string(b.GetFingerprint());
  EXPECT_DEATH(a.Mul(x, foreign, z), foreignFp);
  EXPECT_DEATH(a.Exp(x, y, foreign), foreignFp);
  EXPECT_DEATH(a.Set(foreign, x), foreignFp);
  EXPECT_DEATH(a.NewIntBuffer(2, &foreign), foreignFp);
  EXPECT_DEATH(a.RootCoprime(foreign, y, z), foreignFp);
  // Factors are checked before the destination.
  Int erased = a.NewInt(2);
  erased.Erase();
  EXPECT_DEATH(a.MulMulti(erased, x, foreign), foreignFp);
  EXPECT_DEATH(a.MulMulti(erased, x), msg + "0");
  EXPECT_DEATH(a.Random(foreign), foreignFp);
}

// ---- arithmetic ----

TEST(GroupArith, SmallGroupResults) {
  Group grp = Small(23, 5);
  Int z = grp.NewInt(1);
  EXPECT_EQ(Dec(grp.Mul(grp.NewInt(6), grp.NewInt(7), z)), "19");  // 42 mod 23
  EXPECT_EQ(Dec(grp.Inverse(grp.NewInt(3), z)), "8");              // 3 * 8 = 24
  EXPECT_EQ(Dec(grp.Exp(grp.NewInt(2), grp.NewInt(11), z)), "1");
  EXPECT_EQ(Dec(grp.ExpG(grp.NewInt(2), z)), "2");                 // 25 mod 23
  EXPECT_EQ(Dec(grp.ModP(large::Int::NewInt(-1), z)), "22");
  EXPECT_EQ(Dec(grp.ModP(large::Int::NewInt(50), z)), "4");

  EXPECT_EQ(Dec(grp.MulMulti(z)), "1");
  grp.SetUint64(z, 9);
  // The old 9 in the destination does not count as a factor: the result is 1, not 9. To multiply
  // the destination's own value in, use Mul, which allows that.
  EXPECT_EQ(Dec(grp.MulMulti(z, z)), "1");
  EXPECT_EQ(Dec(grp.MulMulti(z, grp.NewInt(2), grp.NewInt(3), grp.NewInt(4))), "1");  // 24
  Int f = grp.NewInt(5);
  std::vector<const Int*> factors{&f, &f};
  EXPECT_EQ(Dec(grp.MulMulti(z, factors)), "2");  // 25

  // Aliasing: the destination may be an argument.
  Int a = grp.NewInt(10);
  EXPECT_EQ(Dec(grp.Mul(a, a, a)), "8");  // 100 mod 23
}

TEST(GroupArith, RootCoprimeInvertsExp) {
  Group grp = Modp2048();
  Int x = grp.NewInt(1), y = grp.NewInt(1), z = grp.NewInt(1), back = grp.NewInt(1);
  grp.Random(x);
  // The root exists when y has an inverse modulo p - 1, and this draw supplies such a y. Raising
  // the root to y brings back x, since exponents of a member repeat with period p - 1.
  grp.FindSmallCoprimeInverse(y, 256);
  grp.RootCoprime(x, y, z);
  grp.Exp(z, y, back);  // (x^(1/y))^y = x
  EXPECT_EQ(back.Cmp(x), 0);

  // An even y has no inverse modulo p - 1: z = x.
  grp.SetUint64(y, 6);
  // z still holds the earlier root, so finding x there shows that it was written and not merely
  // left alone.
  grp.RootCoprime(x, y, z);
  EXPECT_EQ(z.Cmp(x), 0);
}

TEST(GroupArith, HotPathWritesKeepTheEntriesStorage) {
  Group grp = Modp4096();
  IntBuffer buf = grp.NewIntBuffer(2, nullptr);
  Int e = buf.Get(0), other = buf.Get(1);
  // The address of the entry's limbs, taken before the writes. GMP may move a number when it has
  // to grow, so a changed address at the end would show that an operation outgrew the entry's
  // room.
  const mp_limb_t* limbs = e.Value().BigInt()->_mp_d;
  Int x = grp.NewInt(1), y = grp.NewInt(1);
  grp.Random(x);
  grp.Random(y);
  grp.Mul(x, y, e);
  grp.Exp(x, y, e);
  grp.ExpG(y, e);
  grp.Inverse(x, e);
  grp.RootCoprime(x, grp.NewInt(3), e);
  grp.MulMulti(e, x, y, other);
  grp.Set(e, y);
  grp.SetBytes(e, grp.GetPSub1().Bytes());
  EXPECT_EQ(e.Value().BigInt()->_mp_d, limbs);
}

// ---- random draws ----

TEST(GroupRandom, DrawsFollowTheScript) {
  // p = 23: one-byte draws, 0x30 is not below p, 0x01 gives 1 which is
  // drawn again, 0x05 is taken.
  Group grp = Small(23, 5, Bytes{0x30, 0x01, 0x05});
  Int r = grp.NewInt(9);
  EXPECT_EQ(Dec(grp.Random(r)), "5");

  // RandomCoprime: (v mod 20) + 2; 20 -> 2 shares a factor with 22, 3 -> 5.
  Group coprime = Small(23, 5, Bytes{0x14, 0x03});
  EXPECT_EQ(Dec(coprime.RandomCoprime(r)), "5");

  // FindSmallCoprimeInverse, bits 4: c = ((v mod 14) + 2) ^ 1. v = 7 -> 8 and
  // v = 1 -> 2 have no inverse mod 22; v = 2 -> 5, whose inverse is 9.
  Group small = Small(23, 5, Bytes{0x07, 0x01, 0x02});
  // In numbers: 9 xor 1 = 8 and 3 xor 1 = 2 are even like 22, 4 xor 1 = 5 is coprime to it, and 5
  // * 9 = 45 = 2 * 22 + 1. The element receives the inverse 9, not the small number 5.
  EXPECT_EQ(Dec(small.FindSmallCoprimeInverse(r, 4)), "9");
}

TEST(GroupRandom, DrawsLieInTheirRanges) {
  Group grp = Modp2048();
  large::Int pm1 = grp.GetPSub1().GetLargeInt();
  large::Int one = large::Int::NewInt(1), two = large::Int::NewInt(2);
  Int r = grp.NewInt(1);
  for (int i = 0; i < 4; ++i) {
    grp.Random(r);
    EXPECT_TRUE(grp.Inside(r.Value()));
    EXPECT_NE(r.Value().Cmp(one), 0);

    grp.RandomCoprime(r);
    EXPECT_GE(r.Value().Cmp(two), 0);
    EXPECT_LT(r.Value().Cmp(grp.GetPSub1().GetLargeInt()), 0);
    EXPECT_TRUE(r.Value().IsCoprime(pm1));

    grp.FindSmallCoprimeInverse(r, 256);
    EXPECT_EQ(r.Value().Bit(0), 1u);
    large::Int c;
    // Inverting back recovers the small number that was drawn. Inverses are unique modulo p - 1,
    // so its length and lowest bit can be checked directly.
    ASSERT_NE(c.ModInverse(r.Value(), pm1), nullptr);
    EXPECT_LE(c.BitLen(), 256);
    EXPECT_EQ(c.Bit(0), 1u);
    // The first product is just the receiver that Mod overwrites; the second is the dividend.
    EXPECT_EQ(large::Int().Mul(c, r.Value()).Mod(large::Int().Mul(c, r.Value()), pm1).Int64(), 1);
  }
}

TEST(GroupRandomDeathTest, FailingSourcesAndBadBitsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Group failing = Small(23, 5, Bytes{});
  Int r = failing.NewInt(2);
  EXPECT_DEATH(failing.Random(r), "Could not generate random number in group: script exhausted");
  EXPECT_DEATH(failing.RandomCoprime(r),
               "Could not generate random Coprime number in group: script exhausted");
  EXPECT_DEATH(failing.FindSmallCoprimeInverse(r, 3),
               "Could not generate random number in group: script exhausted");
  // This source reports no error, just too few bytes, so the draw has to treat the count itself as
  // a failure.
  Group shortReads = NewGroup(large::Int::NewInt(23), large::Int::NewInt(5),
                              std::make_shared<ShortSource>());
  Int s = shortReads.NewInt(2);
  EXPECT_DEATH(shortReads.FindSmallCoprimeInverse(s, 3),
               "Could not generate random number in group");

  Group grp = Modp2048();
  Int z = grp.NewInt(2);
  // The bits must stay below the prime's bit length, so 2048 is the smallest request refused for a
  // 2048-bit prime.
  EXPECT_DEATH(grp.FindSmallCoprimeInverse(z, 2048),
               "Requested bits: 2048 is greater than or equal to group's prime: 2048");
}

// ---- buffers ----

TEST(IntBuffer, ViewsWriteThroughWithoutCopies) {
  Group grp = Small(23, 5);
  IntBuffer buf = grp.NewIntBuffer(3, nullptr);
  ASSERT_EQ(buf.Len(), 3u);
  EXPECT_EQ(buf.GetFingerprint(), grp.GetFingerprint());
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Dec(buf.Get(i)), "22");

  Int e0 = buf.Get(0);
  EXPECT_TRUE(e0.IsView());
  grp.SetUint64(e0, 4);
  EXPECT_EQ(Dec(buf.Get(0)), "4");

  IntBuffer empty = buf.GetSubBuffer(1, 1);
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_EQ(empty.GetFingerprint(), grp.GetFingerprint());

  // Slots 1 and 2 of buf are slots 0 and 1 here, so writing 2 * 3 = 6 to slot 1 shows up in buf at
  // 2.
  IntBuffer sub = buf.GetSubBuffer(1, 3);
  ASSERT_EQ(sub.Len(), 2u);
  Int s1 = sub.Get(1);
  grp.Mul(grp.NewInt(2), grp.NewInt(3), s1);
  EXPECT_EQ(Dec(buf.Get(2)), "6");

  IntBuffer copy = buf.DeepCopy();
  Int c0 = copy.Get(0);
  grp.SetUint64(c0, 11);
  EXPECT_EQ(Dec(buf.Get(0)), "4");
  EXPECT_EQ(Dec(copy.Get(0)), "11");
  EXPECT_EQ(Dec(copy.Get(2)), "6");

  Int def = grp.NewInt(7);
  IntBuffer filled = grp.NewIntBuffer(2, &def);
  EXPECT_EQ(Dec(filled.Get(1)), "7");
  EXPECT_EQ(grp.NewIntBuffer(0, nullptr).Len(), 0u);

  EXPECT_TRUE(buf.Contains(2));
  EXPECT_FALSE(buf.Contains(3));
  // Erase empties the buffer; a sub-buffer keeps the storage alive.
  buf.Erase();
  EXPECT_EQ(buf.Len(), 0u);
  EXPECT_EQ(buf.GetFingerprint(), 0u);
  EXPECT_FALSE(buf.Contains(0));
  EXPECT_EQ(Dec(sub.Get(1)), "6");
}

TEST(IntBufferDeathTest, OutOfBoundsStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Group grp = Small(23, 5);
  IntBuffer buf = grp.NewIntBuffer(3, nullptr);
  EXPECT_DEATH(buf.Get(3), "index out of range \\[3\\] with length 3");
  EXPECT_DEATH(buf.GetSubBuffer(2, 1), "slice bounds out of range");
  EXPECT_DEATH(buf.GetSubBuffer(0, 4), "slice bounds out of range");
  // Bounds follow the sub-buffer's own length of 1, although the storage behind it goes on.
  IntBuffer sub = buf.GetSubBuffer(1, 2);
  EXPECT_DEATH(sub.Get(1), "index out of range \\[1\\] with length 1");
}

// Worker threads over disjoint slot ranges of one buffer, as the graph
// engine runs them.
TEST(IntBufferThreads, DisjointRangesFromManyThreads) {
  Group grp = Modp2048();
  // 64 slots over 4 threads make 16 each. kThreads must divide kSlots, or the last slots would go
  // to no worker and fail the final check.
  constexpr std::uint32_t kSlots = 64, kThreads = 4, kChunk = kSlots / kThreads;
  IntBuffer buf = grp.NewIntBuffer(kSlots, nullptr);
  IntBuffer out = grp.NewIntBuffer(kSlots, nullptr);
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    Int e = buf.Get(i);
    grp.SetUint64(e, i + 2);
  }
  const Int g = grp.GetGCyclic();
  std::vector<std::thread> workers;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while workers start; what is captured by
    // reference lives until the joins.
    workers.emplace_back([&, t] {
      IntBuffer in = buf.GetSubBuffer(t * kChunk, (t + 1) * kChunk);
      IntBuffer res = out.GetSubBuffer(t * kChunk, (t + 1) * kChunk);
      Int tmp = grp.NewInt(1);
      for (std::uint32_t i = 0; i < in.Len(); ++i) {
        Int r = res.Get(i);
        // The slot ends as the inverse of g^x * x, and the last step works in place.
        grp.Exp(g, in.Get(i), tmp);
        grp.Mul(tmp, in.Get(i), r);
        grp.Inverse(r, r);
      }
    });
  }
  for (auto& w : workers) w.join();
  Int expect = grp.NewInt(1);
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    // Recomputed on one thread, with ExpG in place of Exp on g, so the two ways of raising the
    // generator are compared as well.
    grp.ExpG(buf.Get(i), expect);
    grp.Mul(expect, buf.Get(i), expect);
    grp.Inverse(expect, expect);
    EXPECT_EQ(out.Get(i).Cmp(expect), 0) << i;
  }
}

}  // namespace
}  // namespace corvane::cyclic
