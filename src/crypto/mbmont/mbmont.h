// mbmont: Montgomery arithmetic for eight independent values at once, one
// per lane of a vector of eight 64-bit words, over 52-bit limbs: the layout
// of AVX-512 IFMA (vpmadd52luq / vpmadd52huq), where eight products cost
// little more than one does with 64-bit scalar code.
//
// The kernels (kernels.h) come in two builds of the same code: the AVX-512
// IFMA one, for processors and systems that have it (IfmaAvailable), and a
// portable emulation of the same lane operations in plain C++, which runs
// anywhere and is what the tests check the algorithm with on any machine.
// Modulus converts between GMP integers and the kernels' lane values and
// runs the eight-lane exponentiations; the group arithmetic (cyclic) uses
// them for batches of secret-exponent exponentiations.
//
// The process-wide choice (Select, Selected) says which build the group
// arithmetic uses, or none (the scalar path: OpenSSL's Montgomery code).
// It is made once at start-up; every choice gives the same results.
//
// Thread safety: Modulus is immutable after construction; each call uses
// scratch of its own thread. Select may be called at any time (tests and
// the benchmark switch it between rounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gmp.h>

#include "crypto/mbmont/kernels.h"

namespace corvane::mbmont {

// True where the processor has AVX-512 F and IFMA and the operating system
// saves the zmm state (CPUID and XGETBV, checked once).
bool IfmaAvailable();

enum class Arithmetic {
  kScalar,    // no vectors: OpenSSL's Montgomery products, one value at a time
  kEmulated,  // the eight-lane code on the portable emulation (tests only: slow)
  kIfma,      // the eight-lane code on AVX-512 IFMA
};

// The arithmetic the node uses by default: kIfma where available, else
// kScalar; kScalar whenever forcePortable is set.
Arithmetic Default(bool forcePortable);
// Makes `a` the process's choice. kIfma where IfmaAvailable() is false
// selects kScalar.
void Select(Arithmetic a);
Arithmetic SelectedArithmetic();
// The kernels of the choice, or null for kScalar.
const Kernels* Selected();
// The text the start-up line names the arithmetic with.
std::string_view Describe(Arithmetic a);

class Modulus {
 public:
  // Largest modulus in bits.
  static constexpr int kMaxBits = kLimbBits * kMaxLimbs - 2;
  // p odd, 1 < p, at most kMaxBits bits (Fits).
  explicit Modulus(mpz_srcptr p);
  Modulus(const Modulus&) = delete;
  Modulus& operator=(const Modulus&) = delete;
  static bool Fits(mpz_srcptr p);

  int Limbs() const { return view_.limbs; }
  const ModulusView& View() const { return view_; }
  // Words of one lane value.
  std::size_t ValueWords() const { return static_cast<std::size_t>(view_.limbs) * kLanes; }

  // Lane `lane` of the lane value v = x (x below 2^(52 L)).
  void Put(std::uint64_t* v, int lane, mpz_srcptr x) const;
  // z = lane `lane` of v.
  void Take(mpz_ptr z, const std::uint64_t* v, int lane) const;
  // The same for one value in plain limbs (not a lane value).
  void PutLimbs(std::uint64_t* limbs, mpz_srcptr x) const;

  // Converts `count` values in Montgomery form for R' = 2^(64 * n), n =
  // p's number of 64-bit limbs (the form of the group's fixed-base tables),
  // n limbs each, one after another, into this layout's Montgomery form
  // (Limbs() plain limbs each, below p), eight at a time.
  void From64(const Kernels& k, const std::uint64_t* from, std::size_t count, std::uint64_t* to) const;

  // z[i] = base[i]^e[i] mod p for i < count (1 to 8; the other lanes are
  // padded), every e[i] below 2^bits and every base[i] below p. Constant
  // time in the exponents: ceil(bits / 4) windows whatever their values.
  void ExpVar(const Kernels& k, mpz_ptr const* z, mpz_srcptr const* base, mpz_srcptr const* e, int count,
              int bits) const;
  // z[i] = the fixed-base table's base ^ e[i] mod p, for a table in this
  // layout (rows of 2^width entries of Limbs() limbs, Montgomery form) and
  // every e[i] below 2^(width * rows).
  void ExpFixed(const Kernels& k, const std::uint64_t* table, int width, int rows, mpz_ptr const* z,
                mpz_srcptr const* e, int count) const;

 private:
  std::size_t limbs64_ = 0;
  std::vector<std::uint64_t> p52_;
  std::vector<std::uint64_t> one_, rr_, unit_, from64_;  // lane values
  ModulusView view_{};
};

}  // namespace corvane::mbmont
