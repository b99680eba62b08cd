/*
 * Carries out each per-slot operation by forwarding to the group arithmetic, the random generator
 * or the key derivation, writing results into elements the caller supplies. The three ElGamal
 * forms update e and c alike and differ only in how they obtain g^y and z^y.
 */
#include "crypto/cryptops/cryptops.h"

#include <cstring>

#include "crypto/cmix/cmix.h"
#include "crypto/csprng/csprng.h"

namespace corvane::cryptops {

// With p = 23, g = 5, k = 3, y = 2, z = 4 and e = c = 1, g^y is 2, so e becomes 6, and z^y is 16,
// so c becomes 16. Since e is written before y and z are read again, neither may be the same
// element as e.
void ElGamalPrototype::operator()(const cyclic::Group& g, const cyclic::Int& k,
                                  const cyclic::Int& y, const cyclic::Int& z, cyclic::Int& e,
                                  cyclic::Int& c) const {
  // The one temporary holds k * g^y, then z^y.
  cyclic::Int tmp = g.NewMaxInt();
  g.ExpG(y, tmp);
  g.Mul(k, tmp, tmp);
  g.Mul(e, tmp, e);
  g.ExpSecret(z, y, tmp);
  g.Mul(c, tmp, c);
  tmp.Erase();  // k * g^y, then z^y: secret-derived
}

void ElGamalPrototype::operator()(const cyclic::Group& g, const cyclic::Int& k, const cyclic::Int& y,
                                  const cyclic::FixedBase& z, cyclic::Int& e, cyclic::Int& c) const {
  cyclic::Int tmp = g.NewMaxInt();
  g.ExpG(y, tmp);
  g.Mul(k, tmp, tmp);
  g.Mul(e, tmp, e);
  g.ExpFixed(z, y, tmp);
  g.Mul(c, tmp, c);
  tmp.Erase();
}

void ElGamalPrototype::operator()(const cyclic::Group& g, const cyclic::Int& k, const cyclic::Int& y,
                                  const cyclic::Int& gy, const cyclic::FixedBase& z, cyclic::Int& e,
                                  cyclic::Int& c) const {
  cyclic::Int tmp = g.NewMaxInt();
  // gy must be g^y for this same y, or e and c would be built from different exponents.
  g.Mul(k, gy, tmp);
  g.Mul(e, tmp, e);
  g.ExpFixed(z, y, tmp);
  g.Mul(c, tmp, c);
  tmp.Erase();
}

cyclic::Int& ExpPrototype::operator()(const cyclic::Group& g, const cyclic::Int& x,
                                      const cyclic::Int& y, cyclic::Int& z) const {
  return g.ExpSecret(x, y, z);
}

Status GeneratePrototype::operator()(const cyclic::Group& g, cyclic::Int& key,
                                     cyclic::Int& exponent, large::Source& source) const {
  std::vector<std::uint8_t> p = g.GetPBytes();
  // Private exponents are 256-bit values; only the keys are full-length.
  auto exp = csprng::GenerateInGroup(p, 32, source);
  if (!exp) return Fail(exp.error());
  auto k = csprng::GenerateInGroup(p, p.size(), source);
  if (!k) {
    explicit_bzero(exp->data(), exp->size());
    return Fail(k.error());
  }
  // Stored only once both draws have succeeded, so a failed key draw cannot leave a new exponent
  // beside an old key.
  g.SetBytes(exponent, *exp);
  g.SetBytes(key, *k);
  // The draws are the slot's secret exponent and key: wipe them.
  explicit_bzero(exp->data(), exp->size());
  explicit_bzero(k->data(), k->size());
  return Ok();
}

cyclic::Int& InversePrototype::operator()(const cyclic::Group& g, const cyclic::Int& x,
                                          cyclic::Int& z) const {
  return g.Inverse(x, z);
}

void KeygenPrototype::operator()(const cyclic::Group& g, std::span<const std::uint8_t> salt,
                                 const cyclic::Int& baseKey, cyclic::Int& key) const {
  cmix::NodeKeyGen(g, salt, baseKey, key);
}

cyclic::Int& Mul2Prototype::operator()(const cyclic::Group& g, const cyclic::Int& x,
                                       cyclic::Int& y) const {
  return g.Mul(y, x, y);
}

cyclic::Int& Mul3Prototype::operator()(const cyclic::Group& g, const cyclic::Int& x,
                                       const cyclic::Int& y, cyclic::Int& z) const {
  // With p = 23, z = 2, x = 3 and y = 5, z becomes 6, then 30 mod 23 = 7. The first product
  // overwrites z, so y must be a different element.
  g.Mul(z, x, z);
  return g.Mul(z, y, z);
}

cyclic::Int& RootCoprimePrototype::operator()(const cyclic::Group& g, const cyclic::Int& x,
                                              const cyclic::Int& y, cyclic::Int& z) const {
  // With p = 23, x = 8 and y = 3, the inverse of 3 mod 22 is 15, and 8^15 mod 23 = 2, the cube
  // root of 8.
  return g.RootCoprime(x, y, z);
}

}  // namespace corvane::cryptops
