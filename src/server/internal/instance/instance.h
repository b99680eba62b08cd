// The server instance: the running node. It owns every long-lived object
// of the node (the definition, the comms, the view of the network, the
// round manager, the resource queue, the state machine, the queues that
// hand rounds and batches between threads, the marks of progress and the
// round error report, the gateway's first-poll signal, the time limits and
// the group of background threads) and hands out references to them in
// four groups: identity and settings (the definition record and the timing
// record; a caller reads the setting it needs from the definition), comms
// and the network, the round machinery with its records, and the gateway.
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
#include "server/internal/instance/records.h"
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

  // ---- identity and settings: the definition record, the time limits ----
  Definition& GetDefinition() { return definition_; }
  const Definition& GetDefinition() const { return definition_; }
  id::Node GetID() const override { return definition_.ID; }
  const Timing& GetTiming() const { return timing_; }

  // ---- comms and the network ----
  // The current comms (a shared copy: it stays usable across a restart).
  std::shared_ptr<nodecomms::Comms> GetNetwork() const;
  // The factory the comms were made with.
  const ImplementationFactory& GetImplementationFactory() const { return factory_; }
  // The view of the network: its definitions, hosts and rounds.
  network::Instance& GetConsensus() { return *consensus_; }
  // The network's cMix group; nothing while it is not known.
  std::optional<cyclic::Group> GetCmixGroup() const;

  // ---- the round machinery ----
  round::Manager& GetRoundManager() override { return roundManager_; }
  ResourceQueue& GetResourceQueue() { return resourceQueue_; }
  state::Machine& GetStateMachine() { return machine_; }
  // Every background thread of the node runs in this group.
  TaskGroup& GetTasks() { return tasks_; }
  // The hand-over queues of rounds and batches between those threads.
  RoundQueues& GetQueues() { return queues_; }
  // The marks the threads leave of their progress.
  Progress& GetProgress() { return progress_; }
  // The error of a failed round, for the next poll.
  RoundErrorReport& GetRoundErrors() { return roundErrors_; }

  // ---- the gateway ----
  std::string GetGatewayIdText() const { return definition_.Gateway.ID.String(); }
  // The gateway's first poll, which start-up waits for.
  FirstTime& GetGatewayFirstTime() { return gatewayPoll_; }
  // Whether the gateway may be answered (the node has its definition).
  bool IsReadyForGateway() const { return isGatewayReady_.load() == 1; }
  void SetGatewayAsReady() {
    std::uint32_t expected = 0;
    isGatewayReady_.compare_exchange_strong(expected, 1);
  }
  // The timing record's override, else the definition's.
  std::chrono::nanoseconds GetGatewayConnnectionTimeout() const;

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
  // RestartNetwork's steps: new comms on the port the old ones (`old`,
  // dropped before a retry) held, then the permissioning and gateway hosts.
  Result<std::shared_ptr<nodecomms::Comms>> startCommsAgain(const ImplementationFactory& factory, bool noTLS,
                                                            std::shared_ptr<nodecomms::Comms>& old);
  Status addRestartHosts(nodecomms::Comms& comms, const std::string& gatewayCert);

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
  RoundQueues queues_;
  Progress progress_;
  RoundErrorReport roundErrors_;
  FirstTime gatewayPoll_;
  Timing timing_;
  ImplementationFactory factory_;
  TaskGroup tasks_;
  std::once_flag stopped_;
};

}  // namespace corvane::internal
