// The kernels on AVX-512 IFMA. This file alone is compiled with
// -mavx512f -mavx512ifma; it includes nothing but the intrinsics and the
// kernels (see kernels.h), and is called only after IfmaAvailable().
#include <immintrin.h>

#include "crypto/mbmont/kernels.h"

namespace corvane::mbmont {

namespace {

struct IfmaLanes {
  using V = __m512i;
  static V Zero() { return _mm512_setzero_si512(); }
  static V Set1(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  static V Load(const uint64_t* p) { return _mm512_loadu_si512(p); }
  static void Store(uint64_t* p, V a) { _mm512_storeu_si512(p, a); }
  static V Add(V a, V b) { return _mm512_add_epi64(a, b); }
  static V Sub(V a, V b) { return _mm512_sub_epi64(a, b); }
  static V And(V a, V b) { return _mm512_and_si512(a, b); }
  static V Or(V a, V b) { return _mm512_or_si512(a, b); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  // vpsrlq, written as a vector shift: GCC 12's _mm512_srli_epi64 trips its
  // own maybe-uninitialized warning.
  static V ShrLimb(V a) { return reinterpret_cast<V>(reinterpret_cast<__v8du>(a) >> 52); }
  static V ShrSign(V a) { return reinterpret_cast<V>(reinterpret_cast<__v8du>(a) >> 63); }
  static V MaddLo(V a, V b, V c) { return _mm512_madd52lo_epu64(a, b, c); }
  static V MaddHi(V a, V b, V c) { return _mm512_madd52hi_epu64(a, b, c); }
};

constexpr Kernels kIfma = generic::Ops<IfmaLanes>::Make("AVX-512 IFMA, 8 lanes");

}  // namespace

const Kernels& IfmaKernels() { return kIfma; }

}  // namespace corvane::mbmont
