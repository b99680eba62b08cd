// Precomputation strip (last node only): takes the last Z-th root of both
// cypher fields, then combines them with the final encrypted keys kept by
// the permute phase into the round's precomputation results:
// PayloadAPrecomputation[i] = CypherPayloadA[i]^(1/Z) * EncryptedKeysA[i]^-1,
// and likewise for B.
//
// The graph is reveal -> inverse -> product; each assignment passes the
// three modules in turn, so one slot is never handled by two modules at
// once. The embedded reveal stream shares this stream's group, pool, Z and
// cypher buffers.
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
#include "server/graphs/precomputation/reveal.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::precomputation {

class StripStream;

class stripSubstreamInterface {
 public:
  virtual ~stripSubstreamInterface() = default;
  virtual StripStream* GetStripSubStream() = 0;
};

class StripStream : public services::Stream, public stripSubstreamInterface, public revealSubstreamInterface {
 public:
  std::string GetName() const override { return "PrecompStripStream"; }
  // Sources: 0 the round buffer, 3 the accelerator stream pool (optional).
  void Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) override;
  // Binds the given objects directly.
  void LinkStream(const cyclic::Group& grp, gpumaths::StreamPool* pool, cyclic::IntBuffer payloadA,
                  cyclic::IntBuffer payloadB, std::vector<cyclic::Int>* encryptedA,
                  std::vector<cyclic::Int>* encryptedB, const cyclic::Int* z, std::uint32_t batchSize);
  // As RevealStream::Input.
  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override;
  // The two key fields only: the precomputation results.
  ::mixmessages::Slot Output(std::uint32_t index) override;
  StripStream* GetStripSubStream() override { return this; }
  RevealStream* getSubStream() override { return &Reveal; }

  cyclic::Group Grp;
  gpumaths::StreamPool* StreamPool = nullptr;
  cyclic::IntBuffer PayloadAPrecomputation, PayloadBPrecomputation;
  // The round buffer's permuted key lists (filled by the permute phase).
  std::vector<cyclic::Int>* EncryptedPayloadAPrecomputation = nullptr;
  std::vector<cyclic::Int>* EncryptedPayloadBPrecomputation = nullptr;
  cyclic::IntBuffer CypherPayloadA, CypherPayloadB;
  RevealStream Reveal;
};

// "StripInverse" (Inverse, 5 threads), "StripMul2" (Mul2) and the
// accelerator variant "PrecompStripGPU".
extern const services::Module StripInverse;
extern const services::Module StripMul2;
extern const services::Module PrecompStripGPU;

// Graph "PrecompStrip": "RevealRootCoprime" -> "StripInverse" -> "StripMul2".
std::shared_ptr<services::Graph> InitStripGraph(const services::GraphGenerator& gc);
// Graph "PrecompStripGPU": one copy of "PrecompStripGPU".
std::shared_ptr<services::Graph> InitStripGPUGraph(const services::GraphGenerator& gc);

}  // namespace corvane::precomputation
