/*
 * Tracks which node processes of the run are alive and records each end once. Reap and AwaitEnd
 * turn an exited child into an ended record and begin stopping its gateway on a thread kept in
 * gatewayStops_. StopGateways joins those threads, so it has to run after the last of them:
 * destroying an unjoined std::thread ends the program. Failures are queued under mu_ and leave
 * through TakeFailures.
 */
#include "tools/localnet/node_set.h"

#include <signal.h>

#include <fmt/format.h>

#include "tools/soak/soak.h"

namespace corvane::localrun {

using namespace std::chrono_literals;

std::vector<NodeSet::Failure> NodeSet::TakeFailures() {
  std::vector<Failure> p;
  std::lock_guard lock(mu_);
  p.swap(pending_);
  return p;
}

std::vector<pid_t> NodeSet::Pids() {
  std::vector<pid_t> pids;
  std::lock_guard lock(mu_);
  // An exited process keeps its id here until Reap or AwaitEnd marks it ended; the 0 keeps the
  // list aligned with the node indexes.
  for (auto& n : nodes_) pids.push_back(n.child.Started() && !n.ended ? n.child.Pid() : 0);
  return pids;
}

bool NodeSet::Ended(int i) {
  std::lock_guard lock(mu_);
  NodeRun& n = nodes_[static_cast<std::size_t>(i)];
  return n.ended || n.child.Exited();
}

bool NodeSet::AnyExited() {
  std::lock_guard lock(mu_);
  for (auto& n : nodes_) {
    if (n.child.Started() && !n.ended && n.child.Exited()) return true;
  }
  return false;
}

bool NodeSet::Reap(const std::string& during) {
  bool allRunning = true;
  std::lock_guard lock(mu_);
  for (auto& n : nodes_) {
    if (!n.child.Started() || n.ended) continue;
    if (!n.child.Exited()) continue;
    // Later calls skip a node with this flag, so one end queues one failure, and a Reap right
    // after this one returns true although the node is down.
    n.ended = true;
    n.endedOnItsOwn = !n.child.Killed();
    allRunning = false;
    stopGatewayLocked(n);
    anyEnded_ = true;
    const std::string how = DescribeStatus(*n.child.Status());
    if (n.child.Killed()) {
      // Recorded when it was killed.
    } else {
      const std::string line = n.stopLine();
      FailLocked(fmt::format("{} ended on its own during {}: {}{}", n.name(), during, how,
                             line.empty() ? "" : "; its last stop line: " + line),
                 n.index);
    }
  }
  return allRunning;
}

// The gateway of a node that ended stops polling it (on a thread of its
// own: a poll under way finishes its dial attempts first).
void NodeSet::stopGatewayLocked(NodeRun& n) {
  if (!n.gw || n.gwStopping) return;
  n.gwStopping = true;
  // The thread holds a raw pointer, so the gateway has to outlive the join in StopGateways.
  gatewayStops_.emplace_back([g = n.gw.get()] { g->Stop(); });
}

bool NodeSet::PortClash(NodeRun& n) {
  std::lock_guard lock(mu_);
  return n.portClashed();
}

Status NodeSet::Spawn(NodeRun& n, const std::vector<std::string>& argv) {
  auto child = Child::Spawn(argv, n.outPath, n.dir);
  if (!child) return Fail(child.error());
  std::lock_guard lock(mu_);
  n.child = *child;
  n.ended = false;
  return Ok();
}

void NodeSet::Kill(NodeRun& n) {
  std::lock_guard lock(mu_);
  // The ended flag stays unset, so the next Reap or AwaitEnd still records this end. The lock is
  // held through the wait of up to 10 s.
  n.child.Signal(SIGKILL);
  n.child.WaitExit(10s);
}

void NodeSet::AwaitEnd(Clock::time_point deadline, int& failedNode) {
  for (;;) {
    bool anyRunning = false;
    {
      std::lock_guard lock(mu_);
      for (auto& n : nodes_) {
        if (!n.child.Started() || n.ended) continue;
        if (n.child.Exited()) {
          n.ended = true;
          n.endedOnItsOwn = !n.child.Killed();
          stopGatewayLocked(n);
          // Killed nodes count too; of two found in one pass, the earlier in nodes_ is named.
          if (failedNode < 0) failedNode = n.index;
        } else {
          anyRunning = true;
        }
      }
    }
    if (!anyRunning || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
}

// All at once: a poll to a node that is gone dials it again and again
// until its attempts run out.
void NodeSet::StopGateways() {
  std::vector<std::thread> stops;
  {
    std::lock_guard lock(mu_);
    stops.swap(gatewayStops_);
  }
  for (auto& n : nodes_) {
    if (n.gw && !n.gwStopping) stops.emplace_back([g = n.gw.get()] { g->Stop(); });
  }
  for (auto& t : stops) t.join();
}

void NodeSet::StopProcesses(std::chrono::milliseconds deadline) {
  std::lock_guard lock(mu_);
  StopNodes(nodes_, deadline);
}

std::vector<std::uint64_t> NodeSet::ResidentKiB() {
  std::vector<std::uint64_t> out;
  std::lock_guard lock(mu_);
  for (auto& n : nodes_) {
    auto kib = n.child.Started() && !n.ended ? soak::ResidentKiB(n.child.Pid()) : Fail("not running");
    out.push_back(kib ? *kib : 0);
  }
  return out;
}

}  // namespace corvane::localrun
