// A test instance and a small round whose phases run on a resource queue.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cyclic/modp.h"
#include "mixmessages.pb.h"
#include "server/internal/phase/test_graph.h"
#include "server/internal/resource_queue.h"
#include "server/internal/round/manager.h"

namespace corvane::internal::testing {

// The array is zeroed before its first byte is set, so each call gives an equal ID and separate
// calls can be compared as the same node.
inline id::Node testNode() {
  std::array<std::uint8_t, id::ArrIDLen> b{};
  b[0] = 0xAB;
  return id::Node(b);
}

class testInstance final : public ResourceQueueInstance {
 public:
  std::string String() const override { return testNode().String() + ":11420"; }
  id::Node GetID() const override { return testNode(); }
  round::Manager& GetRoundManager() override { return manager; }
  // Said on standard error, where a death test reads it.
  void RoundFailed(id::Round round, const std::string& text) override {
    std::fprintf(stderr, "round %llu error reported: %s\n", static_cast<unsigned long long>(round), text.c_str());
  }
  // Calling an empty std::function throws, so a test that sets no hook gets the empty string,
  // meaning nothing holds the phase up.
  std::string HeldUpBy(phase::Type type) override { return heldUpBy ? heldUpBy(type) : std::string(); }
  round::Manager manager;
  std::function<std::string(phase::Type)> heldUpBy;
};

// The defaults let a test name just a type and a handler; timeout tests shorten the last field.
struct phaseSpec {
  phase::Type type;
  phase::Transmit handler;
  std::uint32_t inputSize = 1;
  std::uint32_t outputSize = 1;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
};

// A round of the given phases (round 5, one node), stored in the manager.
inline std::shared_ptr<round::Round> makeRound(testInstance& inst, std::vector<phaseSpec> specs,
                                               std::uint32_t batchSize) {
  // The group is built on the first call and shared by later rounds in the process.
  static const cyclic::Group grp = cyclic::Modp2048();
  std::vector<std::shared_ptr<phase::Phase>> phases;
  for (auto& s : specs) {
    phases.push_back(phase::New(phase::Definition{
        .Graph = corvane::testing::testGraph(phase::String(s.type) + "Graph", s.inputSize, s.outputSize),
        .Type = s.type,
        .TransmissionHandler = s.handler,
        .Timeout = s.timeout,
        .DoVerification = s.type == phase::PrecompShare}));
  }
  // The circuit holds this one node, which is therefore both its first and its last.
  auto r = round::New(grp, nullptr, 5, phases, {}, connect::NewCircuit({testNode()}), testNode(),
                      batchSize, nullptr, nullptr, "127.0.0.1:11420");
  inst.manager.AddRound(*r);
  return *r;
}

// Feeds slots 0 .. batchSize - 1 (slot i carries i + 1) one at a time.
inline void feed(phase::Phase& p, std::uint32_t batchSize) {
  for (std::uint32_t i = 0; i < batchSize; ++i) {
    ::mixmessages::Slot s;
    // Slots start at 0, so i + 1 keeps even slot 0 distinguishable from an unfed one; after
    // doubling, slot 3 holds 8.
    s.set_index(i + 1);
    (void)p.Input(i, s);
    // Send releases the range [i, i + 1) for processing, so the slot must be stored before it.
    p.Send(services::NewChunk(i, i + 1));
  }
}

inline int countTag(const phase::Phase& p, const std::string& tag) {
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise; an unknown tag gives 0.
  for (const auto& e : p.GetMeasure().GetEvents()) n += e.Tag == tag;
  return n;
}

}  // namespace corvane::internal::testing
