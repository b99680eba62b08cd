#include "tools/localnet/faults.h"

#include <signal.h>

#include <fmt/format.h>

#include "primitives/log/log.h"
#include "tools/localnet/log_watch.h"
#include "tools/localnet/node.h"

namespace corvane::localrun {

using namespace std::chrono_literals;

FaultThreads::FaultThreads(const Options& o, std::mutex& mu, std::vector<NodeRun>& nodes, FailLocked failLocked)
    : o_(o), mu_(mu), nodes_(nodes), failLocked_(std::move(failLocked)) {}

FaultThreads::~FaultThreads() { Stop(); }

void FaultThreads::Start() {
  startKiller();
  startStaller();
  startPartitioner();
}

void FaultThreads::Stop() {
  stop_.store(true);
  if (staller_.joinable()) staller_.join();
  continueStalled();
  if (killer_.joinable()) killer_.join();
  if (partitioner_.joinable()) partitioner_.join();
}

std::thread FaultThreads::watch(int v, const std::string& needle, std::function<void()> act) {
  return WatchLog(nodes_[static_cast<std::size_t>(v)].logPath, needle, stop_, std::move(act));
}

void FaultThreads::startKiller() {
  const int v = o_.Inject.KillNode;
  if (v < 0 || v >= o_.Nodes) return;
  const std::string needle = PhaseBeginning(o_.Inject.KillRound, o_.Inject.KillPhase);
  killer_ = watch(v, needle, [this, v, needle] {
    std::lock_guard lock(mu_);
    NodeRun& n = nodes_[static_cast<std::size_t>(v)];
    if (!n.ended && !n.child.Exited()) {
      n.child.MarkKilled();
      ::kill(n.child.Pid(), SIGKILL);
      struckAt_ = Clock::now();
      log::Warnf("local network: killed node {} at \"{}\"", v, needle);
      // The kill is the first failure in time, whichever node the sweep
      // of the processes finds ended first.
      failLocked_(fmt::format("{} was killed by the runner with SIGKILL ({} of round {}, as asked)", n.name(),
                              o_.Inject.KillPhase, o_.Inject.KillRound),
                  v);
    }
  });
}

// The stalled node stops (SIGSTOP) and goes on later (SIGCONT): the run
// fails naming it at once, and ends as the others give the round up.
void FaultThreads::startStaller() {
  const int v = o_.Inject.StallNode;
  if (v < 0 || v >= o_.Nodes) return;
  const std::string needle = PhaseBeginning(o_.Inject.StallRound, o_.Inject.StallPhase);
  staller_ = watch(v, needle, [this, v, needle] {
    {
      std::lock_guard lock(mu_);
      NodeRun& n = nodes_[static_cast<std::size_t>(v)];
      if (n.ended || n.child.Exited()) return;
      n.child.Signal(SIGSTOP);
      stalled_ = v;
      struckAt_ = Clock::now();
      log::Warnf("local network: stopped node {} at \"{}\"", v, needle);
      failLocked_(fmt::format("{} was stalled by the runner (SIGSTOP for {:.1f} s at {} of round {}, as asked)",
                              n.name(), o_.Inject.StallSeconds, o_.Inject.StallPhase, o_.Inject.StallRound),
                  v);
    }
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long long>(o_.Inject.StallSeconds * 1000));
    while (!stop_.load() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    continueStalled();
  });
}

// SIGCONT for the stalled node, once.
void FaultThreads::continueStalled() {
  std::lock_guard lock(mu_);
  if (stalled_ < 0) return;
  NodeRun& n = nodes_[static_cast<std::size_t>(stalled_)];
  if (!n.ended) n.child.Signal(SIGCONT);
  log::Warnf("local network: continued node {}", stalled_);
  stalled_ = -1;
}

// The partitioned node goes on running, cut off: the run fails naming it
// at once, and ends as the nodes that wait for it stop at their phase time
// limit (or the partitioned node at its own).
void FaultThreads::startPartitioner() {
  const int v = o_.Inject.PartitionNode;
  if (v < 0 || v >= o_.Nodes || !o_.Partition) return;
  const std::string needle = PhaseBeginning(o_.Inject.PartitionRound, o_.Inject.PartitionPhase);
  partitioner_ = watch(v, needle, [this, v, needle] {
    auto st = o_.Partition(v);
    std::lock_guard lock(mu_);
    const NodeRun& n = nodes_[static_cast<std::size_t>(v)];
    if (st) {
      struckAt_ = Clock::now();
      name_ = "the partition";
      partitioned_.store(true);
      log::Warnf("local network: cut node {} off the network at \"{}\"", v, needle);
      failLocked_(fmt::format("{} was cut off from the network by the runner ({} of round {}, as asked)", n.name(),
                              o_.Inject.PartitionPhase, o_.Inject.PartitionRound),
                  v);
    } else {
      failLocked_(fmt::format("cutting {} off the network failed: {}", n.name(), st.error().Text()), v);
    }
  });
}

}  // namespace corvane::localrun
