#include "crypto/cyclic/montgomery.h"

#include <algorithm>
#include <cstring>

namespace corvane::cyclic::detail {

namespace {

// x's limbs into r, zero-padded to n (x has at most n limbs).
void limbsOf(mp_limb_t* r, mpz_srcptr x, std::size_t n) {
  const std::size_t size = mpz_size(x);
  const mp_limb_t* d = mpz_limbs_read(x);
  for (std::size_t i = 0; i < n; ++i) r[i] = i < size ? d[i] : 0;
}

}  // namespace

Montgomery::Montgomery(const large::Int& p) : p_(p) {
  n_ = mpz_size(p.BigInt());
  pl_.resize(n_);
  limbsOf(pl_.data(), p.BigInt(), n_);
  // Newton's iteration for p^-1 mod 2^64 (p odd): p is its own inverse
  // modulo 8, and each step doubles the number of correct low bits.
  mp_limb_t inv = pl_[0];
  for (int i = 0; i < 6; ++i) inv *= 2 - pl_[0] * inv;
  ninv_ = 0 - inv;
  one_.resize(n_);
  To(one_.data(), large::Int::NewInt(1));
}

void Montgomery::redc(mp_limb_t* r, mp_limb_t* t) const {
  const auto n = static_cast<mp_size_t>(n_);
  // Word-by-word: clear the low limb of t with a multiple of p, keeping
  // each carry in the cleared limb; then add the carries to the high half.
  for (std::size_t j = 0; j < n_; ++j) {
    const mp_limb_t q = t[j] * ninv_;
    t[j] = mpn_addmul_1(t + j, pl_.data(), n, q);
  }
  const mp_limb_t carry = mpn_add_n(t + n_, t + n_, t, n);
  // The value is carry * R + high < 2p: subtract p unless it was below p,
  // choosing by mask rather than by branch.
  const mp_limb_t borrow = mpn_sub_n(r, t + n_, pl_.data(), n);
  const mp_limb_t keepHigh = (carry ^ 1) & borrow;
  mpn_cnd_swap(keepHigh, r, t + n_, n);
}

void Montgomery::Mul(mp_limb_t* r, const mp_limb_t* a, const mp_limb_t* b, mp_limb_t* scratch) const {
  mpn_mul_n(scratch, a, b, static_cast<mp_size_t>(n_));
  redc(r, scratch);
}

void Montgomery::Sqr(mp_limb_t* r, const mp_limb_t* a, mp_limb_t* scratch) const {
  mpn_sqr(scratch, a, static_cast<mp_size_t>(n_));
  redc(r, scratch);
}

void Montgomery::To(mp_limb_t* r, const large::Int& x) const {
  large::Int t;
  mpz_mul_2exp(t.BigInt(), x.BigInt(), 64 * n_);
  mpz_mod(t.BigInt(), t.BigInt(), p_.BigInt());
  limbsOf(r, t.BigInt(), n_);
}

}  // namespace corvane::cyclic::detail
