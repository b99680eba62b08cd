// The runner's injected faults that strike at a line of a node's log: a
// kill (SIGKILL), a stall (SIGSTOP, then SIGCONT) and a partition (through
// Options::Partition), each from a thread of its own that follows the
// node's log.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/localnet/runner.h"

namespace corvane::localrun {

struct NodeRun;

class FaultThreads {
 public:
  using Clock = std::chrono::steady_clock;
  // Records a failure naming a node; called with `mu` held.
  using FailLocked = std::function<void(const std::string& text, int node)>;

  // `mu` guards the nodes' Child records (and what this records); the
  // nodes, `mu` and `failLocked` must outlive the threads.
  FaultThreads(const Options& o, std::mutex& mu, std::vector<NodeRun>& nodes, FailLocked failLocked);
  ~FaultThreads();
  FaultThreads(const FaultThreads&) = delete;
  FaultThreads& operator=(const FaultThreads&) = delete;

  // Starts the threads of the faults asked for.
  void Start();
  // Ends the threads; the stalled node is continued.
  void Stop();

  // When the kill, stall or partition struck (zero: not yet); read with
  // `mu` held.
  Clock::time_point StruckAtLocked() const { return struckAt_; }
  bool Partitioned() const { return partitioned_.load(); }
  // "the kill" or "the partition" (read after Stop).
  const std::string& Name() const { return name_; }

 private:
  void startKiller();
  void startStaller();
  void continueStalled();
  void startPartitioner();
  std::thread watch(int v, const std::string& needle, std::function<void()> act);

  const Options& o_;
  std::mutex& mu_;
  std::vector<NodeRun>& nodes_;
  FailLocked failLocked_;
  std::thread killer_, staller_, partitioner_;
  int stalled_ = -1;  // the node under SIGSTOP; guarded by mu_
  std::atomic<bool> stop_{false};
  Clock::time_point struckAt_{};  // guarded by mu_
  std::string name_ = "the kill";
  std::atomic<bool> partitioned_{false};
};

}  // namespace corvane::localrun
