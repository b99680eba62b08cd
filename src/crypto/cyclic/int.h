// cyclic::Int: an element of a cyclic group.
//
// An element is a large::Int together with the fingerprint of the group that
// made it; every Group operation refuses (stops the process on) an element
// whose fingerprint is not the group's. An element either owns its integer
// (made by a Group constructor or DeepCopy) or is a view of an integer owned
// elsewhere: an entry of an IntBuffer (IntBuffer::Get), a large::Int handed
// to Group::NewIntFromLargeInt, or one of the group's own values
// (Group::GetGCyclic ...). Writes through a view change the viewed integer;
// a view must not outlive what it views. Views cost no allocation.
//
// Elements are move-only: an implicit copy would leave it unclear whether a
// view or the value is copied. DeepCopy() copies the value.
//
// Thread safety: none inside; distinct elements may be used from distinct
// threads at once, one element may be read by many threads while nobody
// writes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/large/int.h"

namespace corvane::cyclic {

class Group;
class IntBuffer;

class Int {
 public:
  // An owned zero with fingerprint 0 (belongs to no group until assigned).
  Int() noexcept : value_(&own_) {}
  Int(Int&& o) noexcept;
  Int& operator=(Int&& o) noexcept;
  Int(const Int&) = delete;
  Int& operator=(const Int&) = delete;

  // A copy of the value.
  large::Int GetLargeInt() const { return *value_; }
  std::uint64_t GetGroupFingerprint() const { return fingerprint_; }
  // Big-endian bytes of the value (0 gives the empty string).
  std::vector<std::uint8_t> Bytes() const { return value_->Bytes(); }
  // Bytes() left-padded to n bytes; stops the process when n is too small.
  std::vector<std::uint8_t> LeftpadBytes(std::uint64_t n) const { return value_->LeftpadBytes(n); }
  int BitLen() const { return value_->BitLen(); }
  int ByteLen() const { return value_->ByteLen(); }
  // An owning copy with the same fingerprint.
  Int DeepCopy() const;
  // -2 when the fingerprints differ, else -1, 0 or +1 by value.
  int Cmp(const Int& y) const;
  // value := 1, fingerprint kept.
  void Reset() { value_->SetUint64(1); }
  // value := 0 and fingerprint := 0; every group operation then refuses it.
  void Erase();
  // value's TextVerbose(base, length), " in GRP: ", then the fingerprint's
  // Base64 text cut by the same rule.
  std::string TextVerbose(int base, int length) const;
  std::string Text(int base) const { return TextVerbose(base, 10); }

  // True when this element views an integer it does not own.
  bool IsView() const { return value_ != &own_; }

  // Read access to the integer (no copy), for encoders and raw GMP calls.
  const large::Int& Value() const { return *value_; }

 private:
  friend class Group;
  friend class IntBuffer;

  // A view of `v` with fingerprint `fp`.
  Int(large::Int* v, std::uint64_t fp) noexcept : value_(v), fingerprint_(fp) {}
  // Owning, taking `v`.
  Int(large::Int&& v, std::uint64_t fp) noexcept
      : own_(std::move(v)), value_(&own_), fingerprint_(fp) {}

  large::Int own_;          // the owned integer (unused by views)
  large::Int* value_;       // the integer read and written: &own_ or a view
  std::uint64_t fingerprint_ = 0;
};

// The Base64 (standard, padded) text of a fingerprint's 8 big-endian bytes.
std::string FingerprintText(std::uint64_t fingerprint);

}  // namespace corvane::cyclic
