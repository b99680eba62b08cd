#include "server/internal/state/machine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "primitives/log/log.h"
#include "primitives/utils/duration.h"

namespace corvane::state {
namespace {

using current::Activity;
constexpr std::size_t kChangeBufferSize = 100;
constexpr std::size_t N = current::NUM_STATES;
// Waits are cut to this length: a longer limit would overflow the clock's
// time points (and the condition-variable waits beneath), which turns a
// very long wait into an immediate timeout.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

std::size_t idx(Activity a) { return current::Number(a); }
bool known(Activity a) { return current::Number(a) < N; }

Error stoppingError() { return Error::New("the node is stopping"); }

std::string listText(std::span<const Activity> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += current::String(list[i]);
  }
  return out + "]";
}

// A reader-writer lock that prefers writers: once a writer waits, new
// readers wait behind it. The standard shared_mutex of this platform prefers
// readers, so threads that keep asking for the activity could hold Update
// off indefinitely.
class RWLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++writersWaiting_;
    writerCv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    if (writersWaiting_ > 0) writerCv_.notify_one();
    readerCv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    readerCv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0 && writersWaiting_ > 0) writerCv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable writerCv_;
  std::condition_variable readerCv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace

struct Machine::Shared {
  // Written only under the write lock (or by Start, before other threads
  // use the machine); atomic so that the lock-free readers are race-free.
  std::atomic<std::uint32_t> activity{current::Number(current::NOT_STARTED)};
  mutable RWLock lock;
  Changes changeList;
  std::array<std::array<bool, N>, N> stateMap{};
  std::shared_ptr<Queue<Activity>> changebuffer =
      std::make_shared<Queue<Activity>>(kChangeBufferSize);

  // The threads waiting in WaitFor. Each waiter registers its own mailbox
  // (room for one activity) while it holds the read lock, so a change made
  // after its check cannot be missed; Update hands the new activity to
  // every registered mailbox and clears the list.
  mutable std::mutex waitersMu;
  mutable std::list<std::shared_ptr<Queue<Activity>>> waiters;
  // Set under waitersMu by EndWaits.
  bool waitsEnded = false;

  // Held while the change notification runs, so that replacing it waits
  // for a call under way.
  std::mutex notifyMu;
  std::function<void()> notify;
  void notifyChange() {
    std::lock_guard g(notifyMu);
    if (notify) notify();
  }

  Activity current() const { return static_cast<Activity>(activity.load()); }
  void set(Activity a) { activity.store(current::Number(a)); }

  bool allowed(Activity from, Activity to) const {
    return known(from) && known(to) && stateMap[idx(from)][idx(to)];
  }

  Status run(Activity target, Activity from) const {
    if (!known(target)) return Ok();
    const Change& handler = changeList[idx(target)];
    if (!handler) return Ok();
    return handler(from);
  }

  // The common core of Start and Update.
  Result<bool> stateChange(Activity target) {
    Activity prev = current();
    set(target);
    if (!changebuffer->TrySend(target)) {
      return Fail("State change buffer full");
    }
    Status st = run(target, prev);
    if (st) return true;

    set(current::ERROR);
    Status errSt = Ok();
    if (target != current::ERROR) errSt = run(current::ERROR, prev);
    if (!errSt) {
      return Fail(Wrapf(st.error(),
                        "Error occured on state change from {} to {}, moving to {} state, "
                        "error state returned: {}",
                        prev, target, current::ERROR, errSt.error().Text()));
    }
    return Fail(Wrapf(st.error(), "Error occured on error state change from {} to {}, moving to {} state",
                      prev, target, current::ERROR));
  }

  void wakeWaiters() {
    Activity now = current();
    std::lock_guard g(waitersMu);
    for (auto& mailbox : waiters) mailbox->TrySend(now);
    waiters.clear();
  }
};

Machine::Machine(Changes handlers) : s_(std::make_shared<Shared>()) {
  s_->changeList = std::move(handlers);
  auto allow = [&](Activity from, std::initializer_list<Activity> to) {
    for (Activity t : to) s_->stateMap[idx(from)][idx(t)] = true;
  };
  using namespace current;
  allow(NOT_STARTED, {WAITING, ERROR, CRASH});
  allow(WAITING, {PRECOMPUTING, ERROR});
  allow(PRECOMPUTING, {STANDBY, ERROR});
  allow(STANDBY, {REALTIME, ERROR});
  allow(REALTIME, {COMPLETED, ERROR});
  allow(COMPLETED, {WAITING, ERROR});
  allow(ERROR, {WAITING, ERROR, CRASH});
}

Status Machine::Start() {
  auto r = s_->stateChange(s_->current());
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> Machine::Update(Activity next) {
  std::unique_lock lock(s_->lock);
  log::Infof("Updating to {}", next);
  Activity now = s_->current();
  if (!s_->allowed(now, next)) {
    return Fail(Errorf("not a valid state change from {} to {}", now, next));
  }
  auto r = s_->stateChange(next);
  if (r) s_->wakeWaiters();
  lock.unlock();
  s_->notifyChange();
  if (!r) return r;
  return true;
}

void Machine::OnChange(std::function<void()> notify) {
  std::lock_guard g(s_->notifyMu);
  s_->notify = std::move(notify);
}

Activity Machine::Get() const {
  std::shared_lock lock(s_->lock);
  return s_->current();
}

std::shared_ptr<Queue<Activity>> Machine::GetBuffer() const { return s_->changebuffer; }

WaitResult Machine::WaitFor(std::chrono::nanoseconds limit, std::span<const Activity> wanted) const {
  std::shared_lock lock(s_->lock);
  const auto deadline = std::chrono::steady_clock::now() + std::min(limit, kLongestWait);
  auto isWanted = [&](Activity a) {
    for (Activity w : wanted) {
      if (w == a) return true;
    }
    return false;
  };

  Activity now = s_->current();
  if (isWanted(now)) return {now, Ok()};

  bool reachable = false;
  for (Activity w : wanted) reachable = reachable || s_->allowed(now, w);
  if (!reachable) {
    return {now, Fail(Errorf("Cannot wait for state {} which cannot be reached from the current state {}",
                             listText(wanted), now))};
  }

  auto mailbox = std::make_shared<Queue<Activity>>(1);
  std::list<std::shared_ptr<Queue<Activity>>>::iterator mine;
  {
    std::lock_guard g(s_->waitersMu);
    if (s_->waitsEnded) return {now, Fail(stoppingError())};
    mine = s_->waiters.insert(s_->waiters.end(), mailbox);
  }
  lock.unlock();

  auto got = mailbox->ReceiveFor(deadline - std::chrono::steady_clock::now());
  bool ended = false;
  if (!got) {
    std::lock_guard g(s_->waitersMu);
    // Update clears the list when it hands out an activity; if it did so
    // just now, the activity is in the mailbox. EndWaits clears it too.
    got = mailbox->TryReceive();
    ended = s_->waitsEnded;
    if (!got && !ended) s_->waiters.erase(mine);
  }

  Status status = Ok();
  if (!got && ended) {
    status = Fail(stoppingError());
  } else if (!got) {
    status = Fail(Errorf("Timer of {} timed out before state update", utils::DurationString(limit)));
  } else if (!isWanted(*got)) {
    status = Fail(Errorf("State not updated to the correct state: expected: {} receive: {}",
                         listText(wanted), *got));
  }
  return {s_->current(), std::move(status)};
}

void Machine::EndWaits() {
  std::lock_guard g(s_->waitersMu);
  s_->waitsEnded = true;
  for (auto& mailbox : s_->waiters) mailbox->Close();
  s_->waiters.clear();
}

bool Machine::WaitsEnded() const {
  std::lock_guard g(s_->waitersMu);
  return s_->waitsEnded;
}

Result<states::Round> Machine::ConvertToRoundState() const {
  return current::ConvertToRoundState(s_->current());
}

current::Activity Machine::Peek() const { return s_->current(); }

std::string Machine::String() const { return current::String(s_->current()); }

void Machine::Lock() const { s_->lock.lock(); }
void Machine::Unlock() const { s_->lock.unlock(); }
void Machine::RLock() const { s_->lock.lock_shared(); }
void Machine::RUnlock() const { s_->lock.unlock_shared(); }
void Machine::ReadLocker::lock() const { s_->lock.lock_shared(); }
void Machine::ReadLocker::unlock() const { s_->lock.unlock_shared(); }

}  // namespace corvane::state
