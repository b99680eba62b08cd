// cyclic::IntBuffer: a contiguous vector of group elements, one per slot of
// a batch.
//
// The entries are large::Ints held by value in one array allocated once
// (Group::NewIntBuffer, DeepCopy); each entry's limb storage is sized for the
// group's prime when the buffer is made, so writing reduced values never
// allocates. (Each entry keeps its own GMP-allocated limbs rather than a
// slice of one shared limb block: GMP may reallocate any integer it writes,
// which a slice of a shared block cannot survive.)
//
// Get(i) returns an element viewing entry i, GetSubBuffer(begin, end) a
// buffer viewing entries [begin, end) of the same storage; neither copies or
// allocates, and writes through either change the buffer. The storage is
// shared by the buffer and its sub-buffers and lives as long as any of them;
// an element from Get must not outlive the buffers that hold the storage.
// Buffers are move-only (an implicit copy would be ambiguous between a view
// and a deep copy); DeepCopy() copies the values.
//
// Thread safety: none inside. Distinct entries may be read and written from
// distinct threads at once (each entry has its own storage), which is how
// the graph engine runs workers over disjoint slot ranges of one buffer;
// writing one entry from two threads is not allowed.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/cyclic/int.h"
#include "crypto/large/int.h"

namespace corvane::cyclic {

class IntBuffer {
 public:
  // An empty buffer with fingerprint 0.
  IntBuffer() = default;
  IntBuffer(IntBuffer&&) noexcept = default;
  IntBuffer& operator=(IntBuffer&&) noexcept = default;
  IntBuffer(const IntBuffer&) = delete;
  IntBuffer& operator=(const IntBuffer&) = delete;

  // An element viewing entry i. i >= Len() stops the process.
  Int Get(std::uint32_t i) const {
    if (i >= len_) outOfRange(i);
    return Int(begin_ + i, fingerprint_);
  }
  // A buffer viewing entries [begin, end). begin <= end <= Len() is
  // required, otherwise the process stops.
  IntBuffer GetSubBuffer(std::uint32_t begin, std::uint32_t end) const;
  // A new buffer with its own storage holding copies of every entry.
  IntBuffer DeepCopy() const;
  std::uint32_t Len() const { return len_; }
  std::uint64_t GetFingerprint() const { return fingerprint_; }
  bool Contains(std::uint32_t i) const { return i < len_; }
  // The buffer becomes empty with fingerprint 0; the stored integers are not
  // overwritten (other views of the storage still see them).
  void Erase();
  // Overwrites the limbs of every entry with zeros (each becomes 0, seen
  // through every view of the storage); length and fingerprint stay. For
  // buffers of secrets, before they are released.
  void Wipe();

 private:
  friend class Group;

  IntBuffer(std::shared_ptr<large::Int[]> storage, large::Int* begin, std::uint32_t len,
            std::uint64_t fingerprint, std::size_t entryBits)
      : storage_(std::move(storage)),
        begin_(begin),
        len_(len),
        fingerprint_(fingerprint),
        entryBits_(entryBits) {}

  // A new buffer of `len` owned entries, each with storage for entryBits.
  static IntBuffer make(std::uint32_t len, std::uint64_t fingerprint, std::size_t entryBits);

  [[noreturn]] void outOfRange(std::uint32_t i) const;

  std::shared_ptr<large::Int[]> storage_;
  large::Int* begin_ = nullptr;
  std::uint32_t len_ = 0;
  std::uint64_t fingerprint_ = 0;
  std::size_t entryBits_ = 0;
};

}  // namespace corvane::cyclic
