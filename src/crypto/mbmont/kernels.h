// The eight-lane Montgomery kernels, written once over a lane-vector type.
//
// A "lane value" holds eight independent integers of L limbs of 52 bits:
// limb i of lane k is word [i * 8 + k], so that one vector holds limb i of
// every lane and each lane's product is computed by its own vector lane.
// Montgomery form is x * R mod p with R = 2^(52 * L), and L is chosen so
// that 4p < R: products are then kept in [0, 2p) (no subtraction inside the
// loops) and only the conversion out of the form reduces to [0, p).
//
// The lane type L supplies the handful of lane operations below and nothing
// else; it is the only part that differs between the AVX-512 IFMA build and
// the portable emulation. Everything here is branch-free in the values:
// the loops run over limbs, windows and table entries only, and digits
// choose table entries by mask, never by address.
//
// This header includes nothing from the standard library on purpose: it is
// compiled into a file built with AVX-512 enabled, where any inline library
// function instantiated there could be picked by the linker for the rest of
// the program.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace corvane::mbmont {

inline constexpr int kLanes = 8;
inline constexpr int kLimbBits = 52;
inline constexpr uint64_t kLimbMask = (uint64_t{1} << kLimbBits) - 1;
// Largest modulus: 200 limbs, 10,398 bits.
inline constexpr int kMaxLimbs = 200;
// Window of the variable-base exponentiation.
inline constexpr int kVarWindow = 4;

// The modulus as the kernels read it (owned by mbmont::Modulus).
struct ModulusView {
  const uint64_t* p;     // L limbs
  const uint64_t* one;   // R mod p, lane value (the same in every lane)
  const uint64_t* rr;    // R^2 mod p, lane value
  const uint64_t* unit;  // 1, lane value
  uint64_t k0;           // -p^-1 mod 2^52
  int limbs;             // L
};

// Words of scratch each kernel needs for a modulus of L limbs.
constexpr size_t ScratchWords(int limbs) {
  const size_t v = static_cast<size_t>(limbs) * kLanes;
  return (2 * static_cast<size_t>(limbs) + 1) * kLanes  // the product's accumulator
         + (size_t{1} << kVarWindow) * v                // the variable base's table
         + 2 * v;                                       // accumulator and selected entry
}

// One set of kernels (one lane type). All values are lane values unless
// said otherwise; `scratch` has ScratchWords(L) words and holds secrets
// afterwards (the caller wipes it).
struct Kernels {
  const char* name;
  // r = a * b / R mod p in [0, 2p), for a, b in [0, 2p). r may alias a or b.
  void (*mul)(uint64_t* r, const uint64_t* a, const uint64_t* b, const ModulusView& m, uint64_t* scratch);
  // r = a * R mod p in [0, 2p), for a in [0, 2p).
  void (*toMont)(uint64_t* r, const uint64_t* a, const ModulusView& m, uint64_t* scratch);
  // r = a / R mod p in [0, p), for a in [0, 2p).
  void (*fromMont)(uint64_t* r, const uint64_t* a, const ModulusView& m, uint64_t* scratch);
  // r = base^e mod p in [0, p) for a base in [0, p) (not in Montgomery
  // form). e's 4-bit digits, most significant first: `windows` groups of 8
  // words, digit of lane k at [w * 8 + k].
  void (*expVar)(uint64_t* r, const uint64_t* base, const uint64_t* digits, int windows, const ModulusView& m,
                 uint64_t* scratch);
  // r = the product of one entry per row of a fixed-base table, mod p, in
  // [0, p). The table is shared by the lanes: entry d of row j is L limbs
  // at table + ((j << width) + d) * L, in Montgomery form, below p. The
  // digit of row j for lane k is digits[j * 8 + k].
  void (*expFixed)(uint64_t* r, const uint64_t* table, int width, int rows, const uint64_t* digits,
                   const ModulusView& m, uint64_t* scratch);
};

namespace generic {

// The lane operations a lane type L provides, each one instruction on
// AVX-512 IFMA:
//   V Zero(); V Set1(uint64_t); V Load(const uint64_t*); void Store(uint64_t*, V);
//   V Add(V, V); V Sub(V, V); V And(V, V); V Or(V, V); V Xor(V, V);
//   V ShrLimb(V)  (logical shift right by 52); V ShrSign(V) (by 63);
//   V MaddLo(V a, V b, V c)  a + low 52 bits of b[51:0] * c[51:0];
//   V MaddHi(V a, V b, V c)  a + high 52 bits of the 104-bit b[51:0] * c[51:0].
template <class L>
struct Ops {
  using V = typename L::V;

  // All ones in the lanes where a == b, zero elsewhere, without a compare.
  static V EqMask(V a, V b) {
    const V x = L::Xor(a, b);
    const V nonzero = L::ShrSign(L::Or(x, L::Sub(L::Zero(), x)));  // 1 where x != 0
    return L::Sub(nonzero, L::Set1(1));
  }

  static void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b, const ModulusView& m, uint64_t* scratch) {
    const int n = m.limbs;
    uint64_t* t = scratch;  // 2n + 1 accumulators, unnormalised 64-bit lanes
    for (int j = 0; j <= 2 * n; ++j) L::Store(t + j * kLanes, L::Zero());
    const V k0 = L::Set1(m.k0);
    for (int i = 0; i < n; ++i) {
      const V bi = L::Load(b + i * kLanes);
      uint64_t* ti = t + i * kLanes;
      // The low limb first: it gives this step's reduction digit q.
      V t0 = L::MaddLo(L::Load(ti), L::Load(a), bi);
      const V q = L::MaddLo(L::Zero(), t0, k0);
      t0 = L::MaddLo(t0, L::Set1(m.p[0]), q);
      // t0 is now 0 mod 2^52; its carry goes one limb up with the high halves.
      V carry = L::ShrLimb(t0);
      // Limb j + 1 of the accumulator takes the high halves of a_j b_i and
      // p_j q and the low halves of a_(j+1) b_i and p_(j+1) q; a_(j+1) and
      // p_(j+1) are carried to the next step rather than loaded again.
      V aj = L::Load(a);
      V pj = L::Set1(m.p[0]);
      for (int j = 0; j < n; ++j) {
        uint64_t* up = ti + (j + 1) * kLanes;
        V u = L::MaddHi(L::Load(up), aj, bi);
        u = L::MaddHi(u, pj, q);
        if (j + 1 < n) {
          aj = L::Load(a + (j + 1) * kLanes);
          pj = L::Set1(m.p[j + 1]);
          u = L::MaddLo(u, aj, bi);
          u = L::MaddLo(u, pj, q);
        }
        if (j == 0) u = L::Add(u, carry);
        L::Store(up, u);
      }
    }
    // The result is t[n .. 2n), below 2p < R: normalise its limbs.
    V c = L::Zero();
    for (int j = 0; j < n; ++j) {
      const V x = L::Add(L::Load(t + (n + j) * kLanes), c);
      L::Store(r + j * kLanes, L::And(x, L::Set1(kLimbMask)));
      c = L::ShrLimb(x);
    }
  }

  // r = a mod p for a in [0, 2p), by one masked subtraction.
  static void Reduce(uint64_t* r, const uint64_t* a, const ModulusView& m, uint64_t* scratch) {
    const int n = m.limbs;
    const V mask = L::Set1(kLimbMask);
    V borrow = L::Zero();
    for (int j = 0; j < n; ++j) {
      const V d = L::Sub(L::Sub(L::Load(a + j * kLanes), L::Set1(m.p[j])), borrow);
      borrow = L::ShrSign(d);
      L::Store(scratch + j * kLanes, L::And(d, mask));
    }
    // borrow is 1 where a < p: keep a there, a - p elsewhere.
    const V keepA = L::Sub(L::Zero(), borrow);
    const V keepD = L::Xor(keepA, L::Sub(L::Zero(), L::Set1(1)));
    for (int j = 0; j < n; ++j) {
      const V x = L::Or(L::And(L::Load(a + j * kLanes), keepA), L::And(L::Load(scratch + j * kLanes), keepD));
      L::Store(r + j * kLanes, x);
    }
  }

  static void ToMont(uint64_t* r, const uint64_t* a, const ModulusView& m, uint64_t* scratch) {
    Mul(r, a, m.rr, m, scratch);
  }

  static void FromMont(uint64_t* r, const uint64_t* a, const ModulusView& m, uint64_t* scratch) {
    // a * 1 / R is at most p (p only for a = 0 mod p): one subtraction.
    Mul(r, a, m.unit, m, scratch);
    Reduce(r, r, m, scratch);
  }

  static void Copy(uint64_t* r, const uint64_t* a, int n) {
    for (int j = 0; j < n; ++j) L::Store(r + j * kLanes, L::Load(a + j * kLanes));
  }

  // sel = entry digit[k] of a per-lane table of `count` lane values.
  static void SelectLanes(uint64_t* sel, const uint64_t* table, int count, const uint64_t* digit, int n) {
    const V dv = L::Load(digit);
    for (int j = 0; j < n; ++j) L::Store(sel + j * kLanes, L::Zero());
    for (int d = 0; d < count; ++d) {
      const V mask = EqMask(dv, L::Set1(static_cast<uint64_t>(d)));
      const uint64_t* e = table + static_cast<size_t>(d) * n * kLanes;
      for (int j = 0; j < n; ++j) {
        L::Store(sel + j * kLanes, L::Or(L::Load(sel + j * kLanes), L::And(L::Load(e + j * kLanes), mask)));
      }
    }
  }

  // sel = entry digit[k] of a table shared by the lanes (plain limbs).
  static void SelectShared(uint64_t* sel, const uint64_t* row, int count, const uint64_t* digit, int n) {
    const V dv = L::Load(digit);
    for (int j = 0; j < n; ++j) L::Store(sel + j * kLanes, L::Zero());
    for (int d = 0; d < count; ++d) {
      const V mask = EqMask(dv, L::Set1(static_cast<uint64_t>(d)));
      const uint64_t* e = row + static_cast<size_t>(d) * n;
      for (int j = 0; j < n; ++j) {
        L::Store(sel + j * kLanes, L::Or(L::Load(sel + j * kLanes), L::And(L::Set1(e[j]), mask)));
      }
    }
  }

  static void ExpVar(uint64_t* r, const uint64_t* base, const uint64_t* digits, int windows, const ModulusView& m,
                     uint64_t* scratch) {
    const int n = m.limbs;
    const size_t v = static_cast<size_t>(n) * kLanes;
    const int count = 1 << kVarWindow;
    uint64_t* prod = scratch;
    uint64_t* table = prod + (2 * static_cast<size_t>(n) + 1) * kLanes;
    uint64_t* acc = table + count * v;
    uint64_t* sel = acc + v;
    // table[d] = base^d in Montgomery form.
    Copy(table, m.one, n);
    ToMont(table + v, base, m, prod);
    for (int d = 2; d < count; ++d) Mul(table + d * v, table + (d - 1) * v, table + v, m, prod);
    if (windows <= 0) {
      Copy(acc, m.one, n);
    } else {
      SelectLanes(acc, table, count, digits, n);
    }
    for (int w = 1; w < windows; ++w) {
      for (int s = 0; s < kVarWindow; ++s) Mul(acc, acc, acc, m, prod);
      SelectLanes(sel, table, count, digits + w * kLanes, n);
      Mul(acc, acc, sel, m, prod);
    }
    FromMont(r, acc, m, prod);
  }

  static void ExpFixed(uint64_t* r, const uint64_t* table, int width, int rows, const uint64_t* digits,
                       const ModulusView& m, uint64_t* scratch) {
    const int n = m.limbs;
    const size_t v = static_cast<size_t>(n) * kLanes;
    const int count = 1 << width;
    uint64_t* prod = scratch;
    uint64_t* acc = prod + (2 * static_cast<size_t>(n) + 1) * kLanes + (size_t{1} << kVarWindow) * v;
    uint64_t* sel = acc + v;
    const size_t rowWords = static_cast<size_t>(count) * n;
    if (rows <= 0) {
      Copy(acc, m.one, n);
    } else {
      SelectShared(acc, table, count, digits, n);
    }
    for (int j = 1; j < rows; ++j) {
      SelectShared(sel, table + j * rowWords, count, digits + j * kLanes, n);
      Mul(acc, acc, sel, m, prod);
    }
    FromMont(r, acc, m, prod);
  }

  static constexpr Kernels Make(const char* name) {
    return Kernels{name, Mul, ToMont, FromMont, ExpVar, ExpFixed};
  }
};

}  // namespace generic

// The two instantiations. IfmaKernels may be called only where the CPU and
// the operating system support AVX-512 F and IFMA (IfmaAvailable()).
const Kernels& PortableKernels();
const Kernels& IfmaKernels();

}  // namespace corvane::mbmont
