// Precomputation share: builds, node after node, the round's public cypher
// key. Each node raises the incoming partial key to its secret exponent Z.
// The graph always works on one slot, on one thread.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "server/internal/round/buffer.h"
#include "server/internal/round/generator_terms.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::precomputation {

class ShareStream;

class ShareSubstreamInterface {
 public:
  virtual ~ShareSubstreamInterface() = default;
  virtual ShareStream* GetSubStream() = 0;
};

class ShareStream : public services::Stream, public ShareSubstreamInterface {
 public:
  std::string GetName() const override { return "PrecompShareStream"; }
  // Source 0: the round buffer (its Z is used itself, not copied).
  void Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) override;
  // The index is not checked; ErrIntOutsideGroup (and the key unchanged) when
  // PartialRoundPublicCypherKey is not inside the group.
  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override;
  ::mixmessages::Slot Output(std::uint32_t index) override;
  ShareStream* GetSubStream() override { return this; }

  cyclic::Group Grp;
  cyclic::Int PartialPublicCypherKey;
  // The round buffer's Z itself (not owned).
  const cyclic::Int* Z = nullptr;
  // The round buffer's generator terms (not owned; none without a round):
  // their background work starts once this node's exponentiation is done.
  round::GeneratorTerms* Terms = nullptr;
  // The round buffer's g^Z computed ahead (not owned; none without a
  // round), taken when the incoming key is g.
  round::PowerOfG* Ahead = nullptr;
};

// "Share": cryptop Exp, input size 1, one thread.
extern const services::Module Share;

// Graph "Share" over one slot whatever the round's batch size. Stops the
// process with "Share must have an input size of one, cannot generate off
// generator which requires larger" unless the generator's minimum input
// size is 1.
std::shared_ptr<services::Graph> InitShareGraph(const services::GraphGenerator& gc);

}  // namespace corvane::precomputation
