/*
 * Fills the permuted reference lists at link time and builds the generator for graphs that must
 * finish every slot before output.
 */
#include "server/graphs/permute.h"

#include "primitives/log/log.h"

namespace corvane::graphs {

void PrecanPermute(std::span<const std::uint32_t> permutations, std::initializer_list<PermuteIO> ios) {
  for (const PermuteIO& io : ios) {
    std::vector<cyclic::Int>& out = *io.Output;
    const std::size_t n = out.size();
    // A longer permutation is accepted, but its first n entries must still stay below n.
    if (n > permutations.size() || n > io.Input->Len()) {
      log::Fatalf("PrecanPermute: {} references for a permutation of {} entries and a buffer of {}", n,
                  permutations.size(), io.Input->Len());
    }
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint32_t to = permutations[j];
      if (to >= n) log::Fatalf("PrecanPermute: permutation entry {} outside {} slots", to, n);
      // With permutations {2, 0, 1}, input 0 lands at output 2, input 1 at 0 and input 2 at 1.
      out[to] = io.Input->Get(j);
    }
  }
}

services::GraphGenerator ModifyGraphGeneratorForPermute(const services::GraphGenerator& generator) {
  return services::NewGraphGenerator(generator.GetMinInputSize(), generator.GetErrorHandler(),
                                     generator.GetDefaultNumTh(), generator.GetOutputSize(), 1.0f);
}

}  // namespace corvane::graphs
