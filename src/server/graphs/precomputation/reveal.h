// Precomputation reveal: every node removes its secret exponent Z from both
// cypher fields by taking the Z-th root. Each adapter call uses its own
// scratch element.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "crypto/cyclic/intbuffer.h"
#include "gpumaths/gpumaths.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::precomputation {

class RevealStream;

class revealSubstreamInterface {
 public:
  virtual ~revealSubstreamInterface() = default;
  virtual RevealStream* getSubStream() = 0;
};

class RevealStream : public services::Stream, public revealSubstreamInterface {
 public:
  std::string GetName() const override { return "PrecompRevealStream"; }
  // Sources: 0 the round buffer (its Z), 3 the accelerator stream pool.
  void Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) override;
  // Binds the given objects directly (the strip stream shares its own).
  // `cypherA`/`cypherB` are views of the caller's buffers.
  void LinkStream(const cyclic::Group& grp, gpumaths::StreamPool* pool, const cyclic::Int* z,
                  cyclic::IntBuffer cypherA, cyclic::IntBuffer cypherB);
  // ErrIntOutsideBatch, or ErrIntOutsideGroup when either cypher field is not
  // inside the group; the key fields are ignored.
  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override;
  // The two cypher fields only.
  ::mixmessages::Slot Output(std::uint32_t index) override;
  RevealStream* getSubStream() override { return this; }

  cyclic::Group Grp;
  gpumaths::StreamPool* StreamPool = nullptr;
  // The round buffer's Z itself (not owned).
  const cyclic::Int* Z = nullptr;
  cyclic::IntBuffer CypherPayloadA, CypherPayloadB;
};

// The Input of the reveal and strip streams: ErrIntOutsideBatch when index
// is outside `a`, ErrIntOutsideGroup when either cypher field of the slot is
// not inside the group (nothing stored), else both stored at index.
Status InputCypherFields(const cyclic::Group& grp, cyclic::IntBuffer& a, cyclic::IntBuffer& b,
                         std::uint32_t index, const ::mixmessages::Slot& slot);

// "RevealRootCoprime" (RootCoprime) and "RevealRootCoprimeGPU" (accelerator).
extern const services::Module RevealRootCoprime;
extern const services::Module RevealRootCoprimeGPU;

// Graph "PrecompReveal": one copy of "RevealRootCoprime".
std::shared_ptr<services::Graph> InitRevealGraph(const services::GraphGenerator& gc);
// Graph "PrecompRevealGPU": one copy of "RevealRootCoprimeGPU".
std::shared_ptr<services::Graph> InitRevealGPUGraph(const services::GraphGenerator& gc);

}  // namespace corvane::precomputation
