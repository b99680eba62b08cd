// The fixed-base and constant-time exponentiations against plain mpz_powm
// and against known answers computed by fixedbase_vectors.py.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gmp.h>

#include "crypto/cyclic/ctselect.h"
#include "crypto/cyclic/fixedbase.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/modp.h"
#include "testing/vectors.h"

namespace corvane::cyclic {
namespace {

Group groupOf(int bits) { return bits == 2048 ? Modp2048() : Modp4096(); }

large::Int hexInt(const std::string& h) { return *large::Int::NewIntFromString(h, 16); }

// An element of any value (SetBytes has no range check), so exponents of
// any size can be handed to the group.
Int elementOf(const Group& g, const large::Int& v) {
  Int x = g.NewInt(1);
  g.SetBytes(x, v.Bytes());
  return x;
}

large::Int plainPow(const large::Int& base, const large::Int& e, const Group& g) {
  large::Int r;
  mpz_powm(r.BigInt(), base.BigInt(), e.BigInt(), g.GetP().BigInt());
  return r;
}

// Exponents that reach every edge of a 256-bit table: 0, 1, the largest
// 256-bit value, one random exponent of every bit length 1 to 256, and a
// few past the table (257 bits, full size).
std::vector<large::Int> edgeExponents(const Group& g) {
  gmp_randstate_t rs;
  gmp_randinit_mt(rs);
  gmp_randseed_ui(rs, static_cast<unsigned long>(g.PrimeBits()));
  std::vector<large::Int> out;
  out.push_back(large::Int::NewInt(0));
  out.push_back(large::Int::NewInt(1));
  large::Int max;
  mpz_setbit(max.BigInt(), 256);
  mpz_sub_ui(max.BigInt(), max.BigInt(), 1);
  out.push_back(max);
  for (int bits = 1; bits <= 256; ++bits) {
    large::Int e;
    mpz_urandomb(e.BigInt(), rs, static_cast<mp_bitcnt_t>(bits));
    mpz_setbit(e.BigInt(), static_cast<mp_bitcnt_t>(bits - 1));
    out.push_back(e);
  }
  large::Int past;
  mpz_setbit(past.BigInt(), 256);
  out.push_back(past);
  large::Int full;
  mpz_urandomm(full.BigInt(), rs, g.GetP().BigInt());
  out.push_back(full);
  gmp_randclear(rs);
  return out;
}

class AgreementTest : public ::testing::TestWithParam<int> {};

// Every new path gives exactly mpz_powm's result, on the edge exponents,
// for g (the group's table), a random public key (a per-round table) and
// variable bases (the constant-time general path).
TEST_P(AgreementTest, NewPathsMatchPlainPowm) {
  const Group g = groupOf(GetParam());
  Int key = g.NewInt(1);
  g.Random(key);
  const auto table = g.NewFixedBase(key, 4);
  ASSERT_GT(table->Rows(), 0);
  Int base = g.NewInt(1);
  g.Random(base);
  Int z = g.NewInt(1);
  const large::Int gen = g.GetG();
  for (const large::Int& e : edgeExponents(g)) {
    SCOPED_TRACE(e.TextVerbose(16, 0));
    const Int y = elementOf(g, e);
    g.ExpG(y, z);
    EXPECT_EQ(z.Value().Cmp(plainPow(gen, e, g)), 0) << "ExpG";
    g.ExpFixed(*table, y, z);
    EXPECT_EQ(z.Value().Cmp(plainPow(key.Value(), e, g)), 0) << "ExpFixed";
    g.ExpSecret(base, y, z);
    EXPECT_EQ(z.Value().Cmp(plainPow(base.Value(), e, g)), 0) << "ExpSecret";
  }
}

// The results land in destinations that alias the operands, as the share
// step does (key = key^Z).
TEST_P(AgreementTest, AliasedDestinations) {
  const Group g = groupOf(GetParam());
  Int x = g.NewInt(1);
  g.Random(x);
  const large::Int before = x.GetLargeInt();
  Int e = g.NewInt(1);
  g.Random(e);
  const large::Int want = plainPow(before, e.Value(), g);
  g.ExpSecret(x, e, x);
  EXPECT_EQ(x.Value().Cmp(want), 0);
  Int y = g.NewInt(3);
  g.ExpG(y, y);
  EXPECT_EQ(y.Value().Cmp(plainPow(g.GetG(), large::Int::NewInt(3), g)), 0);
}

// Every width gives the same results (the width only trades memory for
// speed), including widths that do not divide 256.
TEST_P(AgreementTest, EveryWidthAgrees) {
  const Group g = groupOf(GetParam());
  Int key = g.NewInt(1);
  g.Random(key);
  const std::vector<large::Int> exps = edgeExponents(g);
  Int z = g.NewInt(1);
  for (int w = 1; w <= 8; ++w) {
    const auto table = g.NewFixedBaseWidth(key, w, 3);
    EXPECT_EQ(table->Width(), w);
    EXPECT_EQ(table->Rows(), (256 + w - 1) / w);
    for (std::size_t i = 0; i < exps.size(); i += 17) {
      g.ExpFixed(*table, elementOf(g, exps[i]), z);
      EXPECT_EQ(z.Value().Cmp(plainPow(key.Value(), exps[i], g)), 0) << "width " << w << " exponent " << i;
    }
  }
}

// Bases at the edges of the group on the general constant-time path: 1,
// p - 1 and 0 (an element may hold 0 through SetBytes).
TEST_P(AgreementTest, EdgeBases) {
  const Group g = groupOf(GetParam());
  large::Int pm1 = g.GetP();
  mpz_sub_ui(pm1.BigInt(), pm1.BigInt(), 1);
  Int z = g.NewInt(1);
  for (const large::Int& b : {large::Int::NewInt(1), pm1, large::Int::NewInt(0)}) {
    const Int base = elementOf(g, b);
    const auto table = g.NewFixedBase(base);
    for (const large::Int& e : {large::Int::NewInt(0), large::Int::NewInt(1), large::Int::NewInt(5)}) {
      const Int y = elementOf(g, e);
      g.ExpSecret(base, y, z);
      EXPECT_EQ(z.Value().Cmp(plainPow(b, e, g)), 0) << b.Text(16) << "^" << e.Text(10);
      g.ExpFixed(*table, y, z);
      EXPECT_EQ(z.Value().Cmp(plainPow(b, e, g)), 0) << b.Text(16) << "^" << e.Text(10) << " (table)";
    }
  }
}

// RootCoprime on the constant-time path agrees with the plain handle.
TEST_P(AgreementTest, RootCoprimeMatchesPlain) {
  const Group g = groupOf(GetParam());
  const Group plain = g.PlainExponentiation();
  for (int i = 0; i < 4; ++i) {
    Int z = g.NewInt(1);
    g.FindSmallCoprimeInverse(z, 256);
    Int x = g.NewInt(1);
    g.Random(x);
    Int a = g.NewInt(1), b = g.NewInt(1);
    g.RootCoprime(x, z, a);
    plain.RootCoprime(x, z, b);
    EXPECT_EQ(a.Cmp(b), 0);
  }
}

// RootCoprime's constant-time inversion against GMP: the root is x to the
// mpz_invert inverse of y mod p - 1, for y of every kind the round may hold
// (small-inverse keys, 1, p - 2, random odd values, full-size ones), and x
// itself when y has no inverse (even y, p - 1, a multiple of a factor).
TEST_P(AgreementTest, RootCoprimeInversionMatchesMpzInvert) {
  const Group g = groupOf(GetParam());
  const large::Int p = g.GetP();
  large::Int pm1;
  mpz_sub_ui(pm1.BigInt(), p.BigInt(), 1);
  gmp_randstate_t rs;
  gmp_randinit_mt(rs);
  gmp_randseed_ui(rs, 20270102);
  std::vector<large::Int> ys;
  for (unsigned long v : {1ul, 2ul, 3ul, 5ul, 65537ul}) ys.push_back(large::Int::NewIntFromUInt(v));
  large::Int v;
  mpz_sub_ui(v.BigInt(), p.BigInt(), 2);
  ys.push_back(v);
  ys.push_back(pm1);
  for (int i = 0; i < 6; ++i) {
    mpz_urandomm(v.BigInt(), rs, pm1.BigInt());
    if (mpz_sgn(v.BigInt()) == 0) mpz_set_ui(v.BigInt(), 1);
    ys.push_back(v);
  }
  for (int i = 0; i < 3; ++i) {
    Int z = g.NewInt(1);
    g.FindSmallCoprimeInverse(z, 256);
    ys.push_back(z.GetLargeInt());
  }
  gmp_randclear(rs);
  Int x = g.NewInt(1);
  g.Random(x);
  for (const auto& y : ys) {
    large::Int inv, want;
    if (mpz_invert(inv.BigInt(), y.BigInt(), pm1.BigInt()) != 0) {
      mpz_powm(want.BigInt(), x.GetLargeInt().BigInt(), inv.BigInt(), p.BigInt());
    } else {
      want = x.GetLargeInt();
    }
    Int out = g.NewInt(1);
    g.RootCoprime(x, elementOf(g, y), out);
    EXPECT_EQ(out.GetLargeInt().Cmp(want), 0) << y.TextVerbose(16, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modp, AgreementTest, ::testing::Values(2048, 4096));

// Known answers from Python's pow, for both group sizes, through every
// path that may take each: the table of g, a per-round table, the general
// constant-time path and the plain handle.
TEST(FixedBaseVectors, Exponentiations) {
  for (const auto& row : testing::Vectors("tests/crypto/cyclic/fixedbase_vectors.txt", "exp")) {
    ASSERT_EQ(row.size(), 4u);
    const Group g = groupOf(std::stoi(row[0]));
    const Int base = elementOf(g, hexInt(row[1]));
    const Int y = elementOf(g, hexInt(row[2]));
    const large::Int want = hexInt(row[3]);
    SCOPED_TRACE(row[0] + " " + row[1].substr(0, 8) + " ^ " + row[2]);
    Int z = g.NewInt(1);
    const auto table = g.NewFixedBase(base, 2);
    g.ExpFixed(*table, y, z);
    EXPECT_EQ(z.Value().Cmp(want), 0) << "ExpFixed";
    g.ExpSecret(base, y, z);
    EXPECT_EQ(z.Value().Cmp(want), 0) << "ExpSecret";
    g.PlainExponentiation().ExpFixed(*table, y, z);
    EXPECT_EQ(z.Value().Cmp(want), 0) << "plain ExpFixed";
    if (row[1] == "2") {
      g.ExpG(y, z);
      EXPECT_EQ(z.Value().Cmp(want), 0) << "ExpG";
    }
  }
}

TEST(FixedBaseVectors, RootCoprime) {
  for (const auto& row : testing::Vectors("tests/crypto/cyclic/fixedbase_vectors.txt", "root")) {
    ASSERT_EQ(row.size(), 4u);
    const Group g = groupOf(std::stoi(row[0]));
    const Int x = elementOf(g, hexInt(row[1]));
    const Int y = elementOf(g, hexInt(row[2]));
    Int z = g.NewInt(1);
    g.RootCoprime(x, y, z);
    EXPECT_EQ(z.Value().Cmp(hexInt(row[3])), 0);
  }
}

TEST(FixedBase, PlainHandle) {
  const Group g = Modp2048();
  const Group plain = g.PlainExponentiation();
  EXPECT_TRUE(plain.IsPlainExponentiation());
  EXPECT_FALSE(g.IsPlainExponentiation());
  EXPECT_EQ(plain.GetFingerprint(), g.GetFingerprint());
  // A plain handle's table has no rows; a full handle serves it too.
  Int key = g.NewInt(7);
  const auto table = plain.NewFixedBase(key);
  EXPECT_EQ(table->Rows(), 0);
  EXPECT_EQ(table->Bytes(), 0u);
  Int y = g.NewInt(123456789), a = g.NewInt(1), b = g.NewInt(1);
  g.ExpFixed(*table, y, a);
  plain.ExpFixed(*g.NewFixedBase(key), y, b);
  EXPECT_EQ(a.Cmp(b), 0);
  EXPECT_EQ(a.Value().Cmp(plainPow(key.Value(), y.Value(), g)), 0);
}

// The table's size: rows x 2^width entries of p's limbs.
TEST(FixedBase, Size) {
  const Group g = Modp4096();
  Int key = g.NewInt(5);
  const auto t = g.NewFixedBaseWidth(key, 6, 1);
  EXPECT_EQ(t->Bytes(), 43u * 64u * 64u * 8u);
  EXPECT_EQ(t->Base().Cmp(key.Value()), 0);
  EXPECT_EQ(t->GetFingerprint(), g.GetFingerprint());
}

// The cache rebuilds when the key changes and hands the same table out
// while it does not.
TEST(FixedBase, CacheFollowsTheKey) {
  const Group g = Modp2048();
  FixedBaseCache cache;
  Int key = g.NewInt(11);
  const auto a = cache.Get(g, key, 2);
  EXPECT_EQ(cache.Get(g, key, 2), a);
  g.SetUint64(key, 13);
  const auto b = cache.Get(g, key, 2);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->Base().Cmp(key.Value()), 0);
  // A plain handle asks for a table without rows.
  EXPECT_EQ(cache.Get(g.PlainExponentiation(), key, 1)->Rows(), 0);
  cache.Reset();
  EXPECT_NE(cache.Get(g, key, 1), b);
}

// The table scan picks the same entry as GMP's mpn_sec_tabselect for
// sizes with and without a tail of limbs after the 16-limb blocks.
TEST(FixedBase, SelectEntryMatchesGmp) {
  for (std::size_t limbs : {1u, 5u, 16u, 17u, 64u}) {
    for (std::size_t count : {1u, 2u, 64u, 128u}) {
      std::vector<mp_limb_t> table(limbs * count);
      for (std::size_t i = 0; i < table.size(); ++i) table[i] = 0x9E3779B97F4A7C15ull * (i + 1);
      std::vector<mp_limb_t> got(limbs), want(limbs);
      for (std::size_t index = 0; index < count; ++index) {
        detail::SelectEntry(got.data(), table.data(), limbs, count, index);
        mpn_sec_tabselect(want.data(), table.data(), static_cast<mp_size_t>(limbs), static_cast<mp_size_t>(count),
                          static_cast<mp_size_t>(index));
        ASSERT_EQ(got, want) << limbs << " limbs, " << count << " entries, entry " << index;
      }
    }
  }
}

TEST(FixedBaseDeathTest, TableOfAnotherGroup) {
  const Group g = Modp2048();
  const Group h = Modp4096();
  const auto table = h.NewFixedBase(h.NewInt(3));
  Int y = g.NewInt(5), z = g.NewInt(1);
  EXPECT_DEATH(g.ExpFixed(*table, y, z), "cyclicInt being used in wrong group!");
}

}  // namespace
}  // namespace corvane::cyclic
