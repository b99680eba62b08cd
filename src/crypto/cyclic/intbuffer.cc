/*
 * Allocates, slices, copies and clears arrays of group integers. Buffers share one
 * reference-counted array, and each sees its own window of it through begin_ and len_.
 */
#include "crypto/cyclic/intbuffer.h"

#include "primitives/log/log.h"

namespace corvane::cyclic {

IntBuffer IntBuffer::make(std::uint32_t len, std::uint64_t fingerprint, std::size_t entryBits) {
  // One array of len Ints; each entry then gets limb storage for a reduced
  // value so that the arithmetic writes into it without reallocating.
  auto storage = std::make_shared<large::Int[]>(len);
  for (std::uint32_t i = 0; i < len; ++i) storage[i].Reserve(entryBits);
  // Taken before the call, because storage may already be moved from when the other arguments are
  // evaluated.
  large::Int* begin = storage.get();
  return IntBuffer(std::move(storage), begin, len, fingerprint, entryBits);
}

IntBuffer IntBuffer::GetSubBuffer(std::uint32_t begin, std::uint32_t end) const {
  // With begin <= end the subtraction below cannot wrap; begin == end gives an empty buffer.
  if (begin > end || end > len_) {
    log::Fatalf("IntBuffer.GetSubBuffer: slice bounds out of range [{}:{}] with length {}", begin,
                end, len_);
  }
  // Bounds count from this buffer's start: [2:5] of a buffer that is itself [10:20] views entries
  // 12 to 14 of the array.
  return IntBuffer(storage_, begin_ + begin, end - begin, fingerprint_, entryBits_);
}

IntBuffer IntBuffer::DeepCopy() const {
  IntBuffer copy = make(len_, fingerprint_, entryBits_);
  for (std::uint32_t i = 0; i < len_; ++i) copy.begin_[i].Set(begin_[i]);
  return copy;
}

void IntBuffer::Erase() {
  // Drops only this buffer's share; the array is freed with its last holder.
  storage_.reset();
  begin_ = nullptr;
  len_ = 0;
  fingerprint_ = 0;
}

void IntBuffer::Wipe() {
  for (std::uint32_t i = 0; i < len_; ++i) {
    mpz_ptr v = begin_[i].BigInt();
    if (const std::size_t size = mpz_size(v); size > 0) {
      explicit_bzero(mpz_limbs_modify(v, static_cast<mp_size_t>(size)), size * sizeof(mp_limb_t));
    }
    // Sets the size to 0 too, since GMP requires a nonzero top limb.
    mpz_set_ui(v, 0);
  }
}

void IntBuffer::outOfRange(std::uint32_t i) const {
  log::Fatalf("IntBuffer.Get: index out of range [{}] with length {}", i, len_);
}

}  // namespace corvane::cyclic
