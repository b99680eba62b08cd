// The node processes of a local network run under one lock: started,
// reaped without blocking, killed, stopped (their gateways first), with
// the failures seen while the lock is held handed over to the runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tools/localnet/node.h"

namespace corvane::localrun {

class NodeSet {
 public:
  using Clock = std::chrono::steady_clock;
  using Failure = std::pair<std::string, int>;  // text, node (-1: none)

  // The records; their Child fields are read and written under Mutex().
  std::vector<NodeRun>& Nodes() { return nodes_; }
  const std::vector<NodeRun>& Nodes() const { return nodes_; }
  NodeRun& operator[](int i) { return nodes_[static_cast<std::size_t>(i)]; }
  bool Empty() const { return nodes_.empty(); }
  std::mutex& Mutex() { return mu_; }

  // Records a failure with the lock held (the runner's failure path takes
  // the lock for the event's pids: it is handed over by TakeFailures).
  void FailLocked(const std::string& text, int node) { pending_.emplace_back(text, node); }
  std::vector<Failure> TakeFailures();

  // The processes' ids by node index (0: not running).
  std::vector<pid_t> Pids();
  // Whether node i's process has ended (reaped or not yet).
  bool Ended(int i);
  // Whether a node's process has ended and was not reaped yet.
  bool AnyExited();
  // Reaps the nodes that ended; each that ended unasked is a failure
  // (`during` says when). True when every node still runs.
  bool Reap(const std::string& during);
  // Whether a node ended unasked (or killed as asked) in a Reap.
  bool AnyEnded() const { return anyEnded_; }
  // True when node n ended because its port was taken before it bound it.
  bool PortClash(NodeRun& n);

  // Starts node n's process with `argv`.
  Status Spawn(NodeRun& n, const std::vector<std::string>& argv);
  // SIGKILL to node n and a wait for its end.
  void Kill(NodeRun& n);

  // Reaps until no node runs or the deadline passes; the first node found
  // ended is named in `failedNode` when it names none yet.
  void AwaitEnd(Clock::time_point deadline, int& failedNode);
  // Every gateway stopped, all at once.
  void StopGateways();
  // SIGTERM, `deadline` for them all, then SIGKILL.
  void StopProcesses(std::chrono::milliseconds deadline);
  // Every running node's VmRSS in KiB (0: not read).
  std::vector<std::uint64_t> ResidentKiB();

 private:
  void stopGatewayLocked(NodeRun& n);

  std::mutex mu_;
  std::vector<NodeRun> nodes_;
  std::vector<Failure> pending_;
  std::vector<std::thread> gatewayStops_;
  bool anyEnded_ = false;
};

}  // namespace corvane::localrun
