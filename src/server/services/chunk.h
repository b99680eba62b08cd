// Chunk: a half-open range [begin, end) of slot indices of one batch, the
// unit in which a graph's modules hand work to each other. A plain value.
#pragma once

#include <cstdint>

namespace corvane::services {

class Chunk {
 public:
  constexpr Chunk() = default;
  constexpr Chunk(std::uint32_t begin, std::uint32_t end) : begin_(begin), end_(end) {}

  constexpr std::uint32_t Begin() const { return begin_; }
  constexpr std::uint32_t End() const { return end_; }
  // end - begin in unsigned 32-bit arithmetic.
  constexpr std::uint32_t Len() const { return end_ - begin_; }

  constexpr bool operator==(const Chunk&) const = default;

 private:
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

constexpr Chunk NewChunk(std::uint32_t begin, std::uint32_t end) { return Chunk(begin, end); }

}  // namespace corvane::services
