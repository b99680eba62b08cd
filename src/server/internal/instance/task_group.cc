/*
 * Runs jobs on joinable threads and ends them through one stop flag. A single mutex guards the
 * flag, the thread list and the delayed jobs; sleepers wait on one condition variable and the
 * timer on another. The timer loop is itself started through Go, so Stop wakes and joins it like
 * the other threads.
 */
#include "server/internal/instance/task_group.h"

#include <vector>

#include "server/internal/instance/timing.h"

namespace corvane::internal {

TaskGroup::~TaskGroup() {
  Stop();
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) {
    if (t.thread.joinable()) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // the group is destroyed by its own last thread, which ends right after
      } else {
        t.thread.join();
      }
    }
  }
}

bool TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Finished threads are joined here, so the list does not grow with every job ever started.
  reapLocked();
  auto& task = tasks_.emplace_back();
  task.thread = std::thread([this, done = task.done, fn = std::move(fn)] {
    fn();
    std::lock_guard l(mu_);
    *done = true;
  });
  return true;
}

bool TaskGroup::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  const auto due = SaturatingAdd(std::chrono::steady_clock::now(), delay);
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    delayed_.emplace(due, std::move(fn));
    start = !timerStarted_;
    timerStarted_ = true;
    timerWake_.notify_one();
  }
  // Go takes the lock itself. A stop between the two steps leaves the job
  // in the map, dropped like every job not yet due.
  if (start) Go([this] { runTimer(); });
  return true;
}

std::size_t TaskGroup::Pending() const {
  std::lock_guard lock(mu_);
  return delayed_.size();
}

void TaskGroup::runTimer() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (delayed_.empty()) {
      timerWake_.wait(lock, [&] { return stopping_ || !delayed_.empty(); });
      continue;
    }
    // The map is ordered by due time, so its first entry is the next job. After a wake the loop
    // looks again, since an earlier job may have been added meanwhile.
    auto first = delayed_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      if (first->first == std::chrono::steady_clock::time_point::max()) {
        timerWake_.wait(lock);
      } else {
        timerWake_.wait_until(lock, first->first);
      }
      continue;
    }
    auto fn = std::move(first->second);
    delayed_.erase(first);
    // The job runs without the lock, so it may itself call Go, After or Nudge.
    lock.unlock();
    fn();
    lock.lock();
  }
  // Dropped outside the lock: a job's captures may be large (a round).
  auto dropped = std::move(delayed_);
  delayed_.clear();
  lock.unlock();
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Joining under the lock cannot deadlock: a thread sets its flag while holding the lock, so
    // once the flag is seen here that thread needs the lock no more.
    if (*it->done && it->thread.joinable() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::SleepFor(std::chrono::nanoseconds d) {
  return SleepUntil(SaturatingAdd(std::chrono::steady_clock::now(), d));
}

bool TaskGroup::SleepUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lock(mu_);
  if (t == std::chrono::steady_clock::time_point::max()) {
    wake_.wait(lock, [&] { return stopping_; });
    return false;
  }
  // The wait yields the stop flag, so a stop seen at the deadline still gives false.
  return !wake_.wait_until(lock, t, [&] { return stopping_; });
}

bool TaskGroup::SleepUntilNudged(std::chrono::steady_clock::time_point t) {
  std::unique_lock lock(mu_);
  if (t == std::chrono::steady_clock::time_point::max()) {
    wake_.wait(lock, [&] { return stopping_ || nudged_; });
  } else {
    wake_.wait_until(lock, t, [&] { return stopping_ || nudged_; });
  }
  // One flag stands for all nudges: three during one awake spell cause a single early return.
  nudged_ = false;
  return !stopping_;
}

void TaskGroup::Nudge() {
  std::lock_guard lock(mu_);
  nudged_ = true;
  wake_.notify_all();
}

bool TaskGroup::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += *t.done ? 0 : 1;
  return n;
}

void TaskGroup::Stop() {
  std::vector<std::thread> toJoin;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    timerWake_.notify_all();
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->thread.joinable() && it->thread.get_id() != std::this_thread::get_id()) {
        toJoin.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after the lock is released, because each ending thread takes it to set its done flag.
  for (auto& t : toJoin) t.join();
}

}  // namespace corvane::internal
