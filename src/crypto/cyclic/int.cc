/*
 * Moves, copies, compares, erases and prints group elements. An element reaches its integer
 * through value_, which points at its own own_ or at an integer elsewhere, so a move cannot simply
 * copy that pointer.
 */
#include "crypto/cyclic/int.h"

#include <array>
#include <utility>

#include <string.h>

#include <openssl/evp.h>

namespace corvane::cyclic {

Int::Int(Int&& o) noexcept
    : own_(std::move(o.own_)),
      value_(o.value_ == &o.own_ ? &own_ : o.value_),
      fingerprint_(o.fingerprint_) {
  // A moved-from view stops viewing, so the source no longer reaches the integer it handed over.
  o.value_ = &o.own_;
}

Int& Int::operator=(Int&& o) noexcept {
  if (this != &o) {
    own_ = std::move(o.own_);
    // Assigning to a view rebinds it; the integer it viewed before is not written.
    value_ = o.value_ == &o.own_ ? &own_ : o.value_;
    fingerprint_ = o.fingerprint_;
    o.value_ = &o.own_;
  }
  return *this;
}

Int Int::DeepCopy() const { return Int(value_->DeepCopy(), fingerprint_); }

int Int::Cmp(const Int& y) const {
  if (fingerprint_ != y.fingerprint_) return -2;
  return value_->Cmp(*y.value_);
}

void Int::Erase() {
  // The limbs are overwritten, not only released: erased values are
  // secrets.
  mpz_ptr v = value_->BigInt();
  if (const std::size_t size = mpz_size(v); size > 0) {
    explicit_bzero(mpz_limbs_modify(v, static_cast<mp_size_t>(size)), size * sizeof(mp_limb_t));
  }
  // Zeroed limbs under a nonzero size are not a valid GMP number; this restores the size to 0.
  value_->SetUint64(0);
  fingerprint_ = 0;
}

std::string FingerprintText(std::uint64_t fingerprint) {
  std::array<unsigned char, 8> be{};
  // For 0x0102030405060708, i = 0 shifts by 56 and stores 0x01, i = 7 shifts by 0 and stores 0x08.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<unsigned char>(fingerprint >> (56 - 8 * i));
  std::array<unsigned char, 13> out{};  // 12 characters and the terminator
  int n = EVP_EncodeBlock(out.data(), be.data(), static_cast<int>(be.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::string Int::TextVerbose(int base, int length) const {
  return value_->TextVerbose(base, length) + " in GRP: " +
         large::Shorten(FingerprintText(fingerprint_), length);
}

}  // namespace corvane::cyclic
