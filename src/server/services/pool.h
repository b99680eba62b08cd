// The process's pool of reusable threads, on which graphs run their module
// workers and the resource queue its transmission handlers.
//
// Starting an OS thread costs tens to hundreds of microseconds here (more
// when many threads are started at once), and every phase of every round
// used to start 15-35 of them; a thread that has finished its function
// instead parks in the pool and the next Go hands it a new one.
//
// Go never queues a function behind another: it wakes a parked thread or,
// when none is parked, starts a new one. So every function runs at once on
// a thread of its own, exactly as with std::thread, and functions may wait
// for each other without any risk of starving the pool. So the pool holds
// as many threads as were ever busy at once.
//
// The process-wide pool (Default) is never destroyed and its parked threads
// never end: a thread that ended during the process's exit would run its
// thread-local destructors (OpenSSL and GMP scratch values) against
// libraries that are being torn down. A pool made with an idle limit ends
// threads parked for longer than that.
//
// Thread safety: Go and Task's methods may be called from any thread. The
// pool never joins its threads: a Task is what a caller waits on. A child
// made by fork() starts with no parked threads, so the pool works there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::services {

// The completion of one function handed to Go.
class Task {
 public:
  // An empty handle: Done is true and Wait returns at once.
  Task() = default;

  // True once the function has returned and everything it captured has
  // been destroyed.
  bool Done() const;
  // Waits until Done. Must not be called from the task's own function.
  void Wait() const;

 private:
  friend class threadPool;
  struct state {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  explicit Task(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

class threadPool {
 public:
  // No idle limit: parked threads wait for work until the process ends.
  static constexpr std::chrono::steady_clock::duration kForever = std::chrono::steady_clock::duration::max();

  // Threads parked for longer than idleLimit end.
  explicit threadPool(std::chrono::steady_clock::duration idleLimit = kForever);
  // Ends the parked threads; threads still running a function end when it
  // returns. Does not wait for them.
  ~threadPool();
  threadPool(const threadPool&) = delete;
  threadPool& operator=(const threadPool&) = delete;

  // The process-wide pool (no idle limit, never destroyed).
  static threadPool& Default();

  // Runs f on a parked thread, or on a new one if none is parked; returns
  // at once. f must not throw.
  Task Go(std::function<void()> f);
  // Go for each function, in order, taking the pool's lock once: the
  // functions are handed out before any thread is woken, so that waking the
  // first does not hold up handing out the rest.
  std::vector<Task> GoAll(std::vector<std::function<void()>> fs);

  // Threads currently parked (for tests and measurements).
  std::size_t Idle() const;

 private:
  struct core;
  struct worker;
  static void loop(std::shared_ptr<core> c, std::shared_ptr<worker> w);
  static void beforeFork();
  static void afterForkParent();
  static void afterForkChild();

  std::shared_ptr<core> core_;
};

}  // namespace corvane::services
