/*
 * Chooses the kernel set the process runs on and moves numbers between GMP integers and the 52-bit
 * lane layout those kernels take. Constructing a Modulus computes the constants the kernels read
 * through view_, plus the factor From64 multiplies by. ExpVar and ExpFixed then share one pattern:
 * lay out operands and digits in the thread's scratch buffer, run a kernel over eight lanes, take
 * the live lanes back into GMP integers, and wipe the buffer. The selection is a separate atomic
 * that Modulus does not consult; its caller passes the kernels in.
 */
#include "crypto/mbmont/mbmont.h"

#include <cpuid.h>
#include <string.h>

#include <algorithm>
#include <atomic>

namespace corvane::mbmont {

namespace {

bool detectIfma() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool osxsave = (c & (1u << 27)) != 0;
  // xgetbv raises an invalid-opcode fault while OSXSAVE is clear, so this test must stay ahead of
  // it.
  if (!osxsave) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool avx512f = (b & (1u << 16)) != 0;
  const bool ifma = (b & (1u << 21)) != 0;
  if (!avx512f || !ifma) return false;
  // XCR0: SSE (1), AVX (2), opmask (5), the upper halves of zmm0-15 (6) and
  // zmm16-31 (7) must all be saved by the operating system.
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  constexpr unsigned need = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
  return (lo & need) == need;
}

// Until Select is called, Selected() returns null and callers take the scalar path.
std::atomic<Arithmetic> selected{Arithmetic::kScalar};

// Scratch of the exponentiations, one per thread, wiped after each call.
std::vector<std::uint64_t>& scratch(std::size_t words) {
  // The buffer grows but never shrinks. Growing can move it, so take pointers into it after this
  // call, not before.
  thread_local std::vector<std::uint64_t> s;
  if (s.size() < words) s.resize(words);
  return s;
}

// Ties an mpz_t to a scope. Copying is deleted because two objects sharing one limb pointer would
// both clear it.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

// The 52-bit limb i of x (x's limbs d, size of them).
std::uint64_t limb52(const mp_limb_t* d, std::size_t size, int i) {
  const int bit = i * kLimbBits;
  const auto w = static_cast<std::size_t>(bit / 64);
  const int off = bit % 64;
  std::uint64_t x = w < size ? d[w] >> off : 0;
  // Limb 1 starts at bit 52: 12 bits come from word 0 and 40 from word 1, shifted up by 12. At off
  // <= 12 one word holds the whole limb, and the test also keeps off = 0 from becoming an
  // undefined shift by 64.
  if (off > 64 - kLimbBits && w + 1 < size) x |= d[w + 1] << (64 - off);
  return x & kLimbMask;
}

// Bits [bit, bit + w) of the 64-bit words e[0 .. words), w <= 52.
std::uint64_t bitsOf(const std::uint64_t* e, std::size_t words, int bit, int w) {
  const auto i = static_cast<std::size_t>(bit / 64);
  const int off = bit % 64;
  std::uint64_t x = i < words ? e[i] >> off : 0;
  // For bit = 60 and w = 8, four bits come from each of two words. With off = 0 the condition
  // fails because w <= 52, so there is no shift by 64. Words past the end read as zero.
  if (off + w > 64 && i + 1 < words) x |= e[i + 1] << (64 - off);
  return x & ((std::uint64_t{1} << w) - 1);
}

}  // namespace

bool IfmaAvailable() {
  static const bool available = detectIfma();
  return available;
}

Arithmetic Default(bool forcePortable) {
  if (forcePortable || !IfmaAvailable()) return Arithmetic::kScalar;
  return Arithmetic::kIfma;
}

void Select(Arithmetic a) {
  if (a == Arithmetic::kIfma && !IfmaAvailable()) a = Arithmetic::kScalar;
  // Relaxed order is enough because no other data is published along with this value.
  selected.store(a, std::memory_order_relaxed);
}

Arithmetic SelectedArithmetic() { return selected.load(std::memory_order_relaxed); }

const Kernels* Selected() {
  switch (SelectedArithmetic()) {
    case Arithmetic::kScalar:
      return nullptr;
    case Arithmetic::kEmulated:
      return &PortableKernels();
    case Arithmetic::kIfma:
      return &IfmaKernels();
  }
  return nullptr;
}

std::string_view Describe(Arithmetic a) {
  switch (a) {
    case Arithmetic::kScalar:
      return "portable (OpenSSL Montgomery products, one exponentiation at a time)";
    case Arithmetic::kEmulated:
      return "8-lane Montgomery products on the portable emulation of AVX-512 IFMA";
    case Arithmetic::kIfma:
      return "AVX-512 IFMA (8 exponentiations per call, 52-bit limbs)";
  }
  return "unknown";
}

bool Modulus::Fits(mpz_srcptr p) {
  // An odd p is what gives k0 and the inverse of R' their existence. The constructor relies on
  // these conditions without testing them.
  return mpz_sgn(p) > 0 && mpz_odd_p(p) != 0 && mpz_cmp_ui(p, 1) > 0 &&
         mpz_sizeinbase(p, 2) <= static_cast<std::size_t>(kMaxBits);
}

Modulus::Modulus(mpz_srcptr p) {
  // 2048 bits give (2048 + 2 + 51) / 52 = 40 limbs, so R = 2^2080 against 4p < 2^2050.
  const int bits = static_cast<int>(mpz_sizeinbase(p, 2));
  // 4p < R = 2^(52 L): products stay below 2p without a subtraction.
  const int n = (bits + 2 + kLimbBits - 1) / kLimbBits;
  limbs64_ = mpz_size(p);
  // The size must be set before PutLimbs, which takes its limb count from p52_ and not from view_.
  p52_.resize(static_cast<std::size_t>(n));
  PutLimbs(p52_.data(), p);
  // k0 = -p^-1 mod 2^52 by Newton's iteration (p is its own inverse mod 8).
  std::uint64_t inv = p52_[0];
  // Each step doubles the correct low bits: 3, 6, 12, 24, 48, then past 52. Unsigned wraparound
  // supplies the reduction mod 2^64.
  for (int i = 0; i < 6; ++i) inv *= 2 - p52_[0] * inv;
  const std::uint64_t k0 = (0 - inv) & kLimbMask;

  // Set ahead of the lanes() calls below, since Put loops over view_.limbs.
  view_.limbs = n;
  Mpz r, t;
  auto lanes = [&](std::vector<std::uint64_t>& v, mpz_srcptr x) {
    v.assign(static_cast<std::size_t>(n) * kLanes, 0);
    for (int k = 0; k < kLanes; ++k) Put(v.data(), k, x);
  };
  // r keeps the unreduced R = 2^(52n), because the cube further down needs it again.
  mpz_set_ui(r.v, 1);
  mpz_mul_2exp(r.v, r.v, static_cast<mp_bitcnt_t>(kLimbBits) * n);
  mpz_mod(t.v, r.v, p);
  lanes(one_, t.v);
  mpz_mul(t.v, t.v, t.v);
  mpz_mod(t.v, t.v, p);
  lanes(rr_, t.v);
  mpz_set_ui(t.v, 1);
  lanes(unit_, t.v);
  // R^3 / R' mod p, R' = 2^(64 * limbs64): a product with it and one out of
  // the form take x R' to x R.
  Mpz rp, inv64;
  mpz_set_ui(rp.v, 1);
  mpz_mul_2exp(rp.v, rp.v, 64 * static_cast<mp_bitcnt_t>(limbs64_));
  mpz_invert(inv64.v, rp.v, p);
  mpz_pow_ui(t.v, r.v, 3);
  mpz_mul(t.v, t.v, inv64.v);
  mpz_mod(t.v, t.v, p);
  lanes(from64_, t.v);

  // These pointers refer to the object's own vectors, so they are taken once the vectors have
  // their final size; a copied Modulus would point into its source.
  view_.p = p52_.data();
  view_.one = one_.data();
  view_.rr = rr_.data();
  view_.unit = unit_.data();
  view_.k0 = k0;
}

// Writes one lane and leaves the other seven alone. The sign of x is ignored, and bits from 52 *
// limbs upwards are dropped.
void Modulus::Put(std::uint64_t* v, int lane, mpz_srcptr x) const {
  const std::size_t size = mpz_size(x);
  const mp_limb_t* d = mpz_limbs_read(x);
  for (int i = 0; i < view_.limbs; ++i) v[i * kLanes + lane] = limb52(d, size, i);
}

void Modulus::PutLimbs(std::uint64_t* limbs, mpz_srcptr x) const {
  const std::size_t size = mpz_size(x);
  const mp_limb_t* d = mpz_limbs_read(x);
  for (int i = 0; i < static_cast<int>(p52_.size()); ++i) limbs[i] = limb52(d, size, i);
}

void Modulus::Take(mpz_ptr z, const std::uint64_t* v, int lane) const {
  const int n = view_.limbs;
  const auto words = static_cast<mp_size_t>((n * kLimbBits + 63) / 64);
  mp_limb_t* d = mpz_limbs_write(z, words);
  // mpz_limbs_write leaves the words' contents unspecified, and the loop below ORs into them.
  for (mp_size_t i = 0; i < words; ++i) d[i] = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t x = v[i * kLanes + lane];
    const int bit = i * kLimbBits;
    const int w = bit / 64, off = bit % 64;
    // ORing works because kernel results have limbs below 2^52, so neighbours do not overlap.
    d[w] |= x << off;
    if (off > 64 - kLimbBits && w + 1 < words) d[w + 1] |= x >> (64 - off);
  }
  // High zero words are not counted in a GMP size; a zero result ends with size 0.
  mp_size_t size = words;
  while (size > 0 && d[size - 1] == 0) --size;
  mpz_limbs_finish(z, size);
}

void Modulus::From64(const Kernels& k, const std::uint64_t* from, std::size_t count, std::uint64_t* to) const {
  const int n = view_.limbs;
  const std::size_t vw = ValueWords();
  std::vector<std::uint64_t> s(ScratchWords(n) + vw);
  std::uint64_t* v = s.data() + ScratchWords(n);
  for (std::size_t first = 0; first < count; first += kLanes) {
    // For count = 20 the blocks hold 8, 8 and 4 values.
    const std::size_t live = std::min<std::size_t>(kLanes, count - first);
    std::fill(v, v + vw, 0);
    for (std::size_t l = 0; l < live; ++l) {
      // Input and output strides differ: a 2048-bit p has 32 words per value here but 40 limbs in
      // `to`. So `to` needs count * n words and must not overlap `from`.
      const std::uint64_t* x = from + (first + l) * limbs64_;
      for (int i = 0; i < n; ++i) v[i * kLanes + l] = limb52(x, limbs64_, i);
    }
    // x R' -> x R^2 (lazy) -> x R below p.
    k.mul(v, v, from64_.data(), view_, s.data());
    k.fromMont(v, v, view_, s.data());
    for (std::size_t l = 0; l < live; ++l) {
      std::uint64_t* y = to + (first + l) * static_cast<std::size_t>(n);
      for (int i = 0; i < n; ++i) y[i] = v[i * kLanes + l];
    }
  }
}

void Modulus::ExpVar(const Kernels& k, mpz_ptr const* z, mpz_srcptr const* base, mpz_srcptr const* e, int count,
                     int bits) const {
  const int n = view_.limbs;
  const std::size_t vw = ValueWords();
  // bits = 10 gives 3 windows and one exponent word. With bits = 0 there are no windows and the
  // kernel returns 1.
  const int windows = (std::max(bits, 0) + kVarWindow - 1) / kVarWindow;
  const std::size_t expWords = static_cast<std::size_t>(windows * kVarWindow + 63) / 64;
  const std::size_t words = ScratchWords(n) + 2 * vw + static_cast<std::size_t>(windows) * kLanes +
                            expWords * kLanes;
  std::vector<std::uint64_t>& s = scratch(words);
  std::uint64_t* work = s.data();
  std::uint64_t* v = work + ScratchWords(n);
  std::uint64_t* r = v + vw;
  std::uint64_t* digits = r + vw;
  std::uint64_t* ex = digits + static_cast<std::size_t>(windows) * kLanes;
  std::fill(v, v + vw, 0);
  std::fill(ex, ex + expWords * kLanes, 0);
  for (int l = 0; l < count; ++l) {
    Put(v, l, base[l]);
    const std::size_t size = mpz_size(e[l]);
    const mp_limb_t* d = mpz_limbs_read(e[l]);
    // Shorter exponents keep the zeros filled in above; words beyond expWords are ignored.
    for (std::size_t i = 0; i < expWords && i < size; ++i) ex[i * kLanes + l] = d[i];
  }
  // Padding lanes: base 0, exponent 0 (their result, 1, is dropped).
  // Windows are 4 bits and never straddle a word; a lane's words are
  // strided by kLanes in ex.
  static_assert(64 % kVarWindow == 0);
  for (int w = 0; w < windows; ++w) {
    // The kernel wants the top digit first: with 3 windows, w = 0 reads from bit 8 and w = 2 from
    // bit 0.
    const int bit = (windows - 1 - w) * kVarWindow;
    const auto i = static_cast<std::size_t>(bit / 64);
    const int off = bit % 64;
    for (int l = 0; l < kLanes; ++l) {
      digits[w * kLanes + l] = (ex[i * kLanes + l] >> off) & ((std::uint64_t{1} << kVarWindow) - 1);
    }
  }
  k.expVar(r, v, digits, windows, view_, work);
  // The inputs were copied into the buffer before any result is written, so z[l] may be the same
  // integer as base[l] or e[l].
  for (int l = 0; l < count; ++l) Take(z[l], r, l);
  // The buffer outlives the call and holds exponent digits and powers of the base; explicit_bzero
  // is a wipe the optimiser may not drop.
  explicit_bzero(s.data(), words * sizeof(std::uint64_t));
}

// Needs no squarings: the digit of row j counts for 2^(width * j), so the kernel multiplies one
// table entry per row. Digits therefore run from the least significant row up, the reverse of
// ExpVar.
void Modulus::ExpFixed(const Kernels& k, const std::uint64_t* table, int width, int rows, mpz_ptr const* z,
                       mpz_srcptr const* e, int count) const {
  const int n = view_.limbs;
  const std::size_t vw = ValueWords();
  const std::size_t expWords = static_cast<std::size_t>(width * rows + 63) / 64;
  const std::size_t words =
      ScratchWords(n) + vw + static_cast<std::size_t>(rows) * kLanes + expWords;
  std::vector<std::uint64_t>& s = scratch(words);
  std::uint64_t* work = s.data();
  std::uint64_t* r = work + ScratchWords(n);
  std::uint64_t* digits = r + vw;
  std::uint64_t* ex = digits + static_cast<std::size_t>(rows) * kLanes;
  // Lanes from count upwards keep digit 0 in every row, and their results are not taken.
  std::fill(digits, digits + static_cast<std::size_t>(rows) * kLanes, 0);
  for (int l = 0; l < count; ++l) {
    const std::size_t size = mpz_size(e[l]);
    const mp_limb_t* d = mpz_limbs_read(e[l]);
    // ex holds one exponent at a time, so words past its end must be zeroed or the previous lane's
    // would remain.
    for (std::size_t i = 0; i < expWords; ++i) ex[i] = i < size ? d[i] : 0;
    // Rows can straddle words, unlike ExpVar's windows: at width 6, row 10 covers bits 60 to 65.
    for (int j = 0; j < rows; ++j) digits[j * kLanes + l] = bitsOf(ex, expWords, j * width, width);
  }
  k.expFixed(r, table, width, rows, digits, view_, work);
  for (int l = 0; l < count; ++l) Take(z[l], r, l);
  explicit_bzero(s.data(), words * sizeof(std::uint64_t));
}

}  // namespace corvane::mbmont
