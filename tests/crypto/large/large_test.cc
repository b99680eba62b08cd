/*
 * Checks the big integer built on GMP: byte and text forms, parsing, division, modular arithmetic,
 * primality, bit operations and storage. Results are compared with small worked values and, for
 * the byte forms, with GMP's own import and export. Most operations write to their receiver, which
 * may also be an argument. Operations that can fail report it and leave the receiver as it was,
 * whereas a zero divisor or a buffer that is too short ends the process.
 */
#include "crypto/large/int.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::large {
namespace {

using Bytes = std::vector<std::uint8_t>;

Int Hex(const char* text) { return *Int::NewIntFromString(text, 16); }

TEST(LargeIntBytes, EncodingsOfZeroAndPadding) {
  Int zero;
  EXPECT_TRUE(zero.Bytes().empty());
  EXPECT_EQ(zero.LeftpadBytes(4), Bytes(4, 0));
  EXPECT_TRUE(zero.LeftpadBytes(0).empty());  // no storage: nothing may be written (UBSan checks)
  zero.FillBytes({});

  // Leading zero bytes are read and dropped; the sign is not encoded.
  Int x = Int::NewIntFromBytes(Bytes{0, 0, 1, 2});
  // Big-endian with leading zeros dropped: 1 * 256 + 2 = 258 = 0x102.
  EXPECT_EQ(x.Uint64(), 0x102u);
  EXPECT_EQ(x.Bytes(), (Bytes{1, 2}));
  EXPECT_EQ(x.LeftpadBytes(4), (Bytes{0, 0, 1, 2}));
  EXPECT_EQ(Int::NewInt(-258).Bytes(), (Bytes{1, 2}));
  EXPECT_EQ(Int::NewIntFromBytes({}).Sign(), 0);
  EXPECT_EQ(Int::NewIntFromUInt(256).ByteLen(), 2);
  EXPECT_EQ(Int::NewIntFromUInt(255).BitLen(), 8);
  EXPECT_EQ(zero.BitLen(), 0);
}

// The byte forms are written eight bytes at a time; GMP's own byte-wise
// import and export are the reference, for every length from 0 to 600
// bytes (a 4096-bit element and beyond), with and without leading zero
// bytes, and with the top byte at its largest.
TEST(LargeIntBytes, AgreeWithGmpAtEveryLength) {
  gmp_randstate_t rs;
  gmp_randinit_default(rs);
  // A fixed seed gives the same bytes on each run, so a reported length and variant can be
  // reproduced.
  gmp_randseed_ui(rs, 14);
  for (std::size_t len = 0; len <= 600; ++len) {
    for (int variant = 0; variant < 3; ++variant) {
      Bytes in(len);
      for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(gmp_urandomb_ui(rs, 8));
      if (len > 0 && variant == 1) in[0] = 0;     // a leading zero byte
      if (len > 0 && variant == 2) in[0] = 0xFF;  // the top byte full
      mpz_t want;
      mpz_init(want);
      // Order 1 puts the most significant byte first, in one-byte words. A length of 0 skips the
      // call and leaves want at the 0 set by mpz_init.
      if (len > 0) mpz_import(want, len, 1, 1, 1, 0, in.data());
      Int x = Int::NewIntFromBytes(in);
      ASSERT_EQ(mpz_cmp(x.BigInt(), want), 0) << "length " << len << " variant " << variant;

      // mpz_sizeinbase gives 1 for zero, which would make one byte here, so the zero case clears
      // the buffer below to match the empty result of Bytes.
      Bytes exported((mpz_sizeinbase(want, 2) + 7) / 8);
      std::size_t n = 0;
      if (mpz_sgn(want) != 0) mpz_export(exported.data(), &n, 1, 1, 1, 0, want);
      else exported.clear();
      ASSERT_EQ(x.Bytes(), exported) << "length " << len << " variant " << variant;
      Bytes padded(len + 3, 0);
      std::copy(exported.begin(), exported.end(), padded.end() - static_cast<std::ptrdiff_t>(exported.size()));
      ASSERT_EQ(x.LeftpadBytes(len + 3), padded) << "length " << len << " variant " << variant;
      // Setting a value over a larger one leaves no trace of the old limbs.
      Int big = Int::NewIntFromBytes(Bytes(640, 0xAB));
      // 640 bytes are more than the longest input of 600, so the old value is the wider one at
      // each length.
      big.SetBytes(in);
      ASSERT_EQ(mpz_cmp(big.BigInt(), want), 0) << "length " << len << " variant " << variant;
      mpz_clear(want);
    }
  }
  gmp_randclear(rs);
}

TEST(LargeIntBytesDeathTest, LeftpadTooShortStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Int::NewInt(256).LeftpadBytes(1),
               "large.Int.LeftpadBytes\\(\\): Byte array too long! Expected: 1, Received: 2");
}

TEST(LargeIntText, ShortenedAndFullForms) {
  Int fourteen = Int::NewInt(12345678901234);
  // Text cuts after ten characters and marks the cut with dots. In TextVerbose a limit of 0 means
  // no cut, and a limit of 14 just fits the 14 digits.
  EXPECT_EQ(fourteen.Text(10), "1234567890...");
  EXPECT_EQ(fourteen.TextVerbose(10, 0), "12345678901234");
  EXPECT_EQ(fourteen.TextVerbose(10, 14), "12345678901234");
  EXPECT_EQ(Int::NewInt(-255).Text(16), "-ff");
  EXPECT_EQ(Int::NewInt(35).Text(36), "z");
  EXPECT_EQ(Int().Text(10), "0");
  EXPECT_EQ(Int::TextVerbose(nullptr, 10, 0), "<nil>");
}

TEST(LargeIntParse, OnlyCleanNumbersParse) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    std::int64_t value;
  };
  // Base 0 picks the base from the prefix, so 0x1f is 31 and both 0o17 and 017 are octal 15, while
  // base 16 refuses the 0x. Digits must fit the base (12 fails in base 2), 1 and 37 are refused as
  // bases, and blanks or a second sign make the text fail.
  const Case cases[] = {
      {"123", 10, true, 123},     {"-123", 10, true, -123},  {"+7", 10, true, 7},
      {"fF", 16, true, 255},      {"0x1f", 0, true, 31},     {"0b101", 0, true, 5},
      {"0o17", 0, true, 15},      {"017", 0, true, 15},      {"9", 0, true, 9},
      {"z", 36, true, 35},        {"", 10, false, 0},        {"-", 10, false, 0},
      {"12 3", 10, false, 0},     {" 12", 10, false, 0},     {"12\n", 10, false, 0},
      {"1g", 16, false, 0},       {"0x", 0, false, 0},       {"12", 2, false, 0},
      {"1", 1, false, 0},         {"1", 37, false, 0},       {"--1", 10, false, 0},
      {"0x1f", 16, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' base " + std::to_string(c.base));
    auto parsed = Int::NewIntFromString(c.text, c.base);
    ASSERT_EQ(parsed.has_value(), c.ok);
    // 42 is a marker that shows whether a failed parse wrote to z.
    Int z = Int::NewInt(42);
    EXPECT_EQ(z.SetString(c.text, c.base), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->Int64(), c.value);
      EXPECT_EQ(z.Int64(), c.value);
    } else {
      EXPECT_EQ(z.Int64(), 42);  // untouched on failure
    }
  }
}

TEST(LargeIntArith, EuclideanDivisionAndModulus) {
  struct Case {
    std::int64_t x, y, q, r;
  };
  // The rule is x = q * y + r with 0 <= r < |y|, so the remainder stays positive for negative
  // operands: -7 = -4 * 2 + 1, 7 = -3 * -2 + 1 and -7 = 4 * -2 + 1. The built-in / would give -3
  // for the first of these.
  const Case cases[] = {{7, 2, 3, 1}, {-7, 2, -4, 1}, {7, -2, -3, 1}, {-7, -2, 4, 1}, {6, 3, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " / " + std::to_string(c.y));
    Int x = Int::NewInt(c.x), y = Int::NewInt(c.y);
    EXPECT_EQ(Int().Div(x, y).Int64(), c.q);
    EXPECT_EQ(Int().Mod(x, y).Int64(), c.r);
    // The receiver may alias an argument.
    Int z = Int::NewInt(c.x);
    EXPECT_EQ(z.Div(z, y).Int64(), c.q);
  }
}

TEST(LargeIntArithDeathTest, ZeroDivisorStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Int().Mod(Int::NewInt(5), Int()), "division by zero");
  EXPECT_DEATH(Int().Div(Int::NewInt(5), Int()), "division by zero");
}

TEST(LargeIntArith, InverseExpAndGcd) {
  Int z = Int::NewInt(99);
  ASSERT_NE(z.ModInverse(Int::NewInt(3), Int::NewInt(7)), nullptr);
  EXPECT_EQ(z.Int64(), 5);
  EXPECT_EQ(z.ModInverse(Int::NewInt(4), Int::NewInt(8)), nullptr);
  EXPECT_EQ(z.Int64(), 5);  // untouched

  EXPECT_EQ(Int().Exp(Int::NewInt(3), Int::NewInt(4), Int::NewInt(7))->Int64(), 81 % 7);
  // A modulus of 0 means no reduction, so this is the plain power.
  EXPECT_EQ(Int().Exp(Int::NewInt(3), Int::NewInt(4), Int())->Int64(), 81);
  // A negative exponent raises the inverse: 3^-1 = 5 mod 7, 5^2 = 4.
  EXPECT_EQ(Int().Exp(Int::NewInt(3), Int::NewInt(-2), Int::NewInt(7))->Int64(), 4);
  Int w = Int::NewInt(11);
  EXPECT_EQ(w.Exp(Int::NewInt(2), Int::NewInt(-1), Int::NewInt(8)), nullptr);
  EXPECT_EQ(w.Int64(), 11);

  Int a = Int::NewInt(240), b = Int::NewInt(46), x, y;
  Int g;
  // x and y receive the Bezout factors. Many pairs satisfy 240x + 46y = 2, so the test checks the
  // equation and not particular values.
  g.GCD(&x, &y, a, b);
  EXPECT_EQ(g.Int64(), 2);
  EXPECT_EQ(a.Int64() * x.Int64() + b.Int64() * y.Int64(), 2);
  EXPECT_EQ(Int().GCD(nullptr, nullptr, a, b).Int64(), 2);

  EXPECT_TRUE(Int::NewInt(3).IsCoprime(Int::NewInt(10)));
  EXPECT_FALSE(Int::NewInt(4).IsCoprime(Int::NewInt(10)));
}

TEST(LargeIntArith, PrimalityTest) {
  const Int rfc2048 = Hex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
      "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
      "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A6916"
      "3FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C"
      "32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA95"
      "6AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF");
  EXPECT_TRUE(rfc2048.IsPrime());
  EXPECT_FALSE(Int().Add(rfc2048, Int::NewInt(2)).IsPrime());
  struct Case {
    std::int64_t n;
    bool prime;
  };
  // 561 = 3 * 11 * 17 is a Carmichael number: it passes Fermat's test for bases that share no
  // factor with it, so a check built on that alone could call it prime.
  for (Case c : {Case{2, true}, Case{3, true}, Case{1, false}, Case{0, false}, Case{-7, false},
                 Case{561, false}, Case{1000003, true}}) {
    EXPECT_EQ(Int::NewInt(c.n).IsPrime(), c.prime) << c.n;
  }
}

TEST(LargeIntBits, WordsShiftsAndTwosComplement) {
  Int big = Hex("10000000000000005");  // 2^64 + 5
  // Uint64 keeps the low 64 bits, so 2^64 + 5 gives 5. Int64 of the negated number gives -5, and
  // IsInt64 tells whether a value fits.
  EXPECT_EQ(big.Uint64(), 5u);
  EXPECT_FALSE(big.IsInt64());
  Int negBig;
  negBig.Sub(Int(), big);
  EXPECT_EQ(negBig.Int64(), -5);
  EXPECT_TRUE(Int::NewInt(INT64_MIN).IsInt64());
  EXPECT_EQ(Int::NewInt(INT64_MIN).Int64(), INT64_MIN);
  EXPECT_FALSE(Int::NewIntFromUInt(UINT64_MAX).IsInt64());
  EXPECT_EQ(Int::NewIntFromUInt(UINT64_MAX).Uint64(), UINT64_MAX);

  EXPECT_EQ(Int().RightShift(Int::NewInt(-1), 1).Int64(), -1);
  // The shift rounds towards minus infinity, as a two's complement shift does: -5 / 2 = -2.5
  // becomes -3, and -1 stays -1 instead of reaching 0.
  EXPECT_EQ(Int().RightShift(Int::NewInt(-5), 1).Int64(), -3);
  EXPECT_EQ(Int().RightShift(Int::NewInt(5), 1).Int64(), 2);
  EXPECT_EQ(Int().LeftShift(Int::NewInt(-3), 2).Int64(), -12);
  // Negative numbers act as two's complement with endless sign bits: -1 is all ones, so masking 5
  // with it gives 5; -2 ends in a 0 bit that the 1 fills, giving -1; and flipping the lowest bit
  // of -1 gives -2.
  EXPECT_EQ(Int().And(Int::NewInt(-1), Int::NewInt(5)).Int64(), 5);
  EXPECT_EQ(Int().Or(Int::NewInt(-2), Int::NewInt(1)).Int64(), -1);
  EXPECT_EQ(Int().Xor(Int::NewInt(-1), Int::NewInt(1)).Int64(), -2);
  EXPECT_EQ(Int::NewInt(5).Cmp(Int::NewInt(7)), -1);
  EXPECT_EQ(Int::NewInt(7).Cmp(Int::NewInt(7)), 0);
  EXPECT_EQ(Int::NewInt(-7).Cmp(Int::NewInt(-8)), 1);
}

TEST(LargeIntStorage, CopiesAreDeepAndSettersKeepStorage) {
  Int a = Int::NewInt(5);
  Int b = a;
  b.Add(b, Int::NewInt(1));
  EXPECT_EQ(a.Int64(), 5);
  EXPECT_EQ(a.DeepCopy().Int64(), 5);

  Int moved = std::move(b);
  EXPECT_EQ(moved.Int64(), 6);

  Int z;
  // 2048 bits hold the 200 bytes set below, 1600 bits, and also three times that value, which adds
  // at most two bits. The limb address is taken after this call, so a later change would mean that
  // GMP had reallocated.
  z.Reserve(2048);
  z.SetUint64(77);
  const mp_limb_t* limbs = z.BigInt()->_mp_d;
  z.Reserve(1024);  // never shrinks
  EXPECT_EQ(z.Uint64(), 77u);
  z.SetBytes(Bytes(200, 0xab));
  z.Mul(z, Int::NewInt(3));
  EXPECT_EQ(z.BigInt()->_mp_d, limbs);  // fits: no reallocation
}

}  // namespace
}  // namespace corvane::large
