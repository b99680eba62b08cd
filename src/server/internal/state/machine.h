// The node's activity state machine.
//
// A Machine holds the node's one current activity, accepts only the changes
// its table allows, runs the handler registered for the activity it enters
// (and the ERROR handler when that fails), lets other threads wait for an
// activity, and records every activity entered in a change buffer of 100
// entries that the permissioning client reads, one per poll.
//
// Machine is a handle: copies share one activity, lock, buffer and table.
// Update, Get and WaitFor may be called from any thread. Update holds the
// write lock while it runs the handlers, so a handler must not call Update,
// Get or WaitFor on its own machine. Start runs without the lock and is
// called once, before other threads use the machine. String and
// ConvertToRoundState read the activity without the lock.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/queue.h"
#include "primitives/current/activity.h"
#include "primitives/states/round.h"

namespace corvane::state {

// A handler: runs when the machine enters its activity, with the activity
// the node is leaving. An empty function succeeds and does nothing.
using Change = std::function<Status(current::Activity from)>;

// The handler of each activity, indexed by activity number.
using Changes = std::array<Change, current::NUM_STATES>;

// The outcome of WaitFor: the activity at return and whether the wait
// succeeded.
struct WaitResult {
  current::Activity activity;
  Status status;
};

class Machine {
  struct Shared;

 public:
  // A machine in NOT_STARTED with the given handlers and the fixed table of
  // allowed changes.
  explicit Machine(Changes handlers);
  // A machine whose handlers all succeed and do nothing.
  Machine() : Machine(Changes{}) {}

  // Enters the current activity (NOT_STARTED) without the table check and
  // runs its handler with NOT_STARTED as the activity left.
  Status Start();

  // Moves to `next` when the table allows it: true when the activity
  // changed and its handler succeeded; an error otherwise (refused change,
  // full change buffer, failed handler: see the texts in machine.cc).
  Result<bool> Update(current::Activity next);

  // The current activity, read under the read lock.
  current::Activity Get() const;
  // The current activity read without the lock, for monitoring: it never
  // waits for a handler that runs, and may be the activity a change is
  // just leaving.
  current::Activity Peek() const;

  // Called after every change of the activity (also one that ended in
  // ERROR), on the thread that made it, once the lock is released; empty:
  // nothing is called. Replacing it waits for a call under way, so once
  // this returns the former function is not running and will not run.
  void OnChange(std::function<void()> notify);

  // The receiving side of the change buffer (capacity 100, oldest first).
  std::shared_ptr<Queue<current::Activity>> GetBuffer() const;

  // Returns at once when the activity is one of `wanted`; fails at once when
  // none of them is one allowed change away; otherwise waits at most `limit`
  // for the next change and succeeds only when it is to a wanted activity.
  WaitResult WaitFor(std::chrono::nanoseconds limit, std::span<const current::Activity> wanted) const;
  WaitResult WaitFor(std::chrono::nanoseconds limit,
                     std::initializer_list<current::Activity> wanted) const {
    return WaitFor(limit, std::span<const current::Activity>(wanted.begin(), wanted.size()));
  }

  // Ends every wait of WaitFor, those under way and all later ones, with
  // "the node is stopping" (a wait whose activity is already reached still
  // succeeds). Changes of the activity still work. Called when the node
  // stops, so that no caller is held for its wait's limit.
  void EndWaits();
  bool WaitsEnded() const;

  // The round state of the current activity.
  Result<states::Round> ConvertToRoundState() const;
  // The name of the current activity.
  std::string String() const;

  // The machine's lock, for callers that read the activity together with
  // other state. Not re-entrant.
  void Lock() const;
  void Unlock() const;
  void RLock() const;
  void RUnlock() const;

  // A lock object whose lock()/unlock() take and release the read lock.
  // It shares the machine's state, so it stays usable after the Machine
  // handle it came from is gone.
  class ReadLocker {
   public:
    void lock() const;
    void unlock() const;

   private:
    friend class Machine;
    explicit ReadLocker(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<Shared> s_;
  };
  ReadLocker RLocker() const { return ReadLocker(s_); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace corvane::state
