// Montgomery arithmetic modulo an odd number, on GMP's mpn layer: what
// builds the fixed-base tables. Private to the cyclic package.
//
// Values are arrays of Limbs() limbs holding a*R mod p, R = 2^(64*Limbs()),
// the same R as OpenSSL's Montgomery context for p, so that the
// exponentiation can multiply the entries with OpenSSL. Mul and Sqr use
// GMP's fastest product (Karatsuba and Toom, whose branches depend on the
// operands): they serve public values only (the base of a table).
//
// Thread safety: immutable after construction; scratch belongs to the caller.
#pragma once

#include <cstddef>
#include <vector>

#include <gmp.h>

#include "crypto/large/int.h"

namespace corvane::cyclic::detail {

class Montgomery {
 public:
  // p must be odd and positive.
  explicit Montgomery(const large::Int& p);

  std::size_t Limbs() const { return n_; }
  // Limbs of scratch every operation below needs.
  std::size_t ScratchLimbs() const { return 2 * n_; }
  // R mod p: the Montgomery form of 1.
  const mp_limb_t* One() const { return one_.data(); }

  // r = a * b / R mod p; r may alias a or b.
  void Mul(mp_limb_t* r, const mp_limb_t* a, const mp_limb_t* b, mp_limb_t* scratch) const;
  void Sqr(mp_limb_t* r, const mp_limb_t* a, mp_limb_t* scratch) const;
  // r = x * R mod p (x any non-negative value).
  void To(mp_limb_t* r, const large::Int& x) const;

 private:
  // r = t / R mod p for a 2n-limb t < p * R (t is destroyed).
  void redc(mp_limb_t* r, mp_limb_t* t) const;

  std::size_t n_ = 0;
  mp_limb_t ninv_ = 0;  // -p^-1 mod 2^64
  large::Int p_;
  std::vector<mp_limb_t> pl_;   // p's limbs
  std::vector<mp_limb_t> one_;  // R mod p
};

}  // namespace corvane::cyclic::detail
