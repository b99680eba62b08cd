// What the fuzz targets share: silencing the log, splitting an input into
// parts, and reporting a broken property (which must stop the run so the
// engine keeps the input).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/log/log.h"

namespace corvane::fuzz {

// Only lines that stop the process are written.
inline void Quiet() {
  log::SetStdoutThreshold(log::Level::Fatal);
  log::SetLogThreshold(log::Level::Fatal);
}

// A property of the code under test does not hold for this input.
[[noreturn]] inline void Broken(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Check(bool holds, std::string_view what) {
  if (!holds) Broken(what);
}

// Takes an input apart from the front; every part is well defined for any
// input (an exhausted input gives zeros and empty parts).
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool Empty() const { return rest_.empty(); }
  std::size_t Left() const { return rest_.size(); }

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }
  // Up to n bytes.
  std::string Bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    std::string out(reinterpret_cast<const char*>(rest_.data()), n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // A part of at most `max` bytes whose length comes from the input.
  std::string Part(std::size_t max = 255) {
    std::size_t n = Byte();
    if (max > 255) n = (n << 8) | Byte();
    return Bytes(std::min(n, max));
  }
  std::string Rest() { return Bytes(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace corvane::fuzz
