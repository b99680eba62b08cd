#include "server/services/pool.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace corvane::services {

bool Task::Done() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mu);
  return s_->done;
}

void Task::Wait() const {
  if (!s_) return;
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

// One pooled thread's mailbox, guarded by its own lock so that handing a
// thread its work never contends with the pool's lock. Lock order: the
// pool's lock before a mailbox's; a thread never takes the pool's lock
// while holding its own mailbox's.
struct threadPool::worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  std::shared_ptr<Task::state> task;
  bool handed = false;  // fn and task are set and not yet taken
  bool stop = false;    // the pool has ended: end when parked
};

// Shared by the pool and its threads, so a thread that outlives the pool
// object (still running its function) never touches freed memory.
struct threadPool::core {
  explicit core(std::chrono::steady_clock::duration idle) : idleLimit(idle) {}
  const std::chrono::steady_clock::duration idleLimit;
  std::mutex mu;
  std::vector<std::shared_ptr<worker>> idle;  // parked, most recent last
  bool stopped = false;
};

namespace {

// fork() copies only the forking thread: in the child every parked thread
// of every pool is gone, and handing it work would wait for ever (a death
// test that runs a graph in its child, for one). The child therefore starts
// with empty parked lists. Each pool's lock is held across fork so that the
// lists are copied in a consistent state.
struct forkGuard {
  std::mutex mu;
  std::vector<std::weak_ptr<void>> cores;  // live pools' cores
  std::vector<std::shared_ptr<void>> locked;  // held across fork
};

forkGuard& guard() {
  // Never destroyed: a fork may happen while statics are torn down.
  static forkGuard* const g = std::make_unique<forkGuard>().release();
  return *g;
}

}  // namespace

threadPool::threadPool(std::chrono::steady_clock::duration idleLimit)
    : core_(std::make_shared<core>(idleLimit)) {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(beforeFork, afterForkParent, afterForkChild); });
  std::lock_guard lock(guard().mu);
  std::erase_if(guard().cores, [](const std::weak_ptr<void>& w) { return w.expired(); });
  guard().cores.push_back(core_);
}

void threadPool::beforeFork() {
  guard().mu.lock();
  for (const auto& w : guard().cores) {
    if (auto c = std::static_pointer_cast<core>(w.lock())) {
      c->mu.lock();
      guard().locked.push_back(std::move(c));
    }
  }
}

void threadPool::afterForkParent() {
  for (auto& c : guard().locked) std::static_pointer_cast<core>(c)->mu.unlock();
  guard().locked.clear();
  guard().mu.unlock();
}

void threadPool::afterForkChild() {
  // The parked threads' mailboxes are left alone, never destroyed: their
  // condition variables still count waiters that no longer exist.
  static auto* const orphans = std::make_unique<std::vector<std::shared_ptr<worker>>>().release();
  for (auto& v : guard().locked) {
    auto c = std::static_pointer_cast<core>(v);
    for (auto& w : c->idle) orphans->push_back(std::move(w));
    c->idle.clear();
    c->mu.unlock();
  }
  guard().locked.clear();
  guard().mu.unlock();
}

threadPool::~threadPool() {
  std::lock_guard lock(core_->mu);
  core_->stopped = true;
  for (auto& w : core_->idle) {
    std::lock_guard wl(w->mu);
    w->stop = true;
    w->cv.notify_one();
  }
  core_->idle.clear();
}

threadPool& threadPool::Default() {
  // Deliberately leaked: see the header on why its threads must outlive
  // the process's exit.
  static threadPool* const pool = std::make_unique<threadPool>().release();
  return *pool;
}

std::size_t threadPool::Idle() const {
  std::lock_guard lock(core_->mu);
  return core_->idle.size();
}

Task threadPool::Go(std::function<void()> f) {
  std::vector<std::function<void()>> fs;
  fs.push_back(std::move(f));
  return std::move(GoAll(std::move(fs)).front());
}

std::vector<Task> threadPool::GoAll(std::vector<std::function<void()>> fs) {
  std::vector<std::shared_ptr<worker>> parked;
  {
    std::lock_guard lock(core_->mu);
    const std::size_t n = core_->stopped ? 0 : std::min(fs.size(), core_->idle.size());
    // The most recently parked threads: their stacks and caches are warm.
    for (std::size_t i = 0; i < n; ++i) {
      parked.push_back(std::move(core_->idle.back()));
      core_->idle.pop_back();
    }
  }
  std::vector<Task> tasks;
  tasks.reserve(fs.size());
  for (std::size_t i = 0; i < fs.size(); ++i) {
    auto st = std::make_shared<Task::state>();
    tasks.push_back(Task(st));
    if (i < parked.size()) {
      worker& w = *parked[i];
      {
        std::lock_guard lock(w.mu);
        w.fn = std::move(fs[i]);
        w.task = std::move(st);
        w.handed = true;
      }
      w.cv.notify_one();
      continue;
    }
    auto w = std::make_shared<worker>();
    w->fn = std::move(fs[i]);
    w->task = std::move(st);
    w->handed = true;
    std::thread(loop, core_, std::move(w)).detach();
  }
  return tasks;
}

void threadPool::loop(std::shared_ptr<core> c, std::shared_ptr<worker> w) {
  while (true) {
    std::function<void()> fn;
    std::shared_ptr<Task::state> st;
    {
      std::lock_guard lock(w->mu);
      fn = std::move(w->fn);
      st = std::move(w->task);
      w->fn = nullptr;
      w->handed = false;
    }
    fn();
    fn = nullptr;  // captures go before the task counts as done
    {
      std::lock_guard lock(st->mu);
      st->done = true;
      st->cv.notify_all();
    }
    st.reset();

    {
      std::lock_guard lock(c->mu);
      if (c->stopped) return;
      c->idle.push_back(w);
    }
    std::unique_lock lock(w->mu);
    const auto woken = [&] { return w->handed || w->stop; };
    if (c->idleLimit == kForever) {
      w->cv.wait(lock, woken);
    } else if (!w->cv.wait_for(lock, c->idleLimit, woken)) {
      // Parked too long: leave the parked list and end, unless a Go has
      // just taken this thread from it (then its work is on the way).
      lock.unlock();
      {
        std::lock_guard cl(c->mu);
        auto it = std::find(c->idle.begin(), c->idle.end(), w);
        if (it != c->idle.end()) {
          c->idle.erase(it);
          return;
        }
      }
      lock.lock();
      w->cv.wait(lock, woken);
    }
    if (!w->handed) return;  // the pool has ended
  }
}

}  // namespace corvane::services
