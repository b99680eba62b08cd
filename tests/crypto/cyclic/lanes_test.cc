// The group's batch exponentiations on the eight-lane arithmetic (the
// portable emulation everywhere, AVX-512 IFMA where the processor has it)
// against mpz_powm, and against the one-at-a-time path they replace.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <gmp.h>

#include "crypto/cyclic/fixedbase.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/modp.h"
#include "crypto/mbmont/mbmont.h"

namespace corvane::cyclic {
namespace {

// Selects an arithmetic for one test and restores the previous one.
class Selection {
 public:
  explicit Selection(mbmont::Arithmetic a) : before_(mbmont::SelectedArithmetic()) { mbmont::Select(a); }
  ~Selection() { mbmont::Select(before_); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  mbmont::Arithmetic before_;
};

Int elementOf(const Group& g, const large::Int& v) {
  Int x = g.NewInt(1);
  g.SetBytes(x, v.Bytes());
  return x;
}

large::Int powm(const large::Int& b, const large::Int& e, const Group& g) {
  large::Int r;
  mpz_powm(r.BigInt(), b.BigInt(), e.BigInt(), g.GetP().BigInt());
  return r;
}

// 0, 1, 2^256 - 1, random exponents of assorted lengths, and two past a
// table's 256 bits (2^256 and a full-size one), mixed among the others.
std::vector<large::Int> exponents(const Group& g, std::size_t count) {
  gmp_randstate_t rs;
  gmp_randinit_mt(rs);
  gmp_randseed_ui(rs, 2222);
  std::vector<large::Int> out;
  out.push_back(large::Int::NewInt(0));
  out.push_back(large::Int::NewInt(1));
  large::Int e;
  mpz_setbit(e.BigInt(), 256);
  mpz_sub_ui(e.BigInt(), e.BigInt(), 1);
  out.push_back(e);
  large::Int past;
  mpz_setbit(past.BigInt(), 256);
  out.push_back(past);
  large::Int full;
  mpz_urandomm(full.BigInt(), rs, g.GetP().BigInt());
  out.push_back(full);
  for (int bits = 1; out.size() < count; bits = bits % 256 + 37) {
    large::Int r;
    mpz_urandomb(r.BigInt(), rs, static_cast<mp_bitcnt_t>(bits));
    out.push_back(r);
  }
  gmp_randclear(rs);
  return out;
}

class Lanes : public ::testing::TestWithParam<mbmont::Arithmetic> {
 protected:
  void SetUp() override {
    if (GetParam() == mbmont::Arithmetic::kIfma && !mbmont::IfmaAvailable()) {
      GTEST_SKIP() << "CPU lacks AVX512IFMA (or the OS does not save zmm state)";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, Lanes, ::testing::Values(mbmont::Arithmetic::kEmulated, mbmont::Arithmetic::kIfma),
                         [](const auto& info) {
                           return info.param == mbmont::Arithmetic::kIfma ? "Ifma" : "Emulated";
                         });

TEST_P(Lanes, BatchesMatchPowmForEveryLengthOfList) {
  for (const Group& g : {Modp2048(), Modp4096()}) {
    SCOPED_TRACE(g.PrimeBits());
    Selection sel(GetParam());
    ASSERT_TRUE(g.LaneArithmetic());
    ASSERT_FALSE(g.PlainExponentiation().LaneArithmetic());
    const std::vector<large::Int> es = exponents(g, 17);
    Int key = g.NewInt(1);
    g.Random(key);
    const auto table = g.NewFixedBase(key, 2);
    // Lists of 0, 1, 7, 8, 9 and 17 exponents: none, padded, whole and
    // whole-and-padded groups of eight lanes.
    for (std::size_t n : {0, 1, 7, 8, 9, 17}) {
      SCOPED_TRACE(n);
      std::vector<Int> ys, gz, kz, bases, roots;
      for (std::size_t i = 0; i < n; ++i) {
        ys.push_back(elementOf(g, es[i]));
        gz.push_back(g.NewInt(1));
        kz.push_back(g.NewInt(1));
        Int b = g.NewInt(1);
        g.Random(b);
        bases.push_back(std::move(b));
        roots.push_back(g.NewInt(1));
      }
      std::vector<const Int*> y, x;
      std::vector<Int*> zg, zk, zr;
      for (std::size_t i = 0; i < n; ++i) {
        y.push_back(&ys[i]);
        x.push_back(&bases[i]);
        zg.push_back(&gz[i]);
        zk.push_back(&kz[i]);
        zr.push_back(&roots[i]);
      }
      g.ExpGEach(y, zg);
      g.ExpFixedEach(*table, y, zk);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(gz[i].Value().Cmp(powm(g.GetG(), es[i], g)), 0) << "g^y, exponent " << i;
        EXPECT_EQ(kz[i].Value().Cmp(powm(key.Value(), es[i], g)), 0) << "K^y, exponent " << i;
      }
      // Roots: the same exponent in every lane, once below 2^256 and once
      // of full size (a Z whose inverse is large), written in place.
      Int small = g.NewInt(1);
      g.FindSmallCoprimeInverse(small, 256);
      Int big = g.NewInt(1);
      g.RandomCoprime(big);
      // (The full-size one, slow on the emulation, for one list length.)
      std::vector<const Int*> zList{&small};
      if (n == 9) zList.push_back(&big);
      for (const Int* z : zList) {
        std::vector<Int> want;
        for (std::size_t i = 0; i < n; ++i) {
          Int w = g.NewInt(1);
          g.PlainExponentiation().RootCoprime(bases[i], *z, w);
          want.push_back(std::move(w));
        }
        std::vector<Int*> inPlace;
        for (auto& b : bases) inPlace.push_back(&b);
        g.RootCoprimeEach(x, *z, inPlace);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bases[i].Value().Cmp(want[i].Value()), 0) << "root " << i;
      }
    }
    // The table gained its second layout on first use.
    EXPECT_GT(table->Bytes(), static_cast<std::size_t>(table->Rows()) << table->Width());
  }
}

TEST(LanesScalar, BatchesWithoutVectorsAreTheOneAtATimePath) {
  Selection sel(mbmont::Arithmetic::kScalar);
  const Group g = Modp2048();
  EXPECT_FALSE(g.LaneArithmetic());
  const std::vector<large::Int> es = exponents(g, 9);
  std::vector<Int> ys, zs;
  for (const auto& e : es) {
    ys.push_back(elementOf(g, e));
    zs.push_back(g.NewInt(1));
  }
  std::vector<const Int*> y;
  std::vector<Int*> z;
  for (std::size_t i = 0; i < es.size(); ++i) {
    y.push_back(&ys[i]);
    z.push_back(&zs[i]);
  }
  g.ExpGEach(y, z);
  for (std::size_t i = 0; i < es.size(); ++i) EXPECT_EQ(zs[i].Value().Cmp(powm(g.GetG(), es[i], g)), 0);
}

}  // namespace
}  // namespace corvane::cyclic
