// The named cryptographic operations ("cryptops") the mixing graphs apply
// once per slot: ElGamal, Exp, Generate, Inverse, Keygen, Mul2, Mul3 and
// RootCoprime.
//
// Each operation is a prototype type implementing Cryptop, and exactly one
// object of each type exists (cryptops::ElGamal, cryptops::Exp, ...): a
// graph module names its operation by that object and its adapter recovers
// the prototype type with a dynamic_cast. Every element argument belongs to
// the group passed first; the group checks their fingerprints and stops the
// process on a mismatch.
//
// Thread safety: the operations hold no state; any number of threads may
// call them at once as long as each writes distinct destination elements.
// Generate draws from the source it is given, which belongs to the calling
// thread (a stream taken from the stream pool).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "crypto/large/source.h"

namespace corvane::cryptops {

class Cryptop {
 public:
  virtual ~Cryptop() = default;
  // The operation's name ("ElGamal", "Exp", ...).
  virtual std::string_view GetName() const = 0;
  // Slots handled per call: 1 for every operation here.
  virtual std::uint32_t GetInputSize() const = 0;
};

// e <- e * k * g^y; c <- c * z^y. k is the value encrypted, y the private
// exponent, z the round's public cypher key; e and c are running products.
// y is secret: g^y goes through the group's table of g and z^y through a
// table of z when one is given (the graphs build one per round), else
// through the constant-time general exponentiation.
class ElGamalPrototype final : public Cryptop {
 public:
  void operator()(const cyclic::Group& g, const cyclic::Int& k, const cyclic::Int& y,
                  const cyclic::Int& z, cyclic::Int& e, cyclic::Int& c) const;
  // The same with z given by its table.
  void operator()(const cyclic::Group& g, const cyclic::Int& k, const cyclic::Int& y,
                  const cyclic::FixedBase& z, cyclic::Int& e, cyclic::Int& c) const;
  // The same with g^y already computed (gy, from the exponent's draw).
  void operator()(const cyclic::Group& g, const cyclic::Int& k, const cyclic::Int& y, const cyclic::Int& gy,
                  const cyclic::FixedBase& z, cyclic::Int& e, cyclic::Int& c) const;
  std::string_view GetName() const override { return "ElGamal"; }
  std::uint32_t GetInputSize() const override { return 1; }
};

// z <- x^y mod p. The graphs raise to secret exponents only (the share
// phase's Z), so y is treated as secret: the constant-time exponentiation.
class ExpPrototype final : public Cryptop {
 public:
  cyclic::Int& operator()(const cyclic::Group& g, const cyclic::Int& x, const cyclic::Int& y,
                          cyclic::Int& z) const;
  std::string_view GetName() const override { return "Exp"; }
  std::uint32_t GetInputSize() const override { return 1; }
};

// exponent <- 32 random bytes (a 256-bit value); key <- a random
// full-length value below p; both drawn from `source` in that order. A draw
// error is returned unchanged and neither element is changed.
class GeneratePrototype final : public Cryptop {
 public:
  Status operator()(const cyclic::Group& g, cyclic::Int& key, cyclic::Int& exponent,
                    large::Source& source) const;
  std::string_view GetName() const override { return "Generate"; }
  std::uint32_t GetInputSize() const override { return 1; }
};

// z <- x^-1 mod p.
class InversePrototype final : public Cryptop {
 public:
  cyclic::Int& operator()(const cyclic::Group& g, const cyclic::Int& x, cyclic::Int& z) const;
  std::string_view GetName() const override { return "Inverse"; }
  std::uint32_t GetInputSize() const override { return 1; }
};

// key <- the user key derived from the base key and the salt
// (cmix.NodeKeyGen).
class KeygenPrototype final : public Cryptop {
 public:
  void operator()(const cyclic::Group& g, std::span<const std::uint8_t> salt,
                  const cyclic::Int& baseKey, cyclic::Int& key) const;
  std::string_view GetName() const override { return "Keygen"; }
  std::uint32_t GetInputSize() const override { return 1; }
};

// y <- y * x (y is input and destination).
class Mul2Prototype final : public Cryptop {
 public:
  cyclic::Int& operator()(const cyclic::Group& g, const cyclic::Int& x, cyclic::Int& y) const;
  std::string_view GetName() const override { return "Mul2"; }
  std::uint32_t GetInputSize() const override { return 1; }
};

// z <- (z * x) * y (z is input and destination).
class Mul3Prototype final : public Cryptop {
 public:
  cyclic::Int& operator()(const cyclic::Group& g, const cyclic::Int& x, const cyclic::Int& y,
                          cyclic::Int& z) const;
  std::string_view GetName() const override { return "Mul3"; }
  std::uint32_t GetInputSize() const override { return 1; }
};

// z <- x^(y^-1 mod (p - 1)) mod p (z = x when y has no inverse); the
// exponentiation is constant-time.
class RootCoprimePrototype final : public Cryptop {
 public:
  cyclic::Int& operator()(const cyclic::Group& g, const cyclic::Int& x, const cyclic::Int& y,
                          cyclic::Int& z) const;
  std::string_view GetName() const override { return "RootCoprime"; }
  std::uint32_t GetInputSize() const override { return 1; }
};

inline const ElGamalPrototype ElGamal{};
inline const ExpPrototype Exp{};
inline const GeneratePrototype Generate{};
inline const InversePrototype Inverse{};
inline const KeygenPrototype Keygen{};
inline const Mul2Prototype Mul2{};
inline const Mul3Prototype Mul3{};
inline const RootCoprimePrototype RootCoprime{};

}  // namespace corvane::cryptops
