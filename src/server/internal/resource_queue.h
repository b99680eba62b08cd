// The resource queue: runs the node's phases one at a time.
//
// Protocol handlers and the round start offer a phase (Phase::AttemptToQueue
// with GetPhaseQueue()) when its input begins to arrive; the queue's thread
// takes phases in order, starts each phase's transmission handler on a thread
// of its own (a pooled one, services::threadPool) and the phase's graph, and
// waits until the handler has pulled the graph's whole output (the chunk
// source then signals completion) or the phase's time limit expires, which
// stops the process.
//
// Thread safety: GetPhaseQueue, DenotePhaseCompletion and Kill may be called
// from any thread. Start is called once, by the owner. The destructor kills
// the queue's thread and waits for every transmission handler it started to
// return.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "primitives/id/id.h"
#include "server/internal/phase/phase.h"
#include "server/internal/round/manager.h"
#include "server/services/pool.h"

namespace corvane::internal {

// What the resource queue needs of the server instance: its text for log
// lines ("<node id>:<port>"), its node identifier, its round manager, and
// itself, handed to transmission handlers as their GenericInstance. The
// server instance implements it; tests and in-process drivers may too. It
// must outlive the queue.
class ResourceQueueInstance : public phase::GenericInstance {
 public:
  virtual std::string String() const = 0;
  virtual id::Node GetID() const = 0;
  virtual round::Manager& GetRoundManager() = 0;
  // A round failed on this node with `text` (already logged): the owner
  // reports it where it must, waiting a bounded time, before the process
  // stops. By default nothing is reported.
  virtual void RoundFailed(id::Round /*round*/, const std::string& /*text*/) {}
  // What phase `type` of the round waits for and from whom ("its input from
  // node <id>"); empty when not known.
  virtual std::string Awaited(id::Round /*round*/, phase::Type /*type*/) { return {}; }
  // What on this node's side holds a phase of type `type` up ("the user
  // database is unavailable (...)"), when a store the phase reads does not
  // answer; empty when nothing does.
  virtual std::string HeldUpBy(phase::Type /*type*/) { return {}; }
};

class ResourceQueue {
 public:
  static constexpr std::size_t kPhaseQueueCapacity = 5000;

  explicit ResourceQueue(std::size_t phaseQueueCapacity = kPhaseQueueCapacity);
  ~ResourceQueue();
  ResourceQueue(const ResourceQueue&) = delete;
  ResourceQueue& operator=(const ResourceQueue&) = delete;

  // The send side given to Phase::AttemptToQueue. A send waits while full.
  Queue<std::shared_ptr<phase::Phase>>& GetPhaseQueue() { return phaseQueue_; }
  // The completion signal of the running phase (waits for room; room is
  // there whenever signals alternate with phase starts).
  void DenotePhaseCompletion(std::shared_ptr<phase::Phase> p);

  // Starts the queue's thread with `instance`. Later calls do nothing.
  void Start(ResourceQueueInstance& instance);
  // Ends the queue's thread at its next wait and, unless called from that
  // thread, waits for it to end. Phases still queued are not run.
  void Kill();

 private:
  void run(ResourceQueueInstance& instance);
  void runPhase(ResourceQueueInstance& instance, const std::shared_ptr<phase::Phase>& p);
  void reapTransmitters();


  std::mutex activeMu_;  // guards activePhase_ (read by Kill)
  std::shared_ptr<phase::Phase> activePhase_;
  Queue<std::shared_ptr<phase::Phase>> phaseQueue_;
  Queue<std::shared_ptr<phase::Phase>> finishChan_{1};
  std::atomic<bool> killed_{false};

  std::once_flag started_;
  std::thread thread_;
  std::mutex joinMu_;
  // The transmission handlers' threads (borrowed from the process's thread
  // pool). Touched by the queue's thread, and by the destructor once it has
  // ended.
  std::vector<services::Task> transmitters_;
};

}  // namespace corvane::internal
