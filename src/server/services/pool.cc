#include "server/services/pool.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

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

// One pooled thread's mailbox; guarded by core::mu.
struct threadPool::worker {
  std::condition_variable cv;
  std::function<void()> fn;
  std::shared_ptr<Task::state> task;
};

// Shared by the pool and its threads, so a thread that outlives the pool
// object (still running its function at exit) never touches freed memory.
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
  for (auto& w : core_->idle) w->cv.notify_one();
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
  auto st = std::make_shared<Task::state>();
  {
    std::lock_guard lock(core_->mu);
    if (!core_->stopped && !core_->idle.empty()) {
      // The most recently parked thread: its stack and caches are warm.
      std::shared_ptr<worker> w = std::move(core_->idle.back());
      core_->idle.pop_back();
      w->fn = std::move(f);
      w->task = st;
      w->cv.notify_one();
      return Task(std::move(st));
    }
  }
  auto w = std::make_shared<worker>();
  w->fn = std::move(f);
  w->task = st;
  std::thread(loop, core_, std::move(w)).detach();
  return Task(std::move(st));
}

void threadPool::loop(std::shared_ptr<core> c, std::shared_ptr<worker> w) {
  while (true) {
    // Fields are only written while the thread is parked, so once the
    // thread has been handed work they are its own until it parks again.
    std::function<void()> fn;
    std::shared_ptr<Task::state> st;
    {
      std::lock_guard lock(c->mu);
      fn = std::move(w->fn);
      st = std::move(w->task);
      w->fn = nullptr;
    }
    fn();
    fn = nullptr;  // captures go before the task counts as done
    {
      std::lock_guard lock(st->mu);
      st->done = true;
      st->cv.notify_all();
    }
    st.reset();

    std::unique_lock lock(c->mu);
    if (c->stopped) return;
    c->idle.push_back(w);
    const auto handed = [&] { return w->task != nullptr || c->stopped; };
    if (c->idleLimit == kForever) {
      w->cv.wait(lock, handed);
    } else {
      w->cv.wait_for(lock, c->idleLimit, handed);
    }
    if (w->task) continue;  // handed work (possibly just as the wait timed out)
    // Timed out, or the pool ended: leave the parked list and end.
    std::erase(c->idle, w);
    return;
  }
}

}  // namespace corvane::services
