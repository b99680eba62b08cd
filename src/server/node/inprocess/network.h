// An in-process network of N local nodes that runs whole rounds: the
// precomputation and realtime of every node, on the real rounds, phases,
// response tables and one resource queue per node.
//
// Each node has its own round manager, resource queue, random stream pool
// and user registry; a round gets, on every node, the seven phases, the
// verification flags and the response table of that node's position in the
// round's topology. The phases' transmission handlers (of the phase.Transmit
// form) hand their output to the next node in memory, in topology order: the
// receiving node finds the phase the message feeds through its round manager
// (waiting for the phase state the response table asks for), offers it to
// its resource queue and feeds it slot by slot. The last node's broadcasts
// (the round public key, the precomputation results, the end of realtime)
// reach every node the same way. What a receiving node does with each
// message is the round protocol of server/io/protocol.h, the one the
// networked receivers run; comms, authentication tokens and activity waits
// are left out; the graphs, rounds and queue are exactly those of a
// networked node.
//
// Thread safety: a Network runs one round at a time; Precompute, Realtime and
// Release are called from one thread. The nodes' handlers run on the
// resource queues' transmission threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "comms/connect/circuit.h"
#include "crypto/cyclic/group.h"
#include "crypto/csprng/csprng.h"
#include "crypto/fastrng/fastrng.h"
#include "mixmessages.pb.h"
#include "primitives/id/id.h"
#include "server/internal/phase/phase.h"
#include "server/internal/phase/response.h"
#include "server/internal/resource_queue.h"
#include "server/internal/round/manager.h"
#include "server/internal/round/round.h"
#include "server/io/protocol.h"
#include "server/internal/phase/transmission.h"
#include "server/services/graph_generator.h"

namespace corvane::globals {
class UserRegistry;
}

namespace corvane::inprocess {

class Network;

struct Options {
  std::uint32_t NumNodes = 3;
  // Graph generator settings (the node's graphgen.* defaults); 0 threads
  // means one per logical processor.
  std::uint32_t MinInputSize = 4;
  std::uint8_t DefaultNumThreads = 0;
  std::uint32_t OutputSize = 4;
  float OutputThreshold = 0;
  // The time limit of every phase (a node's PRECOMPUTING handler uses 5 s).
  std::chrono::nanoseconds PhaseTimeout = std::chrono::seconds(5);
  // Send every phase's output as one batch instead of slot by slot.
  bool DisableStreaming = false;
  // Random stream pool of each node.
  std::uint64_t RngScalingFactor = 10000;
  std::uint64_t RngStreams = 0;  // 0: one per logical processor
  // The entropy of every node's random streams (tests seed it to repeat a
  // round; with one stream and one worker thread per module the draws are
  // then the same from run to run).
  csprng::SourceConstructor NewEntropy = csprng::NewSystemRNG;
  // How long Precompute and Realtime wait for the round to finish.
  std::chrono::nanoseconds RoundTimeout = std::chrono::minutes(10);
  // Makes each node's user registry (required).
  std::function<std::unique_ptr<globals::UserRegistry>()> NewRegistry;
};

// A finished realtime batch, as the last node hands it to its gateway.
struct CompletedRound {
  id::Round RoundID = 0;
  std::vector<::mixmessages::Slot> Round;
};

// One local node: the instance its resource queue and transmission handlers
// see.
class LocalNode final : public internal::ResourceQueueInstance {
 public:
  LocalNode(Network& net, int index, id::Node nodeID, std::unique_ptr<globals::UserRegistry> registry,
            std::unique_ptr<fastRNG::StreamGenerator> rng);
  ~LocalNode() override;

  // "<node id>:<index>" (the index stands in for the listening port).
  std::string String() const override;
  id::Node GetID() const override { return id_; }
  round::Manager& GetRoundManager() override { return manager_; }

  int Index() const { return index_; }
  globals::UserRegistry& GetUserRegistry() { return *registry_; }
  internal::ResourceQueue& GetResourceQueue() { return *queue_; }
  fastRNG::StreamGenerator& GetRngStreamGen() { return *rng_; }
  Network& GetNetwork() { return net_; }

 private:
  friend class Network;
  Network& net_;
  int index_;
  id::Node id_;
  std::unique_ptr<globals::UserRegistry> registry_;
  std::unique_ptr<fastRNG::StreamGenerator> rng_;
  round::Manager manager_;
  std::unique_ptr<internal::ResourceQueue> queue_;
};

// Wall-clock figures of one phase type across the nodes of a round.
struct PhaseTiming {
  phase::Type Type = phase::PrecompGeneration;
  // From the first slot fed to the phase on any node to the last output
  // pulled on any node ("Receive First Slot" to "Finish Last Slot").
  std::chrono::nanoseconds Span{0};
};

class Network {
 public:
  // N nodes over `grp` with fresh identifiers, each node's resource queue
  // started. Errors: fewer than one node, no registry factory.
  static Result<std::unique_ptr<Network>> New(const cyclic::Group& grp, Options opts);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  int Len() const { return static_cast<int>(nodes_.size()); }
  LocalNode& Node(int i) { return *nodes_.at(static_cast<std::size_t>(i)); }
  const cyclic::Group& Group() const { return grp_; }
  const std::shared_ptr<connect::Circuit>& Topology() const { return topology_; }
  const services::GraphGenerator& Generator() const { return generator_; }
  const Options& GetOptions() const { return opts_; }

  // Makes round `roundID` of `batchSize` slots on every node and runs its
  // precomputation; returns once every node holds the precomputation
  // results (what moves a networked node to STANDBY). Error: a batch size
  // of 0, a round id in use, or the round not finishing within RoundTimeout.
  Status Precompute(id::Round roundID, std::uint32_t batchSize);
  // Feeds the batch (one client message per slot) to the first node's
  // realtime decrypt phase and returns the last node's completed batch once
  // every node has verified the end of realtime. Errors: unknown round, a
  // batch whose size is not the round's, the round not ready for realtime,
  // or the time limit.
  Result<CompletedRound> Realtime(id::Round roundID, const std::vector<::mixmessages::Slot>& batch);
  // Erases the round's buffers and removes it from every node.
  void Release(id::Round roundID);
  // Gives the round up on every node: the graphs of all its phases are
  // ended, so no handler or queue waits for their output, and the handlers
  // pass nothing of it on. Realtime does this when the batch is refused;
  // the destructor for every round still held. The round stays held until
  // Release.
  void EndRound(id::Round roundID);
  bool Ended(id::Round roundID);

  // The round as node i holds it.
  Result<std::shared_ptr<round::Round>> GetRound(int node, id::Round roundID);
  // Per phase type (in round order): the span across the nodes, from the
  // measurements the phases recorded.
  std::vector<PhaseTiming> PhaseTimings(id::Round roundID);

  // The in-memory transmission handlers the nodes' rounds are composed with
  // (node::NewRoundComponents).
  static const phase::TransmissionHandlers& Handlers();

  // --- what the in-memory handlers call on the receiving node ---
  // Each checks what a transport would (the round, the sender) and hands
  // the rest to the round protocol (server/io/protocol.h), as the networked
  // receivers do.
  // A phase's output (all slots, by position) arriving at node `to` from
  // node `from`.
  Status ReceivePostPhase(LocalNode& to, const LocalNode& from, ::mixmessages::Batch batch);
  // The streaming form: the receiving phase is looked up and queued first,
  // then each slot is fed by its own Index as it is produced.
  Result<std::shared_ptr<phase::Phase>> BeginStreamPostPhase(LocalNode& to, const LocalNode& from,
                                                             id::Round roundID, phase::Type fromPhase);
  Status ReceivePostRoundPublicKey(LocalNode& to, const LocalNode& from, id::Round roundID,
                                   const std::string& key);
  Status ReceivePostPrecompResult(LocalNode& to, const LocalNode& from, id::Round roundID,
                                  const google::protobuf::RepeatedPtrField<::mixmessages::Slot>& slots);
  Status ReceiveFinishRealtime(LocalNode& to, const LocalNode& from, id::Round roundID);
  // The last node's completed batch.
  Status SendCompleted(CompletedRound completed);

  LocalNode& NextNode(const LocalNode& n);

 private:
  Network(const cyclic::Group& grp, Options opts, services::GraphGenerator generator);

  struct progress {
    std::mutex mu;
    std::condition_variable cv;
    int standby = 0;
    int finished = 0;
  };
  io::Receiver receiverOf(LocalNode& n);
  std::shared_ptr<progress> progressOf(id::Round roundID);
  void markStandby(id::Round roundID);
  void markFinished(id::Round roundID);
  bool waitFor(id::Round roundID, bool standby, std::chrono::nanoseconds limit);
  // The round on every node, in node order; on a failure none is kept.
  Result<std::vector<std::shared_ptr<round::Round>>> makeRounds(id::Round roundID, std::uint32_t batchSize);

  cyclic::Group grp_;
  Options opts_;
  services::GraphGenerator generator_;
  std::vector<std::unique_ptr<LocalNode>> nodes_;
  std::shared_ptr<connect::Circuit> topology_;
  Queue<CompletedRound> completed_{100};

  std::mutex progressMu_;
  std::map<id::Round, std::shared_ptr<progress>> progress_;
  // Rounds made and not released, and those given up (guarded by
  // progressMu_).
  std::set<id::Round> rounds_;
  std::set<id::Round> ended_;
};

// The number of 256-bit-exponent modular exponentiations one node performs
// per slot in a round's precomputation at that position: 4 in decrypt, 4 in
// permute, 2 in reveal (also on the last node, whose strip step adds only
// inverses and products).
inline constexpr int kPrecompExpsPerSlot = 10;

}  // namespace corvane::inprocess
