/*
 * Takes the database down for a fixed time on a thread that sleeps on cv_ until the restart is due
 * or Cancel wakes it. mu_ guards the flags and times, and is free while the server is halted or
 * resumed, so the getters answer meanwhile.
 */
#include "tools/localnet/outage.h"

namespace corvane::localrun {

DatabaseOutage::~DatabaseOutage() { Cancel(); }

void DatabaseOutage::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status DatabaseOutage::Begin() {
  {
    std::lock_guard lock(mu_);
    if (stoppedAt_ || thread_.joinable()) return Fail("the database outage has begun already");
  }
  if (auto st = pg_.Halt(); !st) return Fail(Wrap(st.error(), "cannot stop the PostgreSQL server"));
  {
    std::lock_guard lock(mu_);
    stoppedAt_ = Clock::now();
  }
  thread_ = std::thread([this] { restartLater(); });
  return Ok();
}

void DatabaseOutage::restartLater() {
  std::unique_lock lock(mu_);
  // Counted from the moment Halt had returned, so the time the shutdown took is not part of the
  // length.
  const auto until = *stoppedAt_ + length_;
  cv_.wait_until(lock, until, [&] { return cancelled_; });
  if (cancelled_) {
    done_ = true;
    cv_.notify_all();
    return;
  }
  lock.unlock();
  Status st = pg_.Resume();
  lock.lock();
  if (st) {
    backAt_ = Clock::now();
  } else {
    restartError_ = st.error().Text();
  }
  done_ = true;
  cv_.notify_all();
}

bool DatabaseOutage::WaitBack(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!stoppedAt_) return false;
  // A cancelled or failed restart sets done_ too and ends this wait early; only backAt_ tells
  // whether the server returned.
  cv_.wait_for(lock, limit, [&] { return done_; });
  return backAt_.has_value();
}

bool DatabaseOutage::Begun() const {
  std::lock_guard lock(mu_);
  return stoppedAt_.has_value();
}

std::optional<DatabaseOutage::Clock::time_point> DatabaseOutage::StoppedAt() const {
  std::lock_guard lock(mu_);
  return stoppedAt_;
}

std::optional<DatabaseOutage::Clock::time_point> DatabaseOutage::BackAt() const {
  std::lock_guard lock(mu_);
  return backAt_;
}

std::string DatabaseOutage::RestartError() const {
  std::lock_guard lock(mu_);
  return restartError_;
}

}  // namespace corvane::localrun
