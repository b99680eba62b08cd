/*
 * Composes what a node needs for one round: the phases it runs and the table saying which incoming
 * message starts or verifies which of them. NewRoundComponents finds the node's position in the
 * topology and derives two flags from it. Being last affects just the phases, through their graphs
 * and broadcasts, while being first affects just the response table. The two halves have to agree:
 * a phase built with verification needs a matching "Verification" rule in the table.
 */
#include "server/node/round.h"

#include <string>

#include "primitives/log/log.h"
#include "server/graphs/precomputation/decrypt.h"
#include "server/graphs/precomputation/generate.h"
#include "server/graphs/precomputation/permute.h"
#include "server/graphs/precomputation/reveal.h"
#include "server/graphs/precomputation/share.h"
#include "server/graphs/precomputation/strip.h"
#include "server/graphs/realtime/decrypt.h"
#include "server/graphs/realtime/identify.h"
#include "server/graphs/realtime/permute.h"

namespace corvane::node {

namespace {

// All five handlers are demanded whatever the node's position, so a middle node stops the process
// over a missing TransmitFinishRealtime too. A gap in the wiring thus shows at the first round
// composed, not when some node first becomes last.
void requireHandlers(const phase::TransmissionHandlers& h) {
  const std::pair<const phase::Transmit*, const char*> all[] = {
      {&h.TransmitPhase, "TransmitPhase"},
      {&h.StreamTransmitPhase, "StreamTransmitPhase"},
      {&h.TransmitRoundPublicKey, "TransmitRoundPublicKey"},
      {&h.TransmitPrecompResult, "TransmitPrecompResult"},
      {&h.TransmitFinishRealtime, "TransmitFinishRealtime"},
  };
  for (const auto& [handler, name] : all) {
    if (!*handler) log::Fatalf("Round composition without a {} transmission handler", name);
  }
}

// The seven phases in round order; `last` picks the last node's graphs and
// broadcasts.
std::vector<std::shared_ptr<phase::Phase>> newPhases(const services::GraphGenerator& generator, bool last,
                                                     std::chrono::nanoseconds timeout, bool gpu,
                                                     bool disableStreaming,
                                                     const phase::TransmissionHandlers& handlers) {
  using phase::Type;
  // The chain handler for phases that pass their output on to another node. Phases ending in a
  // broadcast on the last node replace it there.
  const phase::Transmit& T = disableStreaming ? handlers.TransmitPhase : handlers.StreamTransmitPhase;
  const auto shareGen = services::NewGraphGenerator(1, generator.GetErrorHandler(), 1, 1, 0.0f);

  // Gives every phase the same time limit and leaves the graph, type, handler and verification
  // flag to the caller. The flag is true for share, reveal and realtime permute, the three phases
  // newResponses adds a "Verification" rule for.
  auto def = [&](std::shared_ptr<services::Graph> g, Type t, const phase::Transmit& h, bool verify) {
    return phase::New(phase::Definition{.Graph = std::move(g),
                                        .Type = t,
                                        .TransmissionHandler = h,
                                        .Timeout = timeout,
                                        .DoVerification = verify});
  };
  namespace pre = precomputation;
  std::vector<std::shared_ptr<phase::Phase>> phases;
  phases.push_back(def(pre::InitGenerateGraph(generator), phase::PrecompGeneration, handlers.TransmitPhase, false));
  phases.push_back(def(pre::InitShareGraph(shareGen), phase::PrecompShare,
                       last ? handlers.TransmitRoundPublicKey : handlers.TransmitPhase, true));
  // `gpu` affects the precomputation decrypt, permute and reveal or strip graphs; generation,
  // share and both realtime phases use the same graphs either way.
  phases.push_back(def(gpu ? pre::InitDecryptGPUGraph(generator) : pre::InitDecryptGraph(generator),
                       phase::PrecompDecrypt, T, false));
  phases.push_back(def(gpu ? pre::InitPermuteGPUGraph(generator) : pre::InitPermuteGraph(generator),
                       phase::PrecompPermute, T, false));
  std::shared_ptr<services::Graph> reveal;
  // The last node strips where the others reveal, yet the phase keeps the type PrecompReveal, so
  // messages and timings address it alike on every node.
  if (last) {
    reveal = gpu ? pre::InitStripGPUGraph(generator) : pre::InitStripGraph(generator);
  } else {
    reveal = gpu ? pre::InitRevealGPUGraph(generator) : pre::InitRevealGraph(generator);
  }
  phases.push_back(def(std::move(reveal), phase::PrecompReveal, last ? handlers.TransmitPrecompResult : T, true));
  phases.push_back(def(realtime::InitDecryptGraph(generator), phase::RealDecrypt, T, false));
  phases.push_back(def(last ? realtime::InitIdentifyGraph(generator) : realtime::InitPermuteGraph(generator),
                       phase::RealPermute, last ? handlers.TransmitFinishRealtime : T, true));
  return phases;
}

// Which phase each message feeds, and in which state it may arrive: the
// first node takes each chain back from the last node into its next
// phase, every other node feeds the phase the message names; the last
// node's broadcasts verify the phases that wait for them.
phase::ResponseMap newResponses(bool first) {
  using phase::Type;
  phase::ResponseMap responses;
  // Files a rule under its message tag: the message is accepted while phase `source` is in
  // `state`, and its data goes to phase `execute`. Tags are keys, so a second rule with the same
  // tag would replace the first.
  auto rule = [&](const std::string& tag, Type source, phase::State state, Type execute) {
    responses[tag] = phase::NewResponse(phase::ResponseDefinition(source, {state}, execute));
  };
  using phase::Active;
  using phase::Computed;
  using phase::Verified;
  const std::string verification = "Verification";
  if (first) {
    rule("PrecompGeneration", phase::PrecompShare, Active, phase::PrecompShare);
    // A "PrecompDecrypt" message reaching the first node is the chain's output coming back from
    // the last node. The node's own decrypt phase must already be Verified, and the data feeds its
    // permute phase.
    rule("PrecompDecrypt", phase::PrecompDecrypt, Verified, phase::PrecompPermute);
    rule("PrecompPermute", phase::PrecompPermute, Verified, phase::PrecompReveal);
    // There are no plain rules here for "PrecompShare", "PrecompReveal" or "RealPermute": the last
    // node ends those chains with a broadcast, which arrives under the "Verification" tags below.
    rule("RealDecrypt", phase::RealDecrypt, Verified, phase::RealPermute);
  } else {
    rule("PrecompGeneration", phase::PrecompGeneration, Active, phase::PrecompGeneration);
    rule("PrecompShare", phase::PrecompShare, Active, phase::PrecompShare);
    rule("PrecompDecrypt", phase::PrecompDecrypt, Active, phase::PrecompDecrypt);
    rule("PrecompPermute", phase::PrecompPermute, Active, phase::PrecompPermute);
    rule("PrecompReveal", phase::PrecompReveal, Active, phase::PrecompReveal);
    rule("RealDecrypt", phase::RealDecrypt, Active, phase::RealDecrypt);
    rule("RealPermute", phase::RealPermute, Active, phase::RealPermute);
  }
  // These three apply at every position. The phase must have finished its own work (Computed)
  // before the broadcast is accepted, and the message acts on that same phase instead of starting
  // the next.
  rule("PrecompShare" + verification, phase::PrecompShare, Computed, phase::PrecompShare);
  rule("PrecompReveal" + verification, phase::PrecompReveal, Computed, phase::PrecompReveal);
  rule("RealPermute" + verification, phase::RealPermute, Computed, phase::RealPermute);
  return responses;
}

}  // namespace

RoundComponents NewRoundComponents(const services::GraphGenerator& generator, const connect::Circuit& topology,
                                   const id::Node& nodeID, std::chrono::nanoseconds timeout,
                                   gpumaths::StreamPool* pool, bool disableStreaming,
                                   const phase::TransmissionHandlers& handlers) {
  requireHandlers(handlers);
  const int position = topology.GetNodeLocation(nodeID);
  // In a topology of three nodes, position 0 is first, 1 is neither and 2 is last.
  const bool first = position == 0;
  const bool last = position == topology.Len() - 1;
  return {newPhases(generator, last, timeout, pool != nullptr, disableStreaming, handlers), newResponses(first)};
}

}  // namespace corvane::node
