// cyclic::FixedBase: a table of powers of one base, for exponentiations of
// that base with exponents below 2^256 (the size of every private exponent
// the node draws).
//
// The table is a windowed fixed-base method: for a width w it holds, for
// every row j < ceil(256 / w) and every digit d < 2^w, base^(d * 2^(w*j))
// in Montgomery form. base^y is then the product of one entry per row, the
// entry of y's j-th w-bit digit: ceil(256 / w) modular multiplications and
// no squarings, against about 256 squarings and 50 multiplications for a
// general exponentiation. Group::ExpFixed reads each row by a scan that
// touches every entry and keeps the wanted one by mask, and multiplies in
// constant time, so neither the time nor the memory addresses depend on the
// exponent.
//
// Tables are made by Group::NewFixedBase (the group's own g table by
// Group::ExpG, once per group) and are immutable afterwards: any number of
// threads may read one at once. Building one is about as costly as 60
// general exponentiations; the rows may be built on several threads.
//
// FixedBaseCache holds the table of a value that may change (the round's
// public key): Get builds it on first use and again when the value changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <gmp.h>

#include "crypto/large/int.h"
#include "crypto/mbmont/mbmont.h"

namespace corvane::cyclic {

class Group;
class Int;

// Exponents handled by a table: below 2^kFixedBaseExponentBits. Larger ones
// take the general constant-time path.
inline constexpr int kFixedBaseExponentBits = 256;

class FixedBase {
  struct token {};

 public:
  // Made only by Group::NewFixedBase.
  explicit FixedBase(token) {}
  FixedBase(const FixedBase&) = delete;
  FixedBase& operator=(const FixedBase&) = delete;

  // The base whose powers the table holds.
  const large::Int& Base() const { return base_; }
  // Window width in bits (0 for a table without rows: a plain group's).
  int Width() const { return width_; }
  int Rows() const { return rows_; }
  // Bytes of table storage (both layouts, once the second is made).
  std::size_t Bytes() const;
  // The fingerprint of the group that made it.
  std::uint64_t GetFingerprint() const { return fingerprint_; }

 private:
  friend class Group;

  // Entry d of row j: limbs_ limbs at entries_[((j << width_) + d) * limbs_].
  const mp_limb_t* entry(int row, unsigned digit) const {
    return entries_.data() + ((static_cast<std::size_t>(row) << width_) + digit) * limbs_;
  }

  // The same entries in the eight-lane arithmetic's layout (52-bit limbs,
  // its own Montgomery form), made on the first exponentiation that runs
  // on it.
  const std::uint64_t* lanes(const mbmont::Kernels& k, const mbmont::Modulus& m) const;

  large::Int base_;
  int width_ = 0;
  int rows_ = 0;
  std::size_t limbs_ = 0;
  std::uint64_t fingerprint_ = 0;
  std::vector<mp_limb_t> entries_;
  mutable std::once_flag lanesOnce_;
  mutable std::vector<std::uint64_t> lanes_;
  mutable std::atomic<std::size_t> lanesBytes_{0};
};

// The window width the tables of a group of that prime size use; chosen by
// measurement (bench/cyclic, BM_ExpFixedWidth): the fastest constant-time
// exponentiation whose table stays within a few megabytes.
int FixedBaseWidth(int primeBits);

class FixedBaseCache {
 public:
  // The table of `base` in `grp`, built with its rows over `threads`
  // threads on the first call and whenever base's value differs from the
  // table's. Callers that arrive while it is built wait for it. Safe to
  // call from any number of threads.
  std::shared_ptr<const FixedBase> Get(const Group& grp, const Int& base, unsigned threads);
  // Drops the table (it is freed when the last user lets go).
  void Reset();

 private:
  std::mutex mu_;
  std::shared_ptr<const FixedBase> table_;
};

}  // namespace corvane::cyclic
