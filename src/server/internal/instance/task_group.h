// The instance's background threads: every thread the node starts for a
// bounded job (the permissioning poll, realtime starts, handlers' helpers)
// runs in this group, sleeps through it, and is joined when the group
// stops. Nothing sleeps detached, so an instance can be torn down while
// its threads wait.
//
// Thread safety: every operation may be called from any thread. Stop
// called from one of the group's own threads joins all the others; the
// calling thread is joined by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::internal {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own; false (and `fn` not run) once the
  // group stops.
  bool Go(std::function<void()> fn);
  // Runs `fn` once `delay` has passed, on the group's one timer thread
  // (started with the first delayed job), in the order of their times;
  // jobs due at the same time run in the order they were given. A job
  // must not block for long: the jobs after it wait for it. Jobs not yet
  // due when the group stops are dropped, not run. False (and `fn` never
  // run) once the group stops.
  bool After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // Delayed jobs given and not yet run.
  std::size_t Pending() const;
  // Sleeps `d`, or less when the group stops: true when the full time
  // passed. A duration beyond what the clock holds sleeps until the stop.
  bool SleepFor(std::chrono::nanoseconds d);
  bool SleepUntil(std::chrono::steady_clock::time_point t);
  // For the one thread of the group that acts on events as well as on a
  // clock (the permissioning poll): sleeps until `t`, or less when Nudge
  // was called since its last such sleep ended; false only when the group
  // stops. A nudge that comes while the thread is awake is kept for its
  // next sleep.
  bool SleepUntilNudged(std::chrono::steady_clock::time_point t);
  void Nudge();
  bool Stopping() const;
  // Sets the stop flag, wakes every sleeper and joins every thread of the
  // group except the calling one. Later calls only join what is left.
  void Stop();
  // Threads started and not yet joined.
  std::size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    // Written under mu_ by the thread when its function returned; shared,
    // since Stop may drop the entry while the thread still runs.
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
  };
  void reapLocked();
  void runTimer();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool nudged_ = false;
  std::list<Task> tasks_;
  // Delayed jobs by due time (a multimap keeps the order of equal times).
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
  bool timerStarted_ = false;
  std::condition_variable timerWake_;
};

}  // namespace corvane::internal
