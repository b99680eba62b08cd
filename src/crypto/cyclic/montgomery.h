// Montgomery arithmetic modulo an odd number, on GMP's mpn layer: the
// multiplication of the fixed-base tables. Private to the cyclic package.
//
// Values are arrays of Limbs() limbs holding a*R mod p, R = 2^(64*Limbs()).
// MulSecret runs in constant time: GMP's side-channel-silent schoolbook
// product (mpn_sec_mul), a word-by-word reduction whose steps depend only on
// the size, and a final subtraction chosen by mask. Mul and Sqr use GMP's
// fastest product (Karatsuba and Toom, whose branches depend on the
// operands) and serve public values only (building a table of a public
// base).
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
  std::size_t ScratchLimbs() const { return 2 * n_ + secItch_; }
  // R mod p: the Montgomery form of 1.
  const mp_limb_t* One() const { return one_.data(); }

  // r = a * b / R mod p in constant time; r may alias a or b.
  void MulSecret(mp_limb_t* r, const mp_limb_t* a, const mp_limb_t* b, mp_limb_t* scratch) const;
  // The same for public operands, faster.
  void Mul(mp_limb_t* r, const mp_limb_t* a, const mp_limb_t* b, mp_limb_t* scratch) const;
  void Sqr(mp_limb_t* r, const mp_limb_t* a, mp_limb_t* scratch) const;
  // r = x * R mod p (x any non-negative value; public).
  void To(mp_limb_t* r, const large::Int& x) const;
  // out = a / R mod p, fully reduced, in constant time.
  void From(large::Int& out, const mp_limb_t* a, mp_limb_t* scratch) const;

 private:
  // r = t / R mod p for a 2n-limb t < p * R (t is destroyed).
  void redc(mp_limb_t* r, mp_limb_t* t) const;

  std::size_t n_ = 0;
  mp_size_t secItch_ = 0;
  mp_limb_t ninv_ = 0;  // -p^-1 mod 2^64
  large::Int p_;
  std::vector<mp_limb_t> pl_;   // p's limbs
  std::vector<mp_limb_t> one_;  // R mod p
};

}  // namespace corvane::cyclic::detail
