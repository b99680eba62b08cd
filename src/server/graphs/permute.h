// Permutation by reference, shared by the permuting graphs of the
// precomputation and of realtime.
//
// A round fixes each node's permutation once. Instead of moving values, the
// permuting streams keep, per output position, a reference (a cyclic::Int
// view) to the element of their working buffer that lands there; modules
// then work on contiguous buffers in input order and only Output reads
// through the references. PrecanPermute fills those reference lists at link
// time, before the graph runs; afterwards they are only read, so any number
// of threads may read them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "crypto/cyclic/int.h"
#include "crypto/cyclic/intbuffer.h"
#include "server/services/graph_generator.h"

namespace corvane::graphs {

// One input buffer and the list of references to fill from it. Neither is
// owned; both must outlive the call (the buffer's storage must outlive the
// references).
struct PermuteIO {
  const cyclic::IntBuffer* Input = nullptr;
  std::vector<cyclic::Int>* Output = nullptr;
};

// For each pair and each j below Output's length: Output[permutations[j]]
// becomes a view of element j of Input. The process stops when an entry of
// the permutation, or j, falls outside the two (a round's permutation always
// covers its expanded batch).
void PrecanPermute(std::span<const std::uint32_t> permutations, std::initializer_list<PermuteIO> ios);

// A generator like `generator` (same minimum input size, error callback,
// default thread count and output size) with output threshold 1.0, so that a
// permuting graph delivers nothing before every slot is processed.
services::GraphGenerator ModifyGraphGeneratorForPermute(const services::GraphGenerator& generator);

}  // namespace corvane::graphs
