// cyclic::Group: a multiplicative group of integers modulo a prime p with a
// generator g, its 64-bit fingerprint, and every modular operation on its
// elements (cyclic::Int) and element buffers (cyclic::IntBuffer).
//
// Every operation first checks that each element argument carries this
// group's fingerprint, in argument order; a mismatch logs at FATAL and stops
// the process with "cyclicInt being used in wrong group! Group fingerprint is
// <group's> and cyclicInt has <element's>". The arithmetic runs on the
// elements' own storage with GMP directly (no copies); the last element
// argument receives the result and is returned.
//
// A Group is a cheap handle to immutable shared state: copies share it, and
// elements that view the group's own values (GetGCyclic ...) stay valid as
// long as any copy lives. A default-constructed Group is empty: only
// assignment and UnmarshalJSON may be used on it.
//
// Exponentiations come in three kinds. Exp is the plain one (GMP's
// mpz_powm) for public exponents. ExpSecret, RootCoprime, ExpG and ExpFixed
// take secret exponents and run in constant time: ExpSecret and RootCoprime
// through OpenSSL's constant-time Montgomery exponentiation, ExpG and
// ExpFixed through a fixed-base table (fixedbase.h; the group builds g's
// table on the first ExpG). Every kind gives exactly mpz_powm's result. A
// group handle made by PlainExponentiation() runs all of them on mpz_powm
// (the node's former way of computing, kept for comparison in benchmarks).
//
// Thread safety: the group's state is read-only after construction, so any
// number of threads may run operations at once on distinct destination
// elements. Random draws go through the group's random source, which must
// allow concurrent use (the system source does); each call that needs
// scratch bytes uses its own. UnmarshalJSON and assignment replace the handle
// and must not race with other use of the same Group object.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/cyclic/fixedbase.h"
#include "crypto/cyclic/int.h"
#include "crypto/cyclic/intbuffer.h"
#include "crypto/large/int.h"
#include "crypto/large/source.h"

namespace corvane::cyclic {

class Group {
 public:
  Group() = default;

  // ---- queries ----
  std::uint64_t GetFingerprint() const { return fingerprint_; }
  large::Int GetP() const;
  large::Int GetG() const;
  // A copy of p's minimal big-endian bytes.
  std::vector<std::uint8_t> GetPBytes() const;
  // A new element holding a copy of p - 1.
  Int GetPSub1() const;
  // A copy of floor((p - 1) / 2).
  large::Int GetPSub1Factor() const;
  // Elements viewing the group's own g, p - 1 and floor((p - 1) / 2). They
  // are const: the group's values must not be modified. Each stops the
  // process with the NewIntFromLargeInt message when the value is not
  // inside the group.
  const Int GetGCyclic() const;
  const Int GetPSub1Cyclic() const;
  const Int GetPSub1FactorCyclic() const;
  // True if 0 < x < p.
  bool Inside(const large::Int& x) const;
  // True if every byte string is a big-endian value in the group by the
  // in-group rule of csprng.InGroup against p's bytes (an empty list passes).
  bool BytesInside(std::initializer_list<std::span<const std::uint8_t>> values) const;
  bool BytesInside(std::span<const std::span<const std::uint8_t>> values) const;
  // x's bytes left-padded to p's byte length.
  std::vector<std::uint8_t> FullBytes(const Int& x) const;
  // The JSON form {"gen":"<hex>","prime":"<hex>"}, lowercase, no blanks.
  std::string MarshalJSON() const;
  // Replaces this group by the one the JSON form describes. A text that is
  // not a JSON object of strings, or whose "prime" or "gen" is not
  // hexadecimal text, gives an error and leaves the group unchanged.
  Status UnmarshalJSON(std::string_view json);
  // p's bit length and byte length.
  int PrimeBits() const;
  int PrimeBytesLen() const;

  // ---- element constructors (each carries the group's fingerprint) ----
  // The five range-checked constructors stop the process with
  // "<name>: Attempted creation of cyclic outside of group" when the value
  // is not Inside.
  Int NewInt(std::int64_t x) const;
  Int NewIntFromUInt(std::uint64_t x) const;
  Int NewIntFromBytes(std::span<const std::uint8_t> bytes) const;
  // Nothing when the text does not parse.
  std::optional<Int> NewIntFromString(std::string_view text, int base) const;
  // An element viewing x itself (no copy); x must outlive it.
  Int NewIntFromLargeInt(large::Int& x) const;
  // A copy of p - 1.
  Int NewMaxInt() const;
  // A buffer of `length` entries, each a copy of def's value (after the
  // fingerprint check), or of p - 1 when def is null.
  IntBuffer NewIntBuffer(std::uint32_t length, const Int* def) const;

  // ---- setters (the first argument is the destination and is returned) ----
  Int& Set(Int& x, const Int& y) const;
  // x = v (copy); nullptr and x unchanged when v is not Inside. No
  // fingerprint check.
  Int* SetLargeInt(Int& x, const large::Int& v) const;
  // No range check on the setters below.
  Int& SetBytes(Int& x, std::span<const std::uint8_t> bytes) const;
  // nullptr and x unchanged when the text does not parse.
  Int* SetString(Int& x, std::string_view text, int base) const;
  Int& SetUint64(Int& x, std::uint64_t u) const;
  Int& SetMaxInt(Int& x) const;

  // ---- arithmetic (the last element argument is the result) ----
  // z = x * y mod p.
  Int& Mul(const Int& x, const Int& y, Int& z) const;
  // z = x1 * x2 * ... mod p: z is set to 1 first, then multiplied by each
  // factor in order (so MulMulti(z, z) gives 1). Factors are checked first,
  // the destination last.
  Int& MulMulti(Int& z, std::span<const Int* const> factors) const;
  template <typename... Xs>
    requires(std::same_as<Xs, Int> && ...)
  Int& MulMulti(Int& z, const Xs&... factors) const {
    const Int* list[] = {&factors..., nullptr};
    return MulMulti(z, std::span<const Int* const>(list, sizeof...(Xs)));
  }
  // b = a^-1 mod p (b unchanged when a has no inverse, i.e. a = 0 mod p).
  Int& Inverse(const Int& a, Int& b) const;
  // z = v mod p, in [0, p).
  Int& ModP(const large::Int& v, Int& z) const;
  // z = x^y mod p, for a public exponent y.
  Int& Exp(const Int& x, const Int& y, Int& z) const;
  // z = x^y mod p for a secret exponent y, in constant time (for an odd
  // p; an even p, which no real group has, takes mpz_powm).
  Int& ExpSecret(const Int& x, const Int& y, Int& z) const;
  // z = g^y mod p for a secret y, through g's fixed-base table when y is
  // below 2^256 (the table is built on the first call, with its rows on
  // every logical processor), else as ExpSecret.
  Int& ExpG(const Int& y, Int& z) const;
  // z = x^(y^-1 mod (p - 1)) mod p; z = x when y has no inverse mod p - 1.
  // y is a secret (the round's Z): the inversion is OpenSSL's constant-time
  // one (BN_mod_inverse with BN_FLG_CONSTTIME) and the exponentiation is
  // constant-time; the inverse is wiped. The plain handle uses mpz_invert.
  Int& RootCoprime(const Int& x, const Int& y, Int& z) const;

  // ---- fixed-base tables ----
  // A table of the powers of `base` (fixedbase.h), of width
  // FixedBaseWidth(PrimeBits()), its rows built on `threads` threads. A
  // plain handle, or an even p, makes a table without rows, which ExpFixed
  // serves with mpz_powm.
  std::shared_ptr<const FixedBase> NewFixedBase(const Int& base, unsigned threads = 1) const;
  // The same of a given width (1 to 12), for measurements.
  std::shared_ptr<const FixedBase> NewFixedBaseWidth(const Int& base, int width, unsigned threads) const;
  // z = base^y mod p for the table's base and a secret y, in constant time
  // (y below 2^256 through the table, larger y as ExpSecret). A table of
  // another group stops the process with the fingerprint message.
  Int& ExpFixed(const FixedBase& table, const Int& y, Int& z) const;

  // ---- batches ----
  // The same as ExpG, ExpFixed and RootCoprime for every element of a list
  // (z[i] from y[i]; z.size() == y.size(), x.size() for RootCoprimeEach,
  // and z[i] may be x[i]). Where the eight-lane arithmetic is selected
  // (mbmont::Selected(), LaneArithmetic()) they run eight exponentiations
  // per call, a shorter group padded; otherwise one at a time. The results
  // are the same either way. An exponent a table does not cover (257 bits
  // or more) takes ExpSecret alone.
  void ExpGEach(std::span<const Int* const> y, std::span<Int* const> z) const;
  void ExpFixedEach(const FixedBase& table, std::span<const Int* const> y, std::span<Int* const> z) const;
  void RootCoprimeEach(std::span<const Int* const> x, const Int& y, std::span<Int* const> z) const;
  // True when the batches above run on the eight-lane arithmetic: it is
  // selected, this is not a plain handle and p is an odd modulus it takes.
  bool LaneArithmetic() const;

  // ---- the plain path ----
  // A handle to the same group (same fingerprint, elements interchangeable)
  // whose ExpSecret, ExpG, RootCoprime and ExpFixed all use mpz_powm.
  Group PlainExponentiation() const;
  bool IsPlainExponentiation() const { return plain_; }
  // r = a random element other than 1, drawn below p from the group's
  // source. A failing source logs at FATAL and stops the process.
  Int& Random(Int& r) const;
  // r = a random value in [2, p - 2] coprime to p - 1.
  Int& RandomCoprime(Int& r) const;
  // z = an odd value whose inverse modulo p - 1 is an odd number below
  // 2^bits. bits >= PrimeBits() stops the process.
  Int& FindSmallCoprimeInverse(Int& z, std::uint32_t bits) const;

  // The group's random source.
  large::Source& Rng() const { return *rng_; }

 private:
  struct Impl;
  friend Group NewGroup(const large::Int& p, const large::Int& g,
                        std::shared_ptr<large::Source> rng);

  void checkInt(const Int& x) const {
    if (x.fingerprint_ != fingerprint_) wrongGroup(x.fingerprint_);
  }
  [[noreturn]] void wrongGroup(std::uint64_t got) const;
  Int newChecked(large::Int&& v, const char* name) const;
  Int viewChecked(const large::Int& v) const;

  void expSecret(mpz_ptr z, mpz_srcptr x, mpz_srcptr y) const;
  // inv = y^-1 mod m for a secret y and public m, through OpenSSL's
  // constant-time inversion; false (inv untouched) when there is none.
  bool inverseSecret(mpz_ptr inv, mpz_srcptr y, mpz_srcptr m) const;
  const mbmont::Kernels* laneKernels() const;
  const FixedBase& gTable() const;

  std::shared_ptr<const Impl> impl_;
  large::Source* rng_ = nullptr;  // owned through impl_
  std::uint64_t fingerprint_ = 0;
  bool plain_ = false;
};

// A group of prime p and generator g drawing randomness from `rng`. Nothing
// is validated: p is not tested for primality, g not for membership.
Group NewGroup(const large::Int& p, const large::Int& g, std::shared_ptr<large::Source> rng);
// The same with the system random source.
Group NewGroup(const large::Int& p, const large::Int& g);

// The group fingerprint: the first 8 bytes, big-endian, of SHA-256 over p's
// minimal big-endian bytes followed by g's.
std::uint64_t Fingerprint(const large::Int& p, const large::Int& g);

}  // namespace corvane::cyclic
