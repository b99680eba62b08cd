// Realtime permute: every node multiplies both payloads by its S and V and
// reorders the slots with its permutation (through references filled at link
// time, as in the precomputation). The graph's output threshold is 1.0.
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
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::realtime {

class PermuteStream;

class permuteSubStreamInterface {
 public:
  virtual ~permuteSubStreamInterface() = default;
  virtual PermuteStream* getPermuteSubStream() = 0;
};

class PermuteStream : public services::Stream, public permuteSubStreamInterface {
 public:
  std::string GetName() const override { return "RealtimePermuteStream"; }
  // Source 0: the round buffer (S, V, Permutations).
  void Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) override;
  // Binds S and V views of the round buffer and the given working buffers
  // and reference lists (shared with an identify stream), then fills the
  // lists through the permutation.
  void LinkStream(const cyclic::Group& grp, std::uint32_t batchSize, const std::any& buffer,
                  cyclic::IntBuffer ecrA, cyclic::IntBuffer ecrB, std::vector<cyclic::Int>* permutedA,
                  std::vector<cyclic::Int>* permutedB);
  // ErrIntOutsideBatch, or ErrIntOutsideGroup when either payload is not
  // inside the group (nothing stored).
  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override;
  ::mixmessages::Slot Output(std::uint32_t index) override;
  PermuteStream* getPermuteSubStream() override { return this; }

  cyclic::Group Grp;
  cyclic::IntBuffer S, V;
  cyclic::IntBuffer EcrPayloadA, EcrPayloadB;
  std::vector<cyclic::Int>* PayloadAPermuted = nullptr;
  std::vector<cyclic::Int>* PayloadBPermuted = nullptr;

 private:
  std::vector<cyclic::Int> ownA_, ownB_;
};

// The realtime permute and identify Input: payloads into the two buffers.
Status InputPayloads(const cyclic::Group& grp, cyclic::IntBuffer& a, cyclic::IntBuffer& b,
                     std::uint32_t index, const ::mixmessages::Slot& slot);

// "PermuteRealtime": Mul2, default threads.
extern const services::Module PermuteRealtime;

// Graph "RealtimePermute", made from ModifyGraphGeneratorForPermute(gc).
std::shared_ptr<services::Graph> InitPermuteGraph(const services::GraphGenerator& gc);

}  // namespace corvane::realtime
