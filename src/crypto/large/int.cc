#include "crypto/large/int.h"

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "primitives/log/log.h"

namespace corvane::large {

namespace {

// Big-endian bytes <-> limbs, eight bytes a step. mpz_import and
// mpz_export with one-byte words move a byte at a time, which made them a
// visible share of every hand-over of 4096-bit elements; the results are
// the same bytes and values.
static_assert(sizeof(mp_limb_t) == 8 && GMP_NAIL_BITS == 0, "64-bit limbs without nails");

std::uint64_t loadBE(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

void storeBE(std::uint8_t* p, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  std::memcpy(p, &w, 8);
}

// Writes |v| into exactly len bytes, len being its minimal byte length.
void exportBE(mpz_srcptr v, std::uint8_t* out, std::size_t len) {
  const std::size_t n = mpz_size(v);
  const mp_limb_t* d = mpz_limbs_read(v);
  std::size_t k = 0;
  for (; 8 * (k + 1) <= len; ++k) storeBE(out + len - 8 * (k + 1), d[k]);
  if (k < n) {
    // The top limb's remaining bytes, most significant first.
    std::uint64_t w = d[k];
    for (std::size_t b = len - 8 * k; b > 0; --b) {
      out[b - 1] = static_cast<std::uint8_t>(w);
      w >>= 8;
    }
  }
}

void importBE(mpz_ptr v, std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  const std::size_t n = (len + 7) / 8;
  mp_limb_t* d = mpz_limbs_write(v, static_cast<mp_size_t>(n));
  const std::uint8_t* p = bytes.data();
  std::size_t k = 0;
  for (; 8 * (k + 1) <= len; ++k) d[k] = loadBE(p + len - 8 * (k + 1));
  if (k < n) {
    std::uint64_t w = 0;
    for (std::size_t b = 0; b < len - 8 * k; ++b) w = (w << 8) | p[b];
    d[k] = w;
  }
  mpz_limbs_finish(v, static_cast<mp_size_t>(n));  // drops leading zero limbs
}

}  // namespace

namespace {

// A digit's value in any base up to 36, or 99 when it is not a digit.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Parses `text` strictly (see NewIntFromString) into `out`. mpz_set_str is
// lenient (it skips blanks anywhere), so the text is checked here first and
// only a clean digit string reaches GMP.
bool parse(std::string_view text, int base, mpz_ptr out) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (base == 0) {
    base = 10;
    if (text.size() >= 2 && text[0] == '0') {
      char p = text[1];
      if (p == 'x' || p == 'X') {
        base = 16;
        text.remove_prefix(2);
      } else if (p == 'o' || p == 'O') {
        base = 8;
        text.remove_prefix(2);
      } else if (p == 'b' || p == 'B') {
        base = 2;
        text.remove_prefix(2);
      } else {
        base = 8;
        text.remove_prefix(1);
      }
    }
  }
  if (base < 2 || base > 36 || text.empty()) return false;
  for (char c : text) {
    if (digitValue(c) >= base) return false;
  }
  std::string digits(text);
  if (mpz_set_str(out, digits.c_str(), base) != 0) return false;
  if (neg) mpz_neg(out, out);
  return true;
}

[[noreturn]] void divisionByZero() { log::Fatal("division by zero"); }

}  // namespace

Int::Int(Int&& o) noexcept {
  // Take the digits; the source becomes a zero that owns no storage.
  *v_ = *o.v_;
  mpz_init(o.v_);
}

Int& Int::operator=(const Int& o) {
  if (this != &o) mpz_set(v_, o.v_);
  return *this;
}

Int& Int::operator=(Int&& o) noexcept {
  if (this != &o) mpz_swap(v_, o.v_);
  return *this;
}

Int Int::NewInt(std::int64_t x) {
  Int z;
  z.SetInt64(x);
  return z;
}

Int Int::NewIntFromUInt(std::uint64_t x) {
  Int z;
  z.SetUint64(x);
  return z;
}

Int Int::NewIntFromBytes(std::span<const std::uint8_t> bytes) {
  Int z;
  z.SetBytes(bytes);
  return z;
}

std::optional<Int> Int::NewIntFromString(std::string_view text, int base) {
  Int z;
  if (!parse(text, base, z.v_)) return std::nullopt;
  return z;
}

void Int::Reserve(std::size_t bits) {
  // mpz_realloc2 keeps the value when it fits the new size, which it does
  // since the storage only grows here.
  if (static_cast<std::size_t>(v_->_mp_alloc) * GMP_LIMB_BITS < bits) mpz_realloc2(v_, bits);
}

Int& Int::Set(const Int& x) {
  mpz_set(v_, x.v_);
  return *this;
}

Int& Int::SetBigInt(mpz_srcptr x) {
  mpz_set(v_, x);
  return *this;
}

Int& Int::SetInt64(std::int64_t x) {
  static_assert(sizeof(long) == 8, "large::Int assumes a 64-bit long");
  mpz_set_si(v_, static_cast<long>(x));
  return *this;
}

Int& Int::SetUint64(std::uint64_t x) {
  mpz_set_ui(v_, static_cast<unsigned long>(x));
  return *this;
}

Int& Int::SetBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    mpz_set_ui(v_, 0);
  } else {
    importBE(v_, bytes);
  }
  return *this;
}

bool Int::SetString(std::string_view text, int base) {
  Int parsed;
  if (!parse(text, base, parsed.v_)) return false;
  mpz_set(v_, parsed.v_);
  return true;
}

std::int64_t Int::Int64() const {
  std::uint64_t low = Uint64();
  if (mpz_sgn(v_) < 0) low = 0 - low;
  return static_cast<std::int64_t>(low);
}

std::uint64_t Int::Uint64() const { return mpz_size(v_) == 0 ? 0 : mpz_getlimbn(v_, 0); }

Int& Int::Add(const Int& x, const Int& y) {
  mpz_add(v_, x.v_, y.v_);
  return *this;
}

Int& Int::Sub(const Int& x, const Int& y) {
  mpz_sub(v_, x.v_, y.v_);
  return *this;
}

Int& Int::Mul(const Int& x, const Int& y) {
  mpz_mul(v_, x.v_, y.v_);
  return *this;
}

Int& Int::Div(const Int& x, const Int& y) {
  if (mpz_sgn(y.v_) == 0) divisionByZero();
  // Euclidean: r = x mod |y| in [0, |y|), q = (x - r) / y exactly.
  mpz_t r;
  mpz_init(r);
  mpz_mod(r, x.v_, y.v_);
  mpz_sub(r, x.v_, r);
  mpz_divexact(v_, r, y.v_);
  mpz_clear(r);
  return *this;
}

Int& Int::Mod(const Int& x, const Int& y) {
  if (mpz_sgn(y.v_) == 0) divisionByZero();
  mpz_mod(v_, x.v_, y.v_);
  return *this;
}

Int* Int::ModInverse(const Int& g, const Int& n) {
  if (mpz_sgn(n.v_) == 0) return nullptr;
  // mpz_invert leaves its destination undefined when there is no inverse,
  // so it writes a per-thread scratch that is copied into z on success
  // (z keeps its own storage).
  thread_local Int scratch;
  if (mpz_invert(scratch.v_, g.v_, n.v_) == 0) return nullptr;
  mpz_set(v_, scratch.v_);
  return this;
}

Int* Int::Exp(const Int& x, const Int& y, const Int& m) {
  if (mpz_sgn(m.v_) == 0) {
    if (mpz_sgn(y.v_) < 0) return nullptr;
    if (!mpz_fits_ulong_p(y.v_)) log::Fatal("large.Int.Exp(): exponent too large");
    mpz_pow_ui(v_, x.v_, mpz_get_ui(y.v_));
    return this;
  }
  if (mpz_sgn(y.v_) < 0) {
    // GMP raises the inverse for a negative exponent but stops on a
    // missing inverse, so it is checked first.
    Int inv;
    if (inv.ModInverse(x, m) == nullptr) return nullptr;
    mpz_t e;
    mpz_init(e);
    mpz_neg(e, y.v_);
    mpz_powm(v_, inv.v_, e, m.v_);
    mpz_clear(e);
    if (mpz_sgn(v_) < 0) mpz_add(v_, v_, m.v_);
    return this;
  }
  mpz_powm(v_, x.v_, y.v_, m.v_);
  return this;
}

Int& Int::GCD(Int* x, Int* y, const Int& a, const Int& b) {
  if (x == nullptr && y == nullptr) {
    mpz_gcd(v_, a.v_, b.v_);
    return *this;
  }
  Int s, t;
  mpz_gcdext(v_, s.v_, t.v_, a.v_, b.v_);
  if (x != nullptr) *x = std::move(s);
  if (y != nullptr) *y = std::move(t);
  return *this;
}

bool Int::IsCoprime(const Int& x) const {
  Int g;
  mpz_gcd(g.v_, v_, x.v_);
  return mpz_cmp_ui(g.v_, 1) == 0;
}

bool Int::IsPrime() const {
  if (mpz_cmp_ui(v_, 2) < 0) return false;
  // Baillie-PSW together with 40 Miller-Rabin rounds with pseudo-random
  // bases. GMP (6.2 and later) runs Baillie-PSW and then reps - 24
  // Miller-Rabin rounds, so 40 rounds take reps = 64.
  static_assert(__GNU_MP_RELEASE >= 60200, "IsPrime needs the Baillie-PSW test of GMP 6.2");
  constexpr int kMillerRabinRounds = 40;
  return mpz_probab_prime_p(v_, kMillerRabinRounds + 24) != 0;
}

int Int::BitLen() const {
  return mpz_sgn(v_) == 0 ? 0 : static_cast<int>(mpz_sizeinbase(v_, 2));
}

int Int::Cmp(const Int& y) const {
  int c = mpz_cmp(v_, y.v_);
  return (c > 0) - (c < 0);
}

Int& Int::RightShift(const Int& x, std::uint64_t n) {
  // Floor division by 2^n: an arithmetic shift of the two's-complement form.
  mpz_fdiv_q_2exp(v_, x.v_, n);
  return *this;
}

Int& Int::LeftShift(const Int& x, std::uint64_t n) {
  mpz_mul_2exp(v_, x.v_, n);
  return *this;
}

Int& Int::Or(const Int& x, const Int& y) {
  mpz_ior(v_, x.v_, y.v_);
  return *this;
}

Int& Int::Xor(const Int& x, const Int& y) {
  mpz_xor(v_, x.v_, y.v_);
  return *this;
}

Int& Int::And(const Int& x, const Int& y) {
  mpz_and(v_, x.v_, y.v_);
  return *this;
}

std::vector<std::uint8_t> Int::Bytes() const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(ByteLen()));
  if (!out.empty()) exportBE(v_, out.data(), out.size());
  return out;
}

void Int::FillBytes(std::span<std::uint8_t> out) const {
  auto len = static_cast<std::size_t>(ByteLen());
  if (len > out.size()) {
    log::Fatalf("large.Int.LeftpadBytes(): Byte array too long! Expected: {}, Received: {}",
                out.size(), len);
  }
  std::size_t pad = out.size() - len;
  // An empty output may have no storage at all: memset with a null pointer
  // is undefined even for zero bytes.
  if (pad > 0) std::memset(out.data(), 0, pad);
  if (len > 0) exportBE(v_, out.data() + pad, len);
}

std::vector<std::uint8_t> Int::LeftpadBytes(std::uint64_t n) const {
  auto len = static_cast<std::uint64_t>(ByteLen());
  if (len > n) {
    log::Fatalf("large.Int.LeftpadBytes(): Byte array too long! Expected: {}, Received: {}", n,
                len);
  }
  std::vector<std::uint8_t> out(n);
  FillBytes(out);
  return out;
}

std::string Shorten(std::string text, int length) {
  if (length <= 0 || text.size() <= static_cast<std::size_t>(length)) return text;
  text.resize(static_cast<std::size_t>(length));
  text += "...";
  return text;
}

std::string Int::TextVerbose(int base, int length) const {
  if (base < 2 || base > 36) log::Fatalf("large.Int.Text(): invalid base {}", base);
  std::string text(mpz_sizeinbase(v_, base) + 2, '\0');
  mpz_get_str(text.data(), base, v_);  // lowercase digits for bases up to 36
  text.resize(std::strlen(text.c_str()));
  return Shorten(std::move(text), length);
}

std::string Int::TextVerbose(const Int* x, int base, int length) {
  return x == nullptr ? std::string("<nil>") : x->TextVerbose(base, length);
}

}  // namespace corvane::large
