// The server instance: the running node. It owns every long-lived object
// of the node (the definition, the comms, the view of the network, the
// round manager, the resource queue, the state machine, the queues that
// hand rounds and batches between threads, the gateway's first-poll signal,
// the time limits and the group of background threads) and gives the other
// packages access to them.
//
// Lifecycle: CreateServerInstance starts the comms; Run starts the
// resource queue and the state machine (the NOT_STARTED handler runs on the
// calling thread); RestartNetwork replaces the comms once the node has its
// final certificates; Stop (or the destructor) stops every thread the
// instance owns and shuts the comms down with a deadline.
//
// Thread safety: accessors may be called from any thread. The comms are
// held in a shared pointer that RestartNetwork swaps under a lock; callers
// take a copy (GetNetwork) for the duration of their use, never a raw
// pointer kept across calls. The definition is written only before Run and
// by RestartNetwork (the two certificates), which runs before the
// permissioning poll starts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "comms/connect/circuit.h"
#include "comms/network/instance.h"
#include "comms/node/comms.h"
#include "comms/node/handler.h"
#include "crypto/cyclic/group.h"
#include "crypto/nonce/nonce.h"
#include "crypto/signature/rsa/rsa.h"
#include "primitives/id/id.h"
#include "server/globals/user.h"
#include "server/internal/definition/definition.h"
#include "server/internal/instance/first_time.h"
#include "server/internal/instance/task_group.h"
#include "server/internal/instance/timing.h"
#include "server/internal/resource_queue.h"
#include "server/internal/round/manager.h"
#include "server/internal/round/queue.h"
#include "server/internal/state/machine.h"

namespace corvane::internal {

class Instance;

// Makes the handler the comms serve for an instance (io::NewImplementation
// on a node; tests pass their own).
using ImplementationFactory = std::function<std::shared_ptr<nodecomms::Handler>(Instance&)>;

// The identifier of the gateway host added before the real gateway is
// known: "tmp" followed by 29 zero bytes.
id::Gateway TemporaryGatewayID();

// What phase `type` of a round, in `state` on node `self`, waits for and
// from whom: "its input from node <id>", "the round public key from node
// <id>", "its verification from node <id>", "the realtime batch from the
// gateway <id>"; empty when `self` is not in the circuit.
std::string AwaitedPeer(const connect::Circuit& circuit, const id::Node& self, phase::Type type, phase::State state,
                        const std::string& gateway);

class Instance final : public ResourceQueueInstance {
 public:
  static constexpr std::size_t kCompletedBatchQueueCapacity = 100;

  // Builds the instance, starts its comms on the definition's Address
  // (a start failure is an error here rather than a stop of the process),
  // makes the network instance from the definition's documents and adds
  // the gateway hosts. Errors: "Could not initialize network instance:
  // ...", "Could not update gateway connections: ...", "Count not add
  // gateway <id> as host: ...", and the comms' start error.
  static Result<std::unique_ptr<Instance>> CreateServerInstance(Definition definition,
                                                                ImplementationFactory factory,
                                                                state::Machine machine, bool noTLS,
                                                                Timing timing = {});
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the resource queue's thread, then the state machine: the
  // NOT_STARTED handler runs on this thread. Its error is returned.
  Status Run();

  // Shuts the comms down (their calls in flight get the comms' grace
  // period), replaces the two certificates of the definition, starts new
  // comms on the same address with a new handler from `factory`, adds the
  // "Permissioning" host (auth on, unlimited retries) and the real gateway
  // host with the new certificate, points the network instance at the new
  // comms and adds a host for every node of the network definition. Every
  // token a peer held is void afterwards; peers authenticate again.
  Status RestartNetwork(const ImplementationFactory& factory, bool noTLS, const std::string& nodeCert,
                        const std::string& gatewayCert);

  // Stops every thread the instance owns (the permissioning poll, realtime
  // starts, the resource queue), wakes the NOT_STARTED handler if it waits
  // for the gateway, and shuts the comms down. Idempotent; safe from any
  // thread but the instance's own background threads.
  void Stop();

  // "<node id>:<listening port>".
  std::string String() const override;

  // ---- accessors ----
  Definition& GetDefinition() { return definition_; }
  const Definition& GetDefinition() const { return definition_; }
  network::Instance& GetConsensus() { return *consensus_; }
  state::Machine& GetStateMachine() { return machine_; }
  const id::Gateway& GetGateway() const { return definition_.Gateway.ID; }
  globals::UserRegistry& GetUserRegistry() const { return *definition_.UserRegistry; }
  round::Manager& GetRoundManager() override { return roundManager_; }
  ResourceQueue& GetResourceQueue() { return resourceQueue_; }
  // The current comms (a shared copy: it stays usable across a restart).
  std::shared_ptr<nodecomms::Comms> GetNetwork() const;
  // Always none: the node has no accelerator support.
  std::nullptr_t GetStreamPool() const { return nullptr; }
  id::Node GetID() const override { return definition_.ID; }
  const rsa::PublicKey& GetPubKey() const { return definition_.PublicKey; }
  const rsa::PrivateKey& GetPrivKey() const { return definition_.PrivateKey; }
  bool IsRegistrationAuthenticated() const { return definition_.Flags.SkipReg; }
  bool GetKeepBuffers() const { return definition_.Flags.KeepBuffers; }
  bool GetDisableStreaming() const { return definition_.DisableStreaming; }
  const rsa::PublicKey& GetRegServerPubKey() const { return definition_.Permissioning.PublicKey; }
  const services::GraphGenerator& GetGraphGenerator() const { return definition_.GraphGenerator; }
  const std::string& GetMetricsLog() const { return definition_.MetricLogPath; }
  const std::string& GetServerCertPath() const { return definition_.ServerCertPath; }
  const std::string& GetGatewayCertPath() const { return definition_.GatewayCertPath; }
  const std::string& GetIP() const { return definition_.Address; }
  const std::shared_ptr<fastRNG::StreamGenerator>& GetRngStreamGen() const { return definition_.RngStreamGen; }
  const std::shared_ptr<measure::ResourceMonitor>& GetResourceMonitor() const {
    return definition_.ResourceMonitor;
  }
  std::int64_t GetRoundCreationTimeout() const { return definition_.RoundCreationTimeout; }
  // The timing record's override, else the definition's.
  std::chrono::nanoseconds GetGatewayConnnectionTimeout() const;
  FirstTime& GetGatewayFirstTime() { return gatewayPoll_; }
  round::Queue& GetCreateRoundQueue() { return createRoundQueue_; }
  round::Queue& GetRealtimeRoundQueue() { return realtimeRoundQueue_; }
  round::Queue& GetRequestNewBatchQueue() { return requestNewBatchQueue_; }
  round::CompletedQueue& GetCompletedBatchQueue() { return completedBatchQueue_; }
  bool IsReadyForGateway() const { return isGatewayReady_.load() == 1; }
  void SetGatewayAsReady() {
    std::uint32_t expected = 0;
    isGatewayReady_.compare_exchange_strong(expected, 1);
  }
  const Timing& GetTiming() const { return timing_; }
  TaskGroup& GetTasks() { return tasks_; }
  // The factory the comms were made with.
  const ImplementationFactory& GetImplementationFactory() const { return factory_; }

  // What the registration handlers read (io::InstanceRegistration adapts
  // the instance to their interface).
  // The network's cMix group; nothing while it is not known.
  std::optional<cyclic::Group> GetCmixGroup() const;
  rsa::PublicKey GetPermissioningPublicKey() const { return definition_.Permissioning.PublicKey; }
  bool GetSkipReg() const { return definition_.Flags.SkipReg; }
  std::string GetGatewayIdText() const { return definition_.Gateway.ID.String(); }
  std::uint32_t GetRegistrationNonceTTL() const { return timing_.NonceTTLSeconds; }
  // Registration nonces are issued and checked by the timing record's clock.
  nonce::Clock::time_point Now() const { return timing_.Now(); }

  // The permissioning polling thread marks each answered poll; monitoring
  // reads when the last one was (steady clock; nothing before the first).
  void MarkPollAnswered() { lastPollAnswered_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::optional<std::chrono::steady_clock::time_point> LastPollAnswered() const {
    const auto t = lastPollAnswered_.load();
    if (t == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
  }

  // The batch size of the last round made here (for the slot counter).
  void SetLastRoundBatchSize(std::uint32_t n) { lastRoundBatch_.store(n); }
  std::uint32_t LastRoundBatchSize() const { return lastRoundBatch_.load(); }

  // The newest round announced before this process first reported more
  // than NOT_STARTED (the rounds its first definition poll brought). Those
  // rounds ran, or are under way, without this process: their updates are
  // stored but move nothing, so a node started again while the network
  // runs joins only the rounds announced after it came back. 0: none.
  void SetHistoryMark(std::uint64_t round) { historyMark_.store(round); }
  std::uint64_t GetHistoryMark() const { return historyMark_.load(); }

  // The round this node takes part in now (set when it is created; 0
  // before the first).
  void SetCurrentRound(id::Round round) { currentRound_.store(round); }
  id::Round GetCurrentRound() const { return currentRound_.load(); }

  // A failed round's error for the permissioning server. The next poll
  // carries it (signed by this node) as the poll's round error; the poll
  // then marks it sent. Only the first error is kept.
  void ReportRoundError(std::string text);
  std::optional<std::string> PendingRoundError();
  void RoundErrorSent();
  // Whether this node reported a failed round (it is stopping).
  bool HasRoundError();
  // Whether the error reached the permissioning server within `limit`.
  bool WaitRoundErrorSent(std::chrono::nanoseconds limit);

  // ---- ResourceQueueInstance ----
  // Reports the error and waits for it, at most RoundErrorReportWait.
  void RoundFailed(id::Round round, const std::string& text) override;
  std::string Awaited(id::Round round, phase::Type type) override;
  // The user database, for the realtime decrypt phase (its keys come from
  // the registry), when the registry says it is unavailable.
  std::string HeldUpBy(phase::Type type) override;

  // Set by start-up just before Run; AskOnline waits for it.
  std::atomic<bool> Online{false};

 private:
  Instance(Definition definition, state::Machine machine, Timing timing);
  Result<std::shared_ptr<nodecomms::Comms>> startComms(const ImplementationFactory& factory, bool noTLS);

  Definition definition_;
  round::Manager roundManager_;
  ResourceQueue resourceQueue_;
  mutable std::mutex commsMu_;
  std::shared_ptr<nodecomms::Comms> network_;
  state::Machine machine_;
  std::unique_ptr<network::Instance> consensus_;
  // Set once consensus_ exists: the comms serve (and a registration request
  // may ask for the group) before it is made.
  std::atomic<bool> consensusMade_{false};
  std::atomic<std::uint32_t> isGatewayReady_{0};
  std::atomic<std::chrono::steady_clock::rep> lastPollAnswered_{0};
  std::atomic<std::uint32_t> lastRoundBatch_{0};
  std::atomic<std::uint64_t> historyMark_{0};
  std::atomic<id::Round> currentRound_{0};
  std::mutex roundErrorMu_;
  std::condition_variable roundErrorCv_;
  std::optional<std::string> roundError_;
  bool roundErrorSent_ = false;
  round::Queue createRoundQueue_{1};
  round::CompletedQueue completedBatchQueue_{kCompletedBatchQueueCapacity};
  round::Queue realtimeRoundQueue_{1};
  FirstTime gatewayPoll_;
  round::Queue requestNewBatchQueue_{1};
  Timing timing_;
  ImplementationFactory factory_;
  TaskGroup tasks_;
  std::once_flag stopped_;
};

}  // namespace corvane::internal
