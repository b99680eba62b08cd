// Realtime identify (last node only): permutes like realtime permute, then
// multiplies every output slot by the round's precomputation result, which
// leaves the mixed, decrypted payloads. The identify module starts only once
// every slot has been permuted (start threshold 1.0). Output payloads always
// have the prime's full byte width (left-padded with zero bytes).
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
#include "server/graphs/realtime/permute.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::realtime {

class IdentifyStream;

class identifyStreamInterface {
 public:
  virtual ~identifyStreamInterface() = default;
  virtual IdentifyStream* getIdentifyStream() = 0;
};

class IdentifyStream : public services::Stream, public identifyStreamInterface, public permuteSubStreamInterface {
 public:
  std::string GetName() const override { return "RealtimeIdentifyStream"; }
  // Source 0: the round buffer.
  void Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) override;
  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override;
  ::mixmessages::Slot Output(std::uint32_t index) override;
  IdentifyStream* getIdentifyStream() override { return this; }
  PermuteStream* getPermuteSubStream() override { return &Permute; }

  cyclic::Group Grp;
  cyclic::IntBuffer EcrPayloadA, EcrPayloadB;
  std::vector<cyclic::Int> EcrPayloadAPermuted, EcrPayloadBPermuted;
  cyclic::IntBuffer PayloadAPrecomputation, PayloadBPrecomputation;
  PermuteStream Permute;
};

// "Identify": Mul2, start threshold 1.0.
extern const services::Module Identify;

// Graph "RealtimeIdentify": "PermuteRealtime" -> "Identify".
std::shared_ptr<services::Graph> InitIdentifyGraph(const services::GraphGenerator& gc);

}  // namespace corvane::realtime
