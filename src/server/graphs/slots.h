// Small helpers shared by the mixing-graph streams and graphs: byte views of
// wire-slot fields, element bytes as wire fields, the checked storing of a
// slot's element fields, working buffers of ones, typed access to the source
// values a stream is linked with, and the graphs of a single module. Pure
// functions, safe from any thread (the storing writes only the named slot).
#pragma once

#include <any>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "crypto/cyclic/intbuffer.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::graphs {

// The ChunksPerThread of the realtime modules whose work is a few modular
// products per slot (decrypt's products, permute, identify): one worker per
// 8 assignments. Measured on three local nodes (15 cores, shared): at batch
// 100, capping these modules at 4 workers instead of 15 halved the context
// switches of a realtime round and cut its time by 7-21%; at batch 1,000 the
// same fixed cap slowed decrypt, so the cap follows the batch (3 workers at
// batch 100, the default 15 at batch 1,000, where 31 are allowed).
inline constexpr std::uint32_t kProductChunksPerThread = 8;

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

// A working buffer of n elements, each 1.
inline cyclic::IntBuffer NewOnes(const cyclic::Group& grp, std::uint32_t n) {
  const cyclic::Int one = grp.NewInt(1);
  return grp.NewIntBuffer(n, &one);
}

// One wire field of a slot and the buffer whose element at the slot's index
// receives it.
struct FieldInto {
  const std::string& Field;
  cyclic::IntBuffer& Into;
};

// The checks of a stream's Input, in this order: ErrIntOutsideBatch when
// index is not below `length`, ErrIntOutsideGroup when any field is not
// inside the group.
Status CheckFields(const cyclic::Group& grp, std::uint32_t index, std::uint32_t length,
                   std::initializer_list<FieldInto> fields);
// Stores every field at index (after CheckFields has passed).
void StoreFields(const cyclic::Group& grp, std::uint32_t index, std::initializer_list<FieldInto> fields);
// CheckFields with the length of the first buffer, then StoreFields: nothing
// of the slot is stored when a check fails.
Status InputFields(const cyclic::Group& grp, std::uint32_t index, std::initializer_list<FieldInto> fields);

// Source value i as a T (a pointer type), or a null T when it is absent or of
// another type.
template <typename T>
T SourceAt(std::span<const std::any> source, std::size_t i) {
  if (i >= source.size()) return nullptr;
  if (const T* p = std::any_cast<T>(&source[i])) return *p;
  return nullptr;
}

// Graph `name` over `stream` with one copy of `module` as its first and last
// module.
std::shared_ptr<services::Graph> SingleModuleGraph(const services::GraphGenerator& gc, std::string_view name,
                                                   std::shared_ptr<services::Stream> stream,
                                                   const services::Module& module);

}  // namespace corvane::graphs
