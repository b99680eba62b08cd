// A loopback network of N networked nodes in one process: the
// permissioning stand-in with its round scheduler, and per node a YAML
// configuration with PEM files in a directory of its own, a server instance
// built from it with its own comms (gRPC with TLS on 127.0.0.1), and a
// gateway stand-in polling it. The nodes join through NOT_STARTED as a
// started node does, then run the rounds the scheduler announces with
// their own round handlers.
//
// The PRECOMPUTING handler composes every round with transmission handlers
// that wrap the comms' own (io::Handlers): they pass every message through
// unchanged and record, per round and phase, what was sent (serialized
// sizes of the slots, the receivers of a broadcast) and when the round's
// milestones happened. Nothing on the wire differs from a node's.
//
// Used by `corvane benchmark --network` and its test; identities are
// minted at run time (crypto/tls/identity.h), files live under a temporary
// directory removed by the destructor.
//
// Thread safety: Start, Stop and the accessors from one thread; Recorder
// is filled by the nodes' transmission threads under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "server/internal/instance/instance.h"
#include "server/internal/phase/type.h"
#include "server/node/handlers.h"
#include "tools/gateway/gateway.h"
#include "tools/permissioning/permissioning.h"

namespace corvane::netbench {

struct Settings {
  std::uint32_t Nodes = 3;
  std::uint32_t BatchSize = 1;
  // Rounds the scheduler runs (rotating the topology).
  std::uint32_t Rounds = 1;
  // 2048 or 4096: the RFC 3526 group of the network definition.
  int GroupBits = 4096;
  bool DisableStreaming = false;
  // Time limit of every phase of a round.
  std::chrono::nanoseconds PhaseTimeout = std::chrono::minutes(5);
  // The gateway stand-ins' poll period.
  std::chrono::milliseconds GatewayPollPeriod{50};
  // The nodes' permissioning poll period (the node's own default).
  std::chrono::milliseconds NodePollPeriod{50};
};

// What the wrapped transmission handlers saw of one round.
struct RoundRecord {
  using Clock = std::chrono::steady_clock;
  // Serialized bytes and messages sent, per phase type, summed over every
  // node and receiver.
  std::vector<std::uint64_t> Bytes = std::vector<std::uint64_t>(phase::NUM_PHASES, 0);
  std::vector<std::uint64_t> Messages = std::vector<std::uint64_t>(phase::NUM_PHASES, 0);
  // The first node took the round from its create-round queue.
  std::optional<Clock::time_point> PrecompStart;
  // The last node's broadcast of the precomputed values was acknowledged
  // by every node: every node holds them.
  std::optional<Clock::time_point> PrecompDone;
  // The last node's completed batch was read whole from its identify
  // phase, to be queued for its gateway.
  std::optional<Clock::time_point> BatchCompleted;
};

class Recorder {
 public:
  void AddBytes(id::Round r, phase::Type t, std::uint64_t bytes, std::uint64_t messages);
  // A node's PRECOMPUTING handler began (before it takes its round).
  void MarkEntered(const id::Node& n);
  // The round's precomputation started when node n last entered its
  // PRECOMPUTING handler (called for the round's first node).
  void MarkPrecompStart(id::Round r, const id::Node& n);
  void MarkPrecompDone(id::Round r);
  void MarkBatchCompleted(id::Round r);
  // A copy of what was recorded of round r (empty when nothing was).
  RoundRecord Get(id::Round r) const;

 private:
  mutable std::mutex mu_;
  std::map<id::Round, RoundRecord> rounds_;
  std::map<id::Node, RoundRecord::Clock::time_point> entered_;
};

class Network {
 public:
  // Mints the identities, starts the permissioning stand-in and the N
  // nodes' instances (serving on their comms, not yet running) with their
  // gateways (not yet polling). Errors: settings out of range, a server
  // that cannot start.
  static Result<std::unique_ptr<Network>> Start(Settings settings);
  // Starts the gateways' poll loops and runs every node through
  // NOT_STARTED at once; returns once each has joined, after which the
  // scheduler announces the rounds. Error: a node that does not join.
  Status Join();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Gateways first, then the instances, then the permissioning stand-in
  // (a poll that fails while an instance runs stops the process).
  void Stop();

  std::uint32_t Len() const { return static_cast<std::uint32_t>(nodes_.size()); }
  internal::Instance& Node(std::uint32_t i);
  gateway::Gateway& Gateway(std::uint32_t i);
  // The index of the node with this identifier text, or -1.
  int IndexOf(const std::string& nodeID) const;
  permissioning_standin::Server& Permissioning() { return *perm_; }
  const cyclic::Group& Group() const { return group_; }
  Recorder& Records() { return recorder_; }
  const Settings& GetSettings() const { return settings_; }
  const std::string& Dir() const { return dir_; }

 private:
  struct member;
  explicit Network(Settings settings, cyclic::Group group);
  Status startNode(std::uint32_t index);

  Settings settings_;
  cyclic::Group group_;
  std::string dir_;
  Recorder recorder_;
  std::unique_ptr<permissioning_standin::Server> perm_;
  std::vector<std::unique_ptr<member>> nodes_;
};

// The transmission handlers of the comms wrapped to record into `rec`.
phase::TransmissionHandlers RecordingHandlers(Recorder& rec);

}  // namespace corvane::netbench
