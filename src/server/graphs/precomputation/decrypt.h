// Precomputation decrypt: every node folds its keys R (first payload) and U
// (second payload) into a running ElGamal-style encryption under the round's
// public cypher key.
//
// The stream views the round buffer's R, U, Y_R, Y_U and its CypherPublicKey
// element itself, so a key stored after linking (when the round public key
// arrives) is what the adapter uses. Each slot is written only by the worker
// thread that holds its assignment.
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
#include "server/internal/round/generator_terms.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::precomputation {

class DecryptStream;

class PrecompDecryptSubstreamInterface {
 public:
  virtual ~PrecompDecryptSubstreamInterface() = default;
  virtual DecryptStream* GetPrecompDecryptSubStream() = 0;
};

class DecryptStream : public services::Stream, public PrecompDecryptSubstreamInterface {
 public:
  std::string GetName() const override { return "PrecompDecryptStream"; }
  // Sources: 0 the round buffer, 3 the accelerator stream pool (optional).
  void Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) override;
  // ErrIntOutsideBatch, or ErrIntOutsideGroup when any of the four fields is
  // not inside the group; nothing is stored then.
  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override;
  ::mixmessages::Slot Output(std::uint32_t index) override;
  DecryptStream* GetPrecompDecryptSubStream() override { return this; }

  cyclic::Group Grp;
  // The round buffer's CypherPublicKey itself (not owned).
  const cyclic::Int* PublicCypherKey = nullptr;
  // The round buffer's table of that key (not owned; none: no table).
  cyclic::FixedBaseCache* PublicCypherKeyTable = nullptr;
  // The round buffer's generator terms (not owned; none: computed inline).
  round::GeneratorTerms* Terms = nullptr;
  gpumaths::StreamPool* StreamPool = nullptr;
  cyclic::IntBuffer R, U, Y_R, Y_U;
  cyclic::IntBuffer KeysPayloadA, CypherPayloadA, KeysPayloadB, CypherPayloadB;
};

// "DecryptElgamal" (ElGamal) and its accelerator variant "DecryptElgamalChunk".
extern const services::Module DecryptElgamal;
extern const services::Module DecryptElgamalChunk;

// Graph "PrecompDecrypt": one copy of "DecryptElgamal".
std::shared_ptr<services::Graph> InitDecryptGraph(const services::GraphGenerator& gc);
// Graph "PrecompDecryptGPU": one copy of "DecryptElgamalChunk".
std::shared_ptr<services::Graph> InitDecryptGPUGraph(const services::GraphGenerator& gc);

}  // namespace corvane::precomputation
