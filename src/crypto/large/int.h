// large::Int: a signed arbitrary-precision integer over GMP.
//
// An Int is a GMP mpz_t held by value: BigInt() hands out the mpz itself, so
// GMP routines work on an Int's storage without copying. Ints are value
// types (copying deep-copies the digits, moving steals them). Operations that
// take the receiver z return z (by reference, or by pointer where the result
// may be "nothing", then nullptr) so that calls can be chained; arguments may
// alias the receiver.
//
// Setters reuse the receiver's existing limb storage when it is large
// enough; GMP grows it only when a value needs more words, and never shrinks
// it. Reserve() pre-sizes it.
//
// Thread safety: none inside; distinct Ints may be used from distinct
// threads at once, and one Int may be read from many threads while nobody
// writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmp.h>

namespace corvane::large {

static_assert(GMP_LIMB_BITS == 64, "large::Int assumes 64-bit GMP limbs");

class Int {
 public:
  // Zero.
  Int() noexcept { mpz_init(v_); }
  ~Int() { mpz_clear(v_); }
  Int(const Int& o) { mpz_init_set(v_, o.v_); }
  Int(Int&& o) noexcept;
  Int& operator=(const Int& o);
  Int& operator=(Int&& o) noexcept;

  // ---- construction ----
  static Int NewInt(std::int64_t x);
  static Int NewIntFromUInt(std::uint64_t x);
  // The bytes read as an unsigned big-endian number (empty gives 0).
  static Int NewIntFromBytes(std::span<const std::uint8_t> bytes);
  // The parsed number, or nothing when `text` is not a number in `base`.
  // Accepts an optional sign then digits of the base (2..36, letters in
  // either case); base 0 takes the base from a "0x", "0o", "0b" or "0"
  // prefix. Anything else (blanks, empty digits, stray characters) gives
  // nothing.
  static std::optional<Int> NewIntFromString(std::string_view text, int base);
  // An independent copy.
  Int DeepCopy() const { return *this; }

  // Pre-sizes the limb storage for values up to `bits` bits.
  void Reserve(std::size_t bits);

  // ---- setters ----
  Int& Set(const Int& x);
  Int& SetBigInt(mpz_srcptr x);
  Int& SetInt64(std::int64_t x);
  Int& SetUint64(std::uint64_t x);
  Int& SetBytes(std::span<const std::uint8_t> bytes);
  // z = parsed value and true; on a parse failure z is unchanged and false.
  bool SetString(std::string_view text, int base);

  // ---- views and conversions ----
  // The GMP integer viewing this Int's storage.
  mpz_ptr BigInt() { return v_; }
  mpz_srcptr BigInt() const { return v_; }
  // The lowest 64 bits of the magnitude (with the sign applied for Int64).
  std::int64_t Int64() const;
  std::uint64_t Uint64() const;
  bool IsInt64() const { return mpz_fits_slong_p(v_) != 0; }

  // ---- arithmetic ----
  Int& Add(const Int& x, const Int& y);
  Int& Sub(const Int& x, const Int& y);
  Int& Mul(const Int& x, const Int& y);
  // Euclidean quotient and modulus (the modulus is in [0, |y|)). A zero
  // divisor stops the process with "division by zero".
  Int& Div(const Int& x, const Int& y);
  Int& Mod(const Int& x, const Int& y);
  // z = g^-1 mod n; nullptr (z untouched) when gcd(g, n) != 1 or n is 0.
  Int* ModInverse(const Int& g, const Int& n);
  // z = x^y mod m for y >= 0 (m = 0 gives x^y, the modulus sign is
  // ignored). A negative y raises the inverse of x modulo m; when there is
  // none the result is nullptr and z is untouched. With m = 0 an exponent
  // beyond 64 bits stops the process (the result would not fit memory).
  Int* Exp(const Int& x, const Int& y, const Int& m);
  // z = gcd(a, b); x and y (when not null) receive Bezout coefficients with
  // z = a*x + b*y.
  Int& GCD(Int* x, Int* y, const Int& a, const Int& b);
  // True if z has an inverse modulo x.
  bool IsCoprime(const Int& x) const;
  // Probabilistic primality test (Baillie-PSW plus 40 Miller-Rabin rounds);
  // false for values below 2.
  bool IsPrime() const;

  // ---- queries ----
  int BitLen() const;
  int ByteLen() const { return (BitLen() + 7) / 8; }
  int Cmp(const Int& y) const;
  int Sign() const { return mpz_sgn(v_); }

  // ---- bits ----
  Int& RightShift(const Int& x, std::uint64_t n);
  Int& LeftShift(const Int& x, std::uint64_t n);
  Int& Or(const Int& x, const Int& y);
  Int& Xor(const Int& x, const Int& y);
  Int& And(const Int& x, const Int& y);
  // Bit i of the two's-complement form (0 or 1).
  unsigned Bit(std::uint64_t i) const { return static_cast<unsigned>(mpz_tstbit(v_, i)); }

  // ---- encodings ----
  // Big-endian magnitude without leading zeros; 0 gives the empty string.
  std::vector<std::uint8_t> Bytes() const;
  // Bytes() left-padded with zeros to exactly n bytes. A number needing more
  // than n bytes stops the process with "large.Int.LeftpadBytes(): Byte
  // array too long! Expected: n, Received: its byte length".
  std::vector<std::uint8_t> LeftpadBytes(std::uint64_t n) const;
  // Writes LeftpadBytes(out.size()) into out (same stop condition).
  void FillBytes(std::span<std::uint8_t> out) const;
  // Digits 0-9 then a-z (base 2..36), "-" for negatives, no prefix; cut to
  // `length` characters plus "..." when longer (length 0: never cut).
  std::string TextVerbose(int base, int length) const;
  std::string Text(int base) const { return TextVerbose(base, 10); }
  // TextVerbose of a possibly missing integer: "<nil>" for nullptr.
  static std::string TextVerbose(const Int* x, int base, int length);

 private:
  mpz_t v_;
};

// Cuts `text` to `length` characters followed by "..." when it is longer
// (length 0: never cut). The rule of every shortened text form.
std::string Shorten(std::string text, int length);

}  // namespace corvane::large
