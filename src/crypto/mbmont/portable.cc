// The kernels on a plain C++ emulation of the AVX-512 IFMA lane operations:
// the same algorithm, step for step, as the vector build, so that it can be
// tested (and used) on any x86-64 processor.
#include "crypto/mbmont/kernels.h"

namespace corvane::mbmont {

namespace {

// GCC's 128-bit integer (not ISO C++, hence the extension marker).
__extension__ typedef unsigned __int128 u128;

struct PortableLanes {
  struct V {
    uint64_t w[kLanes];
  };
  template <class F>
  static V each(F f) {
    V r;
    for (int k = 0; k < kLanes; ++k) r.w[k] = f(k);
    return r;
  }
  static V Zero() { return each([](int) { return uint64_t{0}; }); }
  static V Set1(uint64_t x) { return each([x](int) { return x; }); }
  static V Load(const uint64_t* p) { return each([p](int k) { return p[k]; }); }
  static void Store(uint64_t* p, V a) {
    for (int k = 0; k < kLanes; ++k) p[k] = a.w[k];
  }
  static V Add(V a, V b) { return each([&](int k) { return a.w[k] + b.w[k]; }); }
  static V Sub(V a, V b) { return each([&](int k) { return a.w[k] - b.w[k]; }); }
  static V And(V a, V b) { return each([&](int k) { return a.w[k] & b.w[k]; }); }
  static V Or(V a, V b) { return each([&](int k) { return a.w[k] | b.w[k]; }); }
  static V Xor(V a, V b) { return each([&](int k) { return a.w[k] ^ b.w[k]; }); }
  static V ShrLimb(V a) { return each([&](int k) { return a.w[k] >> 52; }); }
  static V ShrSign(V a) { return each([&](int k) { return a.w[k] >> 63; }); }
  // vpmadd52luq / vpmadd52huq: only the low 52 bits of b and c take part.
  static u128 product(uint64_t b, uint64_t c) {
    return static_cast<u128>(b & kLimbMask) * (c & kLimbMask);
  }
  static V MaddLo(V a, V b, V c) {
    return each([&](int k) { return a.w[k] + (static_cast<uint64_t>(product(b.w[k], c.w[k])) & kLimbMask); });
  }
  static V MaddHi(V a, V b, V c) {
    return each([&](int k) { return a.w[k] + static_cast<uint64_t>(product(b.w[k], c.w[k]) >> 52); });
  }
};

constexpr Kernels kPortable = generic::Ops<PortableLanes>::Make("portable emulation of 8-lane IFMA");

}  // namespace

const Kernels& PortableKernels() { return kPortable; }

}  // namespace corvane::mbmont
