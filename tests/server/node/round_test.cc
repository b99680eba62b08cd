// The round composition: graphs, transmission handlers, time limits and
// response rules by the node's position in the topology.
#include "server/node/round.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpumaths/gpumaths.h"
#include "mixmessages.pb.h"
#include "server/services/graph.h"

namespace corvane::node {
namespace {

// Only the last byte varies, so ids built from different numbers are distinct. The topologies here
// have at most 3 nodes and use numbers from 0 up, which leaves 200 free for a node outside them.
id::Node NodeID(std::uint8_t i) {
  std::array<std::uint8_t, id::ArrIDLen> b{};
  b[0] = 0xA0;
  b[31] = i;
  return id::Node(b);
}

// The node at index i has the id NodeID(i), so a test can name a member by its position.
connect::Circuit Topology(int nodes) {
  std::vector<id::Node> ids;
  for (int i = 0; i < nodes; ++i) ids.push_back(NodeID(static_cast<std::uint8_t>(i)));
  return connect::Circuit(ids);
}

// The error callback drops what it gets: these tests look at graph names only and never run a
// graph.
services::GraphGenerator Generator() {
  return services::NewGraphGenerator(
      4, [](const std::string&, const std::string&, const Error&) {}, 2, 4, 0.0f);
}

// Handlers that name themselves in the error they return.
phase::Transmit Named(const char* name) {
  // The lambda keeps the pointer, not a copy of the text, so name must outlive the handler. The
  // string literals passed below do. It ignores its arguments, which lets HandlerName call it with
  // dummies.
  return [name](id::Round, phase::GenericInstance*, const phase::GetChunk&, const phase::GetMessage&) -> Status {
    return Fail(name);
  };
}

const phase::TransmissionHandlers& Handlers() {
  // Built once and shared by reference. A test that wants to change a handler must copy the struct
  // first, as the death test does.
  static const phase::TransmissionHandlers h{
      .TransmitPhase = Named("TransmitPhase"),
      .StreamTransmitPhase = Named("StreamTransmitPhase"),
      .TransmitRoundPublicKey = Named("TransmitRoundPublicKey"),
      .TransmitPrecompResult = Named("TransmitPrecompResult"),
      .TransmitFinishRealtime = Named("TransmitFinishRealtime"),
  };
  return h;
}

std::string HandlerName(const phase::Phase& p) {
  // Handlers cannot be compared with each other, so the handler is called and identified by its
  // error text. The null instance and the empty chunk and message getters are fine only because
  // the handlers come from Named.
  auto st = p.GetTransmissionHandler()(
      1, nullptr, [] { return std::optional<services::Chunk>(); }, [](std::uint32_t) { return ::mixmessages::Slot(); });
  return st.has_value() ? "none" : st.error().Text();
}

// Adds nothing to the base class. Only a non-null pointer to it is needed to have the GPU graphs
// chosen.
class FakePool final : public gpumaths::StreamPool {};

TEST(RoundComponentsTest, PhasesFollowTheNodesPosition) {
  const char* TP = "TransmitPhase";
  const char* STP = "StreamTransmitPhase";
  const char* TRPK = "TransmitRoundPublicKey";
  const char* TPR = "TransmitPrecompResult";
  const char* TFR = "TransmitFinishRealtime";
  struct Case {
    int nodes;
    int position;  // -1: not in the topology
    bool disableStreaming;
    bool gpu;
    std::array<const char*, 7> graphs;
    std::array<const char*, 7> handlers;
  };
  // Both graph tables are indexed by phase number. The last node differs from the others at index
  // 4, where it strips instead of reveals, and at index 6, where it identifies instead of
  // permutes.
  const std::array<const char*, 7> middle = {"PrecompGenerate", "Share", "PrecompDecrypt", "PrecompPermute",
                                             "PrecompReveal", "RealtimeDecrypt", "RealtimePermute"};
  const std::array<const char*, 7> last = {"PrecompGenerate", "Share", "PrecompDecrypt", "PrecompPermute",
                                           "PrecompStrip", "RealtimeDecrypt", "RealtimeIdentify"};
  const std::array<const char*, 7> streamed = {TP, TP, STP, STP, STP, STP, STP};
  // The last node replaces three entries of the streamed row: index 1 sends the round public key,
  // index 4 the precomputation result and index 6 the end of realtime. These three stay the same
  // when streaming is disabled.
  const std::array<const char*, 7> lastStreamed = {TP, TRPK, STP, STP, TPR, STP, TFR};
  // Being last is what matters here: positions 0 and 1 of 3 and a node outside the topology share
  // one set, while the only node of a one-node topology gets the last node's set. Disabling
  // streaming turns just the StreamTransmitPhase entries into TransmitPhase. With a pool, only the
  // graphs at index 2, 3 and 4 change to their GPU versions.
  const Case cases[] = {
      {3, 0, false, false, middle, streamed},
      {3, 1, false, false, middle, streamed},
      {3, 2, false, false, last, lastStreamed},
      {3, -1, false, false, middle, streamed},
      {1, 0, false, false, last, lastStreamed},
      {3, 1, true, false, middle, {TP, TP, TP, TP, TP, TP, TP}},
      {3, 2, true, false, last, {TP, TRPK, TP, TP, TPR, TP, TFR}},
      {3, 1, false, true,
       {"PrecompGenerate", "Share", "PrecompDecryptGPU", "PrecompPermuteGPU", "PrecompRevealGPU", "RealtimeDecrypt",
        "RealtimePermute"},
       streamed},
      {2, 1, false, true,
       {"PrecompGenerate", "Share", "PrecompDecryptGPU", "PrecompPermuteGPU", "PrecompStripGPU", "RealtimeDecrypt",
        "RealtimeIdentify"},
       lastStreamed},
  };
  FakePool pool;
  for (const Case& c : cases) {
    const auto topology = Topology(c.nodes);
    const id::Node self = c.position >= 0 ? topology.GetNodeAtIndex(c.position) : NodeID(200);
    // The limit differs by position, for example 5002 ms at position 2 and 4999 ms at -1, so a
    // fixed value inside the composition could not pass for each case.
    const auto timeout = std::chrono::milliseconds(5000 + c.position);
    auto [phases, responses] = NewRoundComponents(Generator(), topology, self, timeout, c.gpu ? &pool : nullptr,
                                                  c.disableStreaming, Handlers());
    const std::string label = std::to_string(c.position) + "/" + std::to_string(c.nodes) +
                              (c.disableStreaming ? " unary" : "") + (c.gpu ? " gpu" : "");
    // This must stop the test on a mismatch, since the loop below indexes seven phases.
    ASSERT_EQ(phases.size(), 7u) << label;
    for (std::uint32_t i = 0; i < 7; ++i) {
      // The vector has to be ordered by phase number, so that an index into it and a phase type
      // agree.
      EXPECT_EQ(phase::Number(phases[i]->GetType()), i) << label;
      EXPECT_EQ(phases[i]->GetGraph()->GetName(), c.graphs[i]) << label << " phase " << i;
      EXPECT_EQ(HandlerName(*phases[i]), c.handlers[i]) << label << " phase " << i;
      EXPECT_EQ(phases[i]->GetTimeout(), timeout) << label;
    }
  }
}

TEST(RoundComponentsTest, RulesFollowTheNodesPosition) {
  struct Case {
    int nodes;
    int position;
    bool firstRules;
  };
  // For the response rules it is being first that counts, unlike the graphs and handlers above. A
  // one-node topology is both, so it gets the first node's rules here and the last node's graphs
  // there.
  for (const Case& c : {Case{3, 0, true}, Case{3, 1, false}, Case{3, 2, false}, Case{3, -1, false},
                        Case{1, 0, true}}) {
    const auto topology = Topology(c.nodes);
    const id::Node self = c.position >= 0 ? topology.GetNodeAtIndex(c.position) : NodeID(200);
    auto [phases, responses] =
        NewRoundComponents(Generator(), topology, self, std::chrono::seconds(5), nullptr, false, Handlers());
    const std::string label = std::to_string(c.position) + "/" + std::to_string(c.nodes);
    // The first node has no rule for these three tags, which accounts for its 7 rules against 10
    // elsewhere.
    EXPECT_EQ(responses.count("PrecompShare"), c.firstRules ? 0u : 1u) << label;
    EXPECT_EQ(responses.count("PrecompReveal"), c.firstRules ? 0u : 1u) << label;
    EXPECT_EQ(responses.count("RealPermute"), c.firstRules ? 0u : 1u) << label;
    EXPECT_EQ(responses.size(), c.firstRules ? 7u : 10u) << label;
    const auto& gen = *responses.at("PrecompGeneration");
    // On the first node a PrecompGeneration message is looked up in, and returns to, the
    // PrecompShare phase. On other nodes it stays with PrecompGeneration. Both expect the Active
    // state.
    EXPECT_EQ(gen.GetPhaseLookup(), c.firstRules ? phase::PrecompShare : phase::PrecompGeneration) << label;
    EXPECT_EQ(gen.GetReturnPhase(), c.firstRules ? phase::PrecompShare : phase::PrecompGeneration) << label;
    EXPECT_EQ(gen.GetExpectedStates(), std::vector<phase::State>{phase::Active}) << label;
    struct Chain {
      const char* tag;
      phase::Type own, next;
    };
    // For these tags the first node expects its own phase to be Verified already and then moves to
    // the next one: PrecompDecrypt is looked up in PrecompDecrypt and returns PrecompPermute.
    // Other nodes expect Active and return the same phase.
    for (const Chain& ch : {Chain{"PrecompDecrypt", phase::PrecompDecrypt, phase::PrecompPermute},
                            Chain{"PrecompPermute", phase::PrecompPermute, phase::PrecompReveal},
                            Chain{"RealDecrypt", phase::RealDecrypt, phase::RealPermute}}) {
      const auto& r = *responses.at(ch.tag);
      EXPECT_EQ(r.GetPhaseLookup(), ch.own) << label << " " << ch.tag;
      EXPECT_EQ(r.GetExpectedStates(), std::vector<phase::State>{c.firstRules ? phase::Verified : phase::Active})
          << label << " " << ch.tag;
      EXPECT_EQ(r.GetReturnPhase(), c.firstRules ? ch.next : ch.own) << label << " " << ch.tag;
    }
    struct Confirm {
      const char* tag;
      phase::Type type;
    };
    // The verification rules do not depend on position: each expects Computed and both looks up
    // and returns its own phase.
    for (const Confirm& v : {Confirm{"PrecompShareVerification", phase::PrecompShare},
                             Confirm{"PrecompRevealVerification", phase::PrecompReveal},
                             Confirm{"RealPermuteVerification", phase::RealPermute}}) {
      const auto& r = *responses.at(v.tag);
      EXPECT_EQ(r.GetExpectedStates(), std::vector<phase::State>{phase::Computed}) << label << " " << v.tag;
      EXPECT_EQ(r.GetPhaseLookup(), v.type) << label << " " << v.tag;
      EXPECT_EQ(r.GetReturnPhase(), v.type) << label << " " << v.tag;
    }
  }
}

// With two nodes, NodeID(0) is not last and would not use TransmitPrecompResult itself. The
// process still has to stop, so the check covers the full set of handlers whatever the node's
// position.
TEST(RoundComponentsDeathTest, AMissingHandlerStopsTheProcess) {
  phase::TransmissionHandlers partial = Handlers();
  partial.TransmitPrecompResult = nullptr;
  // The statement runs in a child process, and the text is matched against what that process
  // writes to stderr before it dies.
  EXPECT_DEATH(NewRoundComponents(Generator(), Topology(2), NodeID(0), std::chrono::seconds(5), nullptr, false,
                                  partial),
               "Round composition without a TransmitPrecompResult transmission handler");
}

}  // namespace
}  // namespace corvane::node
