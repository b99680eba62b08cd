// Precomputation permute: every node folds its keys S and V into the running
// encryption, then reorders the slots with its secret permutation.
//
// The work is done on the unpermuted working buffers in input order; the
// permutation acts only through the reference lists filled at link time
// (graphs::PrecanPermute), so Output(Permutations[j]) carries the result of
// input slot j. On the last node the key lists are the round buffer's
// PermutedPayloadAKeys/BKeys, which keeps the final encrypted keys for the
// strip step. The graph's output threshold is 1.0: nothing is delivered
// before the whole batch is done.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "crypto/cyclic/intbuffer.h"
#include "gpumaths/gpumaths.h"
#include "server/internal/round/generator_terms.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::precomputation {

class PermuteStream;

class permuteSubstreamInterface {
 public:
  virtual ~permuteSubstreamInterface() = default;
  virtual PermuteStream* GetPrecompPermuteSubStream() = 0;
};

class PermuteStream : public services::Stream, public permuteSubstreamInterface {
 public:
  std::string GetName() const override { return "PrecompPermuteStream"; }
  // Sources: 0 the round buffer, 3 the accelerator stream pool (optional).
  void Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) override;
  // As DecryptStream::Input, into this stream's working buffers.
  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override;
  // The four fields read through the permuted references.
  ::mixmessages::Slot Output(std::uint32_t index) override;
  PermuteStream* GetPrecompPermuteSubStream() override { return this; }

  cyclic::Group Grp;
  // The round buffer's CypherPublicKey itself (not owned).
  const cyclic::Int* PublicCypherKey = nullptr;
  // The round buffer's table of that key (not owned; none: no table).
  cyclic::FixedBaseCache* PublicCypherKeyTable = nullptr;
  // The round buffer's generator terms (not owned; none: computed inline).
  round::GeneratorTerms* Terms = nullptr;
  gpumaths::StreamPool* StreamPool = nullptr;
  cyclic::IntBuffer S, V, Y_S, Y_V;
  cyclic::IntBuffer KeysPayloadA, CypherPayloadA, KeysPayloadB, CypherPayloadB;
  std::vector<cyclic::Int> CypherPayloadAPermuted, CypherPayloadBPermuted;
  // The round buffer's lists on the last node, else these two.
  std::vector<cyclic::Int>* KeysPayloadAPermuted = nullptr;
  std::vector<cyclic::Int>* KeysPayloadBPermuted = nullptr;

 private:
  std::vector<cyclic::Int> ownKeysA_, ownKeysB_;
};

// "PermuteElgamal" (ElGamal) and its accelerator variant "PermuteElgamalChunk".
extern const services::Module PermuteElgamal;
extern const services::Module PermuteElgamalChunk;

// Graph "PrecompPermute", made from ModifyGraphGeneratorForPermute(gc).
std::shared_ptr<services::Graph> InitPermuteGraph(const services::GraphGenerator& gc);
// Graph "PrecompPermuteGPU", made from ModifyGraphGeneratorForPermute(gc).
std::shared_ptr<services::Graph> InitPermuteGPUGraph(const services::GraphGenerator& gc);

}  // namespace corvane::precomputation
