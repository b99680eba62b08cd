// Precomputation generation: draws this node's secret per-slot keys R, S, U,
// V and their exponents Y_R, Y_S, Y_U, Y_V into the round buffer.
//
// The stream views the round buffer's fields (no copies): the adapter writes
// them in place, slot by slot, on the generator's default number of threads;
// each adapter call holds one random stream of the pool for its whole chunk,
// so threads never share a random stream. Incoming slots carry nothing; the
// output is a batch of empty slots.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "crypto/cyclic/group.h"
#include "crypto/cyclic/intbuffer.h"
#include "crypto/fastrng/fastrng.h"
#include "server/internal/round/generator_terms.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::precomputation {

class GenerateStream;

// What the generate module needs of a stream.
class GenerateSubstreamInterface {
 public:
  virtual ~GenerateSubstreamInterface() = default;
  virtual GenerateStream* GetGenerateSubStream() = 0;
};

class GenerateStream : public services::Stream, public GenerateSubstreamInterface {
 public:
  std::string GetName() const override { return "PrecompGenerateStream"; }
  // Sources: 0 the round buffer, 2 the random stream generator.
  void Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) override;
  // The slot's contents are ignored; ErrIntOutsideBatch when index >= len(R).
  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override;
  // An empty slot.
  ::mixmessages::Slot Output(std::uint32_t index) override;
  GenerateStream* GetGenerateSubStream() override { return this; }

  cyclic::Group Grp;
  fastRNG::StreamGenerator* RngStreamGen = nullptr;
  cyclic::IntBuffer R, S, U, V;
  cyclic::IntBuffer YR, YS, YU, YV;
  // The round buffer's generator terms (not owned; none in tests without a
  // round): each finished chunk is scheduled there.
  round::GeneratorTerms* Terms = nullptr;
};

// "Generate": cryptop Generate, input size from the generator, default
// threads.
extern const services::Module Generate;

// Graph "PrecompGenerate": one copy of "Generate" as first and last module.
std::shared_ptr<services::Graph> InitGenerateGraph(const services::GraphGenerator& gc);

}  // namespace corvane::precomputation
