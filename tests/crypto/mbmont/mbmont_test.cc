// The eight-lane Montgomery kernels and exponentiations against GMP, through
// both builds of the kernels: the portable emulation everywhere, the AVX-512
// IFMA one where the processor has it (skipped elsewhere, naming the
// missing feature). The same cases run through both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmp.h>

#include "crypto/cyclic/modp.h"
#include "crypto/mbmont/kernels.h"
#include "crypto/mbmont/mbmont.h"

namespace corvane::mbmont {
namespace {

// Owns one mpz_t so that GMP numbers can sit in vectors and be returned by value. The copy
// operations are written out because a memberwise copy would share the limbs, and both destructors
// would then clear them.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  explicit Z(unsigned long x) { mpz_init_set_ui(v, x); }
  Z(const Z& o) { mpz_init_set(v, o.v); }
  Z& operator=(const Z& o) {
    mpz_set(v, o.v);
    return *this;
  }
  ~Z() { mpz_clear(v); }
};

// The view need not end in a zero byte, which mpz_set_str relies on, hence the std::string copy.
Z hex(std::string_view h) {
  Z z;
  mpz_set_str(z.v, std::string(h).c_str(), 16);
  return z;
}

// One generator shared by the whole program and seeded with a constant. What a test draws depends
// on the draws made before it, so running a test alone can give it other values than a full run
// does.
gmp_randstate_t& rng() {
  static gmp_randstate_t rs;
  static bool init = [] {
    gmp_randinit_mt(rs);
    gmp_randseed_ui(rs, 22);
    return true;
  }();
  (void)init;
  return rs;
}

// Uniform in [0, bound); bound must be above zero.
Z below(const Z& bound) {
  Z z;
  mpz_urandomm(z.v, rng(), bound.v);
  return z;
}

// The moduli: the 2048-bit and 4096-bit MODP primes and an odd 3001-bit
// number in between (Montgomery arithmetic needs only an odd modulus).
struct Mod {
  std::string name;
  Z p;
  // The unique_ptr makes Mod move-only, which is why the list below is filled with std::move.
  std::unique_ptr<Modulus> m;
};

// Built on the first call and then reused by the tests. That call also draws the middle modulus
// from rng(), which shifts the random values that follow.
const std::vector<Mod>& moduli() {
  static const std::vector<Mod> all = [] {
    std::vector<Mod> v;
    auto add = [&](std::string name, const Z& p) {
      Mod x{std::move(name), p, nullptr};
      x.m = std::make_unique<Modulus>(p.v);
      v.push_back(std::move(x));
    };
    add("2048", hex(cyclic::kModp2048PrimeHex));
    Z mid;
    mpz_urandomb(mid.v, rng(), 3001);
    // The draw is below 2^3001 and may be shorter; setting bit 3000 fixes the length at 3001 bits,
    // and setting bit 0 makes the number odd.
    mpz_setbit(mid.v, 3000);
    mpz_setbit(mid.v, 0);
    add("3001", mid);
    add("4096", hex(cyclic::kModp4096PrimeHex));
    return v;
  }();
  return all;
}

// A lane value holding xs (fewer than 8: the rest 0).
std::vector<std::uint64_t> lanes(const Modulus& m, const std::vector<Z>& xs) {
  std::vector<std::uint64_t> v(m.ValueWords(), 0);
  for (std::size_t l = 0; l < xs.size(); ++l) m.Put(v.data(), static_cast<int>(l), xs[l].v);
  return v;
}

Z lane(const Modulus& m, const std::vector<std::uint64_t>& v, int l) {
  Z z;
  m.Take(z.v, v.data(), l);
  return z;
}

// Values that reach the edges of [0, 2p): 0, 1, p - 1, p, p + 1, 2p - 1,
// the value with every limb but the top one 2^52 - 1, and random ones.
std::vector<Z> edgeValues(const Mod& md) {
  std::vector<Z> v;
  v.emplace_back(0);
  v.emplace_back(1);
  Z x = md.p;
  mpz_sub_ui(x.v, x.v, 1);
  v.push_back(x);
  v.push_back(md.p);
  mpz_add_ui(x.v, md.p.v, 1);
  v.push_back(x);
  mpz_mul_2exp(x.v, md.p.v, 1);
  mpz_sub_ui(x.v, x.v, 1);
  v.push_back(x);
  mpz_set_ui(x.v, 0);
  // With L limbs, 2^(52(L - 1)) - 1 has ones throughout the lower L - 1 limbs and a zero top limb.
  mpz_setbit(x.v, static_cast<mp_bitcnt_t>(kLimbBits) * (md.m->Limbs() - 1));
  mpz_sub_ui(x.v, x.v, 1);
  v.push_back(x);
  Z twoP;
  mpz_mul_2exp(twoP.v, md.p.v, 1);
  // Nine random values after the seven edges make 16, which fills two groups of eight lanes
  // exactly.
  for (int i = 0; i < 9; ++i) v.push_back(below(twoP));
  return v;
}

// R^-1 mod p for R = 2^(52 L).
Z rInverse(const Mod& md) {
  Z r, inv;
  mpz_setbit(r.v, static_cast<mp_bitcnt_t>(kLimbBits) * md.m->Limbs());
  // The inverse exists because p is odd and R is a power of two.
  mpz_invert(inv.v, r.v, md.p.v);
  return inv;
}

class Kernel : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so the IFMA kernels are not called on a
    // processor without them.
    if (GetParam() && !IfmaAvailable()) GTEST_SKIP() << "CPU lacks AVX512IFMA (or the OS does not save zmm state)";
  }
  const Kernels& k() const { return GetParam() ? IfmaKernels() : PortableKernels(); }
};

INSTANTIATE_TEST_SUITE_P(Builds, Kernel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ifma" : "Portable"; });

TEST_P(Kernel, ProductsMatchGmpOnEdgeAndRandomValues) {
  for (const Mod& md : moduli()) {
    SCOPED_TRACE(md.name);
    const Modulus& m = *md.m;
    const std::vector<Z> vals = edgeValues(md);
    // A Montgomery product is a b R^-1 mod p, so the GMP side multiplies by R^-1 as well.
    const Z rinv = rInverse(md);
    Z twoP;
    mpz_mul_2exp(twoP.v, md.p.v, 1);
    std::vector<std::uint64_t> scratch(ScratchWords(m.Limbs()));
    // Every pair of values, eight pairs per call, lanes all different.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // 16 values give 256 ordered pairs, hence 32 calls with no lane left over.
    for (std::size_t i = 0; i < vals.size(); ++i) {
      for (std::size_t j = 0; j < vals.size(); ++j) pairs.emplace_back(i, j);
    }
    for (std::size_t first = 0; first < pairs.size(); first += kLanes) {
      std::vector<Z> as, bs;
      for (std::size_t l = first; l < std::min(pairs.size(), first + kLanes); ++l) {
        as.push_back(vals[pairs[l].first]);
        bs.push_back(vals[pairs[l].second]);
      }
      auto a = lanes(m, as), b = lanes(m, bs);
      std::vector<std::uint64_t> r(m.ValueWords());
      k().mul(r.data(), a.data(), b.data(), m.View(), scratch.data());
      for (std::size_t l = 0; l < as.size(); ++l) {
        Z got = lane(m, r, static_cast<int>(l)), want;
        mpz_mul(want.v, as[l].v, bs[l].v);
        mpz_mul(want.v, want.v, rinv.v);
        mpz_mod(want.v, want.v, md.p.v);
        // The kernel may return the residue or the residue plus p, so the bound is checked first
        // and the value is reduced before it is compared.
        ASSERT_LT(mpz_cmp(got.v, twoP.v), 0) << "lane " << l;
        Z red;
        mpz_mod(red.v, got.v, md.p.v);
        ASSERT_EQ(mpz_cmp(red.v, want.v), 0) << "pair " << pairs[first + l].first << "," << pairs[first + l].second;
      }
      // Every limb of the result is a 52-bit limb.
      for (std::uint64_t w : r) ASSERT_EQ(w & ~kLimbMask, 0u);
    }
    // Squaring in place (r aliasing both operands).
    auto a = lanes(m, std::vector<Z>(vals.begin(), vals.begin() + kLanes));
    // The product overwrites its operands, so the inputs are kept here to compute the expected
    // squares.
    auto before = a;
    k().mul(a.data(), a.data(), a.data(), m.View(), scratch.data());
    for (int l = 0; l < kLanes; ++l) {
      Z x = lane(m, before, l), got = lane(m, a, l), want;
      mpz_mul(want.v, x.v, x.v);
      mpz_mul(want.v, want.v, rinv.v);
      mpz_mod(want.v, want.v, md.p.v);
      mpz_mod(got.v, got.v, md.p.v);
      ASSERT_EQ(mpz_cmp(got.v, want.v), 0) << "lane " << l;
    }
  }
}

TEST_P(Kernel, ConversionsInAndOutOfTheFormReduceFully) {
  for (const Mod& md : moduli()) {
    SCOPED_TRACE(md.name);
    const Modulus& m = *md.m;
    const std::vector<Z> vals = edgeValues(md);
    std::vector<std::uint64_t> scratch(ScratchWords(m.Limbs()));
    for (std::size_t first = 0; first < vals.size(); first += kLanes) {
      std::vector<Z> xs(vals.begin() + static_cast<long>(first),
                        vals.begin() + static_cast<long>(std::min(vals.size(), first + kLanes)));
      // Converts in and out in place. Unlike a product, the result is compared without reducing it
      // first: p must come back as 0 and 2p - 1 as p - 1.
      auto v = lanes(m, xs);
      k().toMont(v.data(), v.data(), m.View(), scratch.data());
      k().fromMont(v.data(), v.data(), m.View(), scratch.data());
      for (std::size_t l = 0; l < xs.size(); ++l) {
        Z want;
        mpz_mod(want.v, xs[l].v, md.p.v);
        Z got = lane(m, v, static_cast<int>(l));
        ASSERT_EQ(mpz_cmp(got.v, want.v), 0) << "value " << first + l;
      }
    }
  }
}

TEST_P(Kernel, OneLaneNeverChangesAnother) {
  const Mod& md = moduli().front();
  const Modulus& m = *md.m;
  std::vector<std::uint64_t> scratch(ScratchWords(m.Limbs()));
  std::vector<Z> as, bs;
  for (int l = 0; l < kLanes; ++l) {
    as.push_back(below(md.p));
    bs.push_back(below(md.p));
  }
  auto a = lanes(m, as), b = lanes(m, bs);
  std::vector<std::uint64_t> r0(m.ValueWords()), r1(m.ValueWords());
  // The baseline: each later call changes both operands in one lane, and the other seven lanes
  // must still give these words.
  k().mul(r0.data(), a.data(), b.data(), m.View(), scratch.data());
  for (int changed = 0; changed < kLanes; ++changed) {
    auto a2 = a, b2 = b;
    Z top = md.p;
    mpz_sub_ui(top.v, top.v, 1);
    m.Put(a2.data(), changed, top.v);
    m.Put(b2.data(), changed, top.v);
    k().mul(r1.data(), a2.data(), b2.data(), m.View(), scratch.data());
    for (int l = 0; l < kLanes; ++l) {
      if (l == changed) continue;
      for (int i = 0; i < m.Limbs(); ++i) {
        // Compares raw limbs rather than residues, so even a switch between x and x + p would
        // fail. Limb i of lane l is word i * 8 + l; limb 2 of lane 3, for example, is word 19.
        ASSERT_EQ(r0[i * kLanes + l], r1[i * kLanes + l]) << "lane " << l << " after changing lane " << changed;
      }
    }
  }
}

// Exponents reaching every edge: 0, 1, 2^256 - 1, one of every bit length
// 1 to 256.
std::vector<Z> exponents256() {
  std::vector<Z> out;
  out.emplace_back(0);
  out.emplace_back(1);
  Z max;
  mpz_setbit(max.v, 256);
  mpz_sub_ui(max.v, max.v, 1);
  out.push_back(max);
  for (int bits = 1; bits <= 256; ++bits) {
    Z e;
    mpz_urandomb(e.v, rng(), static_cast<mp_bitcnt_t>(bits));
    // Forces the exact length, since a random draw may have leading zeros; for bits = 1 the
    // exponent is 1. With the three above, the list holds 259 exponents: 32 full groups of eight
    // and a last one of three.
    mpz_setbit(e.v, static_cast<mp_bitcnt_t>(bits - 1));
    out.push_back(e);
  }
  return out;
}

// Starts with the fixed bases 0, 1 and p - 1, so a count below 3 still returns three.
std::vector<Z> basesFor(const Mod& md, std::size_t count) {
  std::vector<Z> b;
  b.emplace_back(0);
  b.emplace_back(1);
  Z top = md.p;
  mpz_sub_ui(top.v, top.v, 1);
  b.push_back(top);
  while (b.size() < count) b.push_back(below(md.p));
  return b;
}

// Runs exp over the cases in groups of `live` lanes and checks each lane.
template <class Exp>
void checkGroups(const Mod& md, const std::vector<Z>& bases, const std::vector<Z>& exps, std::size_t live, Exp exp) {
  for (std::size_t first = 0; first < exps.size(); first += live) {
    const std::size_t count = std::min(live, exps.size() - first);
    // Sized up front because zs keeps pointers into it, which growing the vector would invalidate.
    std::vector<Z> out(count);
    std::vector<mpz_ptr> zs;
    std::vector<mpz_srcptr> bs, es;
    for (std::size_t l = 0; l < count; ++l) {
      zs.push_back(out[l].v);
      // Bases repeat in a cycle, so with 11 bases and eight lanes a lane gets a different base
      // from one call to the next. Where both lists start with 0, the first case is 0^0, and
      // mpz_powm gives 1 for it.
      bs.push_back(bases[(first + l) % bases.size()].v);
      es.push_back(exps[first + l].v);
    }
    exp(zs.data(), bs.data(), es.data(), static_cast<int>(count));
    for (std::size_t l = 0; l < count; ++l) {
      Z want;
      mpz_powm(want.v, bs[l], es[l], md.p.v);
      ASSERT_EQ(mpz_cmp(out[l].v, want.v), 0) << "case " << first + l << " of " << live << " live lanes";
    }
  }
}

TEST_P(Kernel, VariableBaseMatchesPowm) {
  const std::vector<Z> exps = exponents256();
  for (const Mod& md : moduli()) {
    SCOPED_TRACE(md.name);
    const std::vector<Z> bases = basesFor(md, 11);
    auto exp256 = [&](mpz_ptr const* z, mpz_srcptr const* b, mpz_srcptr const* e, int n) {
      // 256 is the exponent length in bits, enough for every value of exponents256().
      md.m->ExpVar(k(), z, b, e, n, 256);
    };
    checkGroups(md, bases, exps, kLanes, exp256);
    // 1 to 7 live lanes, padded.
    std::vector<Z> few(exps.end() - 8, exps.end());
    // These are the lengths 249 to 256. With three live lanes, for example, they run as calls of
    // 3, 3 and 2.
    for (std::size_t live = 1; live < kLanes; ++live) checkGroups(md, bases, few, live, exp256);
    // Full-size exponents (below p), with as many windows as p has bits.
    std::vector<Z> full;
    Z top = md.p;
    mpz_sub_ui(top.v, top.v, 1);
    full.push_back(top);
    for (int i = 0; i < 7; ++i) full.push_back(below(md.p));
    // Exact for base 2, so the windows reach the top bit of p - 1.
    const int bits = static_cast<int>(mpz_sizeinbase(md.p.v, 2));
    checkGroups(md, bases, full, kLanes, [&](mpz_ptr const* z, mpz_srcptr const* b, mpz_srcptr const* e, int n) {
      md.m->ExpVar(k(), z, b, e, n, bits);
    });
  }
}

// A width-w table of base's powers in the 52-bit layout, by GMP alone:
// entry d of row j = base^(d 2^(w j)) R mod p.
std::vector<std::uint64_t> table52(const Mod& md, const Z& base, int w, int rows) {
  const Modulus& m = *md.m;
  const auto n = static_cast<std::size_t>(m.Limbs());
  // Each of the rows holds 2^w entries of n limbs, stored one after another.
  std::vector<std::uint64_t> t((static_cast<std::size_t>(rows) << w) * n);
  Z r, rowBase = base, x;
  mpz_setbit(r.v, static_cast<mp_bitcnt_t>(kLimbBits) * n);
  for (int j = 0; j < rows; ++j) {
    // Each row starts from power 0, so its entry for d = 0 is 1 in Montgomery form, R mod p.
    mpz_set_ui(x.v, 1);
    for (std::size_t d = 0; d < (std::size_t{1} << w); ++d) {
      Z mont;
      mpz_mul(mont.v, x.v, r.v);
      mpz_mod(mont.v, mont.v, md.p.v);
      // Entry d of row j has index j 2^w + d. For w = 4, row 2 and d = 3 give entry 35, which
      // holds base^(3 * 256) R mod p.
      m.PutLimbs(t.data() + ((static_cast<std::size_t>(j) << w) + d) * n, mont.v);
      mpz_mul(x.v, x.v, rowBase.v);
      mpz_mod(x.v, x.v, md.p.v);
    }
    // w squarings raise rowBase to the power 2^w, ready for the next row: for w = 4, base, then
    // base^16, then base^256.
    for (int s = 0; s < w; ++s) {
      mpz_mul(rowBase.v, rowBase.v, rowBase.v);
      mpz_mod(rowBase.v, rowBase.v, md.p.v);
    }
  }
  return t;
}

TEST_P(Kernel, FixedBaseMatchesPowm) {
  const std::vector<Z> exps = exponents256();
  for (const Mod& md : moduli()) {
    SCOPED_TRACE(md.name);
    Z base = below(md.p);
    for (int w : {4, 6}) {
      SCOPED_TRACE(w);
      // Rounds up so that the rows cover all 256 bits: 64 rows for w = 4, and 43 for w = 6, since
      // 42 would cover only 252.
      const int rows = (256 + w - 1) / w;
      const std::vector<std::uint64_t> t = table52(md, base, w, rows);
      // The base argument goes unused because the table already carries it; checkGroups still
      // needs it for mpz_powm.
      auto exp = [&](mpz_ptr const* z, mpz_srcptr const*, mpz_srcptr const* e, int n) {
        md.m->ExpFixed(k(), t.data(), w, rows, z, e, n);
      };
      const std::vector<Z> bases{base};
      checkGroups(md, bases, exps, kLanes, exp);
      std::vector<Z> few(exps.end() - 8, exps.end());
      for (std::size_t live = 1; live < kLanes; ++live) checkGroups(md, bases, few, live, exp);
    }
  }
}

TEST_P(Kernel, TablesConvertFromThe64BitForm) {
  for (const Mod& md : moduli()) {
    SCOPED_TRACE(md.name);
    const Modulus& m = *md.m;
    // Counts GMP limbs, taken here as 64-bit words: 32 for the 2048-bit prime, 47 for the 3001-bit
    // number and 64 for the 4096-bit prime.
    const std::size_t n64 = mpz_size(md.p.v);
    const auto n = static_cast<std::size_t>(m.Limbs());
    // 13 values (one group of 8 and a padded one) in the form x 2^(64 n64).
    std::vector<Z> xs = basesFor(md, 13);
    // The zero fill matters: mpz_export writes only the words a value needs, and none for 0, so
    // the upper words must already be zero.
    std::vector<std::uint64_t> from(xs.size() * n64, 0), to(xs.size() * n);
    Z r64, r52, y;
    mpz_setbit(r64.v, 64 * n64);
    mpz_setbit(r52.v, kLimbBits * n);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      mpz_mul(y.v, xs[i].v, r64.v);
      mpz_mod(y.v, y.v, md.p.v);
      // Least significant word first, in the machine's own byte order.
      mpz_export(from.data() + i * n64, nullptr, -1, sizeof(std::uint64_t), 0, 0, y.v);
    }
    m.From64(k(), from.data(), xs.size(), to.data());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      mpz_mul(y.v, xs[i].v, r52.v);
      mpz_mod(y.v, y.v, md.p.v);
      std::vector<std::uint64_t> want(n);
      m.PutLimbs(want.data(), y.v);
      // The limbs must match exactly, so each converted entry has to be the reduced x R mod p and
      // not that value plus p.
      ASSERT_TRUE(std::equal(want.begin(), want.end(), to.begin() + static_cast<long>(i * n))) << "value " << i;
    }
  }
}

// The selection is shared state, so it is saved and put back at the end. The checks are EXPECT
// rather than ASSERT, so a failure does not skip the restore.
TEST(Selection, DefaultFollowsTheProcessorAndTheForcingKey) {
  EXPECT_EQ(Default(true), Arithmetic::kScalar);
  EXPECT_EQ(Default(false), IfmaAvailable() ? Arithmetic::kIfma : Arithmetic::kScalar);
  const Arithmetic before = SelectedArithmetic();
  Select(Arithmetic::kIfma);
  // Asking for IFMA on a processor without it selects the scalar arithmetic, not the emulation.
  EXPECT_EQ(SelectedArithmetic(), IfmaAvailable() ? Arithmetic::kIfma : Arithmetic::kScalar);
  Select(Arithmetic::kEmulated);
  // Compares addresses, so PortableKernels() must return the same object on every call.
  EXPECT_EQ(Selected(), &PortableKernels());
  Select(Arithmetic::kScalar);
  // Scalar arithmetic has no lane kernels, which a null pointer reports.
  EXPECT_EQ(Selected(), nullptr);
  Select(before);
}

}  // namespace
}  // namespace corvane::mbmont
