// Small helpers shared by the mixing-graph streams: byte views of wire-slot
// fields, element bytes as wire fields, and typed access to the source
// values a stream is linked with. Pure functions, safe from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/cyclic/int.h"

namespace corvane::graphs {

// The bytes of a wire field (protobuf keeps bytes fields in std::string).
inline std::span<const std::uint8_t> FieldBytes(const std::string& field) {
  return {reinterpret_cast<const std::uint8_t*>(field.data()), field.size()};
}

// An element's minimal big-endian bytes as a wire field.
inline std::string ElementField(const cyclic::Int& x) {
  std::vector<std::uint8_t> b = x.Bytes();
  return std::string(b.begin(), b.end());
}

inline std::string ToField(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Source value i as a T (a pointer type), or a null T when it is absent or of
// another type.
template <typename T>
T SourceAt(std::span<const std::any> source, std::size_t i) {
  if (i >= source.size()) return nullptr;
  if (const T* p = std::any_cast<T>(&source[i])) return *p;
  return nullptr;
}

}  // namespace corvane::graphs
