#include "server/services/pool.h"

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

threadPool::threadPool(std::chrono::steady_clock::duration idleLimit)
    : core_(std::make_shared<core>(idleLimit)) {}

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
