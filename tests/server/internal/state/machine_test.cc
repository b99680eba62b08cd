/*
 * Drives a Machine through its activities and checks the result of each change, the handler calls,
 * the change buffer and what waiting threads see. Many tests reach their starting activity through
 * MachineIn, which steps along PathTo with Update, and then make the one change they are about.
 * Recorder logs the handler calls and Drain empties the change buffer; both still hold the set-up
 * steps until a test clears them. The threaded tests share one machine by copying it or capturing
 * it by reference, and read what a waiter wrote only after joining it.
 */
#include "server/internal/state/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::state {
namespace {

using namespace std::chrono_literals;
using current::Activity;
using namespace current;

// Handlers that record every call and fail on demand.
struct Recorder {
  // Held by the handlers while they append to calls. The tests read calls without it, which works
  // because they run Update on their own thread.
  std::mutex mu;
  std::vector<std::pair<Activity, Activity>> calls;  // (entered, left)
  std::array<bool, NUM_STATES> fail{};

  // The handlers capture this, so a Recorder has to outlive every machine that uses them; the
  // tests declare it before the machine for that reason.
  Changes Handlers() {
    Changes h;
    for (std::uint32_t i = 0; i < NUM_STATES; ++i) {
      h[i] = [this, i](Activity from) -> Status {
        std::lock_guard g(mu);
        // Recorded before the failure is decided, so a handler that fails still shows up in calls.
        calls.emplace_back(static_cast<Activity>(i), from);
        if (fail[i]) return Fail(Errorf("{} handler failed", static_cast<Activity>(i)));
        return Ok();
      };
    }
    return h;
  }
};

// Empties the buffer without blocking, oldest entry first, and stops at the first TryReceive that
// yields nothing.
std::vector<Activity> Drain(Machine& m) {
  std::vector<Activity> out;
  while (auto a = m.GetBuffer()->TryReceive()) out.push_back(*a);
  return out;
}

// The shortest way from NOT_STARTED into each activity.
std::vector<Activity> PathTo(Activity a) {
  switch (a) {
    case NOT_STARTED: return {};
    case WAITING: return {WAITING};
    case PRECOMPUTING: return {WAITING, PRECOMPUTING};
    case STANDBY: return {WAITING, PRECOMPUTING, STANDBY};
    case REALTIME: return {WAITING, PRECOMPUTING, STANDBY, REALTIME};
    case COMPLETED: return {WAITING, PRECOMPUTING, STANDBY, REALTIME, COMPLETED};
    case ERROR: return {ERROR};
    case CRASH: return {CRASH};
  }
  // Reached only for a number that is no enumerator, since every case above returns.
  return {};
}

// Takes real Update steps, so the handlers run on the way and each step leaves a buffer entry:
// STANDBY leaves three. Start is not called, so neither the NOT_STARTED handler nor its entry is
// part of the set-up.
Machine MachineIn(Activity a, Changes handlers = {}) {
  Machine m(std::move(handlers));
  for (Activity step : PathTo(a)) {
    auto r = m.Update(step);
    // EXPECT, because a gtest ASSERT returns without a value and cannot be used in a function that
    // returns a Machine.
    EXPECT_TRUE(r.has_value()) << step;
  }
  EXPECT_EQ(m.Get(), a);
  return m;
}

TEST(Machine, StartRunsNotStartedHandlerAndRecordsIt) {
  Recorder rec;
  Machine m(rec.Handlers());
  ASSERT_TRUE(m.Start().has_value());
  EXPECT_EQ(m.Get(), NOT_STARTED);
  ASSERT_EQ(rec.calls.size(), 1u);
  // Start leaves no earlier activity behind, so the handler gets NOT_STARTED as the one left as
  // well.
  EXPECT_EQ(rec.calls[0], std::make_pair(NOT_STARTED, NOT_STARTED));
  EXPECT_EQ(Drain(m), std::vector<Activity>{NOT_STARTED});
}

// Tries every pair of activities, each on a fresh machine, so that one change cannot influence the
// next. A new activity or a new allowed change needs its entry in this table.
TEST(Machine, TableOfAllowedChanges) {
  const std::vector<std::pair<Activity, std::vector<Activity>>> table = {
      {NOT_STARTED, {WAITING, ERROR, CRASH}}, {WAITING, {PRECOMPUTING, ERROR}},
      {PRECOMPUTING, {STANDBY, ERROR}},      {STANDBY, {REALTIME, ERROR}},
      {REALTIME, {COMPLETED, ERROR}},        {COMPLETED, {WAITING, ERROR}},
      {ERROR, {WAITING, ERROR, CRASH}},      {CRASH, {}},
  };
  for (const auto& [from, allowed] : table) {
    for (std::uint32_t t = 0; t < NUM_STATES; ++t) {
      Activity to = static_cast<Activity>(t);
      SCOPED_TRACE(fmt::format("{} -> {}", from, to));
      Recorder rec;
      Machine m = MachineIn(from, rec.Handlers());
      // Discards what MachineIn left behind, so that the checks below see only the change under
      // test.
      Drain(m);
      rec.calls.clear();
      bool ok = std::find(allowed.begin(), allowed.end(), to) != allowed.end();
      auto r = m.Update(to);
      if (ok) {
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_TRUE(*r);
        EXPECT_EQ(m.Get(), to);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0], std::make_pair(to, from));
        EXPECT_EQ(Drain(m), std::vector<Activity>{to});
      } else {
        // A refused change must leave no trace: same activity, no handler call and no buffer
        // entry.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), fmt::format("not a valid state change from {} to {}", from, to));
        EXPECT_EQ(m.Get(), from);
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_TRUE(Drain(m).empty());
      }
    }
  }
  // Numbers outside the table are refused too.
  Machine m;
  auto r = m.Update(static_cast<Activity>(9));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "not a valid state change from NOT_STARTED to UNKNOWN STATE: 9");
}

TEST(Machine, FailingHandlerMovesToError) {
  struct Case {
    const char* name;
    bool errorHandlerFails;
    const char* text;
  };
  // The text depends on how the ERROR handler fares. If it succeeds, only the PRECOMPUTING failure
  // is quoted; if it fails too, its own failure comes first and the original cause follows.
  const Case cases[] = {
      {"error handler succeeds", false,
       "Error occured on error state change from WAITING to PRECOMPUTING, moving to ERROR state: "
       "PRECOMPUTING handler failed"},
      {"error handler fails", true,
       "Error occured on state change from WAITING to PRECOMPUTING, moving to ERROR state, error "
       "state returned: ERROR handler failed: PRECOMPUTING handler failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // Setting this before MachineIn is harmless, as the way to WAITING runs only the WAITING
    // handler.
    rec.fail[Number(PRECOMPUTING)] = true;
    rec.fail[Number(ERROR)] = c.errorHandlerFails;
    Machine m = MachineIn(WAITING, rec.Handlers());
    Drain(m);
    rec.calls.clear();

    auto r = m.Update(PRECOMPUTING);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(m.Get(), ERROR);
    // The ERROR handler is told WAITING, the activity the machine was in before the failed change,
    // and not PRECOMPUTING, which was never completed.
    std::vector<std::pair<Activity, Activity>> want = {{PRECOMPUTING, WAITING}, {ERROR, WAITING}};
    EXPECT_EQ(rec.calls, want);
    // The buffer records the activity asked for, not the fall into ERROR.
    EXPECT_EQ(Drain(m), std::vector<Activity>{PRECOMPUTING});
  }
}

// When ERROR is itself the target and its handler fails, the handler must not be run a second time
// as the fallback. The machine still ends in ERROR, and the caller still gets an error.
TEST(Machine, FailingErrorHandlerRunsOnceOnUpdateToError) {
  Recorder rec;
  rec.fail[Number(ERROR)] = true;
  Machine m = MachineIn(WAITING, rec.Handlers());
  rec.calls.clear();
  auto r = m.Update(ERROR);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Error occured on error state change from WAITING to ERROR, moving to ERROR state: "
            "ERROR handler failed");
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(m.Get(), ERROR);
}

TEST(Machine, FullChangeBufferFailsButKeepsTarget) {
  Recorder rec;
  Machine m(rec.Handlers());
  ASSERT_TRUE(m.Start().has_value());  // 1 entry
  // 99 more entries: ERROR -> ERROR is allowed and repeats freely.
  ASSERT_TRUE(m.Update(ERROR).has_value());
  // Start gave one entry, the first ERROR a second, and these 98 bring the buffer to exactly 100,
  // its capacity.
  for (int i = 0; i < 98; ++i) ASSERT_TRUE(m.Update(ERROR).has_value()) << i;
  EXPECT_EQ(m.GetBuffer()->Len(), 100u);
  rec.calls.clear();

  // ERROR to WAITING is an allowed change, so the refusal can only come from the buffer. By then
  // the activity has already moved, but the WAITING handler is not run; a caller must not read
  // this error as "nothing changed".
  auto r = m.Update(WAITING);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "State change buffer full");
  EXPECT_EQ(m.Get(), WAITING);
  EXPECT_TRUE(rec.calls.empty());

  // Reading one entry makes room again, oldest first.
  EXPECT_EQ(m.GetBuffer()->TryReceive(), NOT_STARTED);
  // Succeeds only from WAITING, so it also confirms that the failed call above really moved the
  // machine on.
  EXPECT_TRUE(m.Update(PRECOMPUTING).has_value());
}

TEST(Machine, CopiesShareOneMachine) {
  Machine a;
  Machine b = a;
  ASSERT_TRUE(b.Update(WAITING).has_value());
  EXPECT_EQ(a.Get(), WAITING);
  EXPECT_EQ(a.String(), "WAITING");
  EXPECT_EQ(a.GetBuffer(), b.GetBuffer());
}

// Takes the locker from a copy that is then destroyed. Locking through it must still hold off
// changes made through the other handles, since they all share one state.
TEST(Machine, ReadLockerOutlivesItsHandle) {
  Machine m = MachineIn(WAITING);
  auto copy = std::make_unique<Machine>(m);
  Machine::ReadLocker locker = copy->RLocker();
  copy.reset();

  locker.lock();
  std::atomic<bool> updated{false};
  // The thread captures its own copy of the handle, which has to be mutable for Update to be
  // called on it.
  std::thread updater([m, &updated]() mutable {
    EXPECT_TRUE(m.Update(PRECOMPUTING).has_value());
    updated = true;
  });
  std::this_thread::sleep_for(30ms);
  // A slow machine cannot make this check fail wrongly: if the thread has not started yet, the
  // flag is still false.
  EXPECT_FALSE(updated.load()) << "the read lock must hold the change off";
  locker.unlock();
  updater.join();
  EXPECT_EQ(m.Get(), PRECOMPUTING);
}

// NOT_STARTED has no counterpart among the round states and gives an error, while ERROR is
// reported as FAILED.
TEST(Machine, ConvertToRoundState) {
  Machine m;
  auto r = m.ConvertToRoundState();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unable to convert activity NOT_STARTED to valid state");
  ASSERT_TRUE(m.Update(ERROR).has_value());
  EXPECT_EQ(m.ConvertToRoundState(), states::FAILED);
}

TEST(MachineWaitFor, ImmediateResults) {
  struct Case {
    Activity in;
    std::vector<Activity> wanted;
    bool ok;
    const char* text;
  };
  // Being in any one of the wanted activities is enough, as the second case shows. A wanted
  // activity more than one step away is refused without waiting: WAITING leads to PRECOMPUTING, so
  // STANDBY is two steps off.
  const Case cases[] = {
      {STANDBY, {STANDBY}, true, ""},
      {STANDBY, {REALTIME, STANDBY}, true, ""},
      {WAITING, {STANDBY}, false,
       "Cannot wait for state [STANDBY] which cannot be reached from the current state WAITING"},
      {PRECOMPUTING, {REALTIME}, false,
       "Cannot wait for state [REALTIME] which cannot be reached from the current state "
       "PRECOMPUTING"},
      {CRASH, {WAITING, ERROR}, false,
       "Cannot wait for state [WAITING ERROR] which cannot be reached from the current state CRASH"},
  };
  for (const auto& c : cases) {
    Machine m = MachineIn(c.in);
    auto start = std::chrono::steady_clock::now();
    WaitResult r = m.WaitFor(10s, c.wanted);
    // Well under the 10s limit, so a call that waited for its timer instead of deciding at once
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.activity, c.in);
    EXPECT_EQ(r.status.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.status.error().Text(), c.text);
    }
  }
}

TEST(MachineWaitFor, TimesOutWithoutChange) {
  Machine m = MachineIn(STANDBY);
  // REALTIME is one step from STANDBY, so the call passes the reachability check and really waits
  // until the limit runs out. The result then carries the activity the machine is still in.
  WaitResult r = m.WaitFor(50ms, {REALTIME});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().Text(), "Timer of 50ms timed out before state update");
  EXPECT_EQ(r.activity, STANDBY);
}

TEST(MachineWaitFor, ReturnsWhenAnotherThreadChangesActivity) {
  // Repeated so that a wake-up lost between the check and the wait shows up
  // as a timeout.
  for (int i = 0; i < 200; ++i) {
    Machine m = MachineIn(PRECOMPUTING);
    // Either order must succeed: if the update comes first, WaitFor finds STANDBY already current,
    // otherwise it has to be woken.
    std::thread updater([m]() mutable { EXPECT_TRUE(m.Update(STANDBY).has_value()); });
    WaitResult r = m.WaitFor(10s, {STANDBY});
    updater.join();
    ASSERT_TRUE(r.status.has_value()) << i << ": " << r.status.error().Text();
    EXPECT_EQ(r.activity, STANDBY);
  }
}

TEST(MachineWaitFor, LimitBeyondTheClockRangeStillWaits) {
  Machine m = MachineIn(PRECOMPUTING);
  std::thread updater([m]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(m.Update(STANDBY).has_value());
  });
  // Adding this limit to the current steady_clock time would overflow, and a deadline that wrapped
  // into the past would time out at once. The updater's 20ms delay gives the wait time to begin.
  WaitResult r = m.WaitFor(std::chrono::nanoseconds::max(), {STANDBY});
  updater.join();
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_EQ(r.activity, STANDBY);
}

TEST(MachineWaitFor, EveryWaiterIsWoken) {
  Machine m = MachineIn(STANDBY);
  constexpr int kWaiters = 4;
  std::atomic<int> ready{0};
  // Sized up front with placeholder results, so each thread writes only its own element and no
  // lock is needed.
  std::vector<WaitResult> results(kWaiters, WaitResult{NOT_STARTED, Ok()});
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      ready++;
      results[i] = m.WaitFor(10s, {REALTIME});
    });
  }
  while (ready.load() < kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let them reach the wait (either way they must succeed)
  // A single change has to wake all four waiters; if it woke only one, the others would run into
  // their 10s limit and report a timeout.
  ASSERT_TRUE(m.Update(REALTIME).has_value());
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
    EXPECT_EQ(r.activity, REALTIME);
  }
}

// A stopping node ends the waits under way at once, and every later one,
// with its own text; a wait already satisfied still succeeds, and the
// activity still changes.
TEST(MachineWaitFor, EndWaitsEndsWaitsUnderWayAndLater) {
  Machine m = MachineIn(STANDBY);
  constexpr int kWaiters = 3;
  std::atomic<int> ready{0};
  std::vector<WaitResult> results(kWaiters, WaitResult{NOT_STARTED, Ok()});
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      ready++;
      results[i] = m.WaitFor(30s, {REALTIME});
    });
  }
  while (ready.load() < kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // most reach the wait; either way they must end
  m.EndWaits();
  for (auto& t : threads) t.join();
  // Far below the 30s limit, which shows that EndWaits released the waiters and not their timers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (const auto& r : results) {
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().Text(), "the node is stopping");
  }
  EXPECT_TRUE(m.WaitsEnded());
  WaitResult later = m.WaitFor(30s, {REALTIME});
  ASSERT_FALSE(later.status.has_value());
  EXPECT_EQ(later.status.error().Text(), "the node is stopping");
  // STANDBY is still the current activity, so this call is satisfied before the ended waits
  // matter.
  EXPECT_TRUE(m.WaitFor(30s, {STANDBY}).status.has_value());
  ASSERT_TRUE(m.Update(REALTIME).has_value());
  EXPECT_EQ(m.Get(), REALTIME);
}

// A waiter for REALTIME must not sleep on after the machine went to ERROR instead; the first
// change decides the wait, even when it is the wrong one.
TEST(MachineWaitFor, FirstChangeToAnotherActivityDecides) {
  Machine m = MachineIn(STANDBY);
  WaitResult r{NOT_STARTED, Ok()};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    r = m.WaitFor(10s, {REALTIME});
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(m.Update(ERROR).has_value());
  waiter.join();
  // Had the waiter checked after the change, ERROR -> REALTIME is not one
  // step away; both ways it must fail.
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Text() ==
                  "State not updated to the correct state: expected: [REALTIME] receive: ERROR" ||
              r.status.error().Text() ==
                  "Cannot wait for state [REALTIME] which cannot be reached from the current state "
                  "ERROR")
      << r.status.error().Text();
  EXPECT_EQ(r.activity, ERROR);
}

TEST(MachineWaitFor, HandlerRunsWhileReadersWait) {
  // A handler runs under the write lock: a reader that asks during the
  // handler sees the activity only after the handler has finished.
  std::atomic<bool> inHandler{false};
  std::atomic<bool> handlerDone{false};
  Changes h;
  h[Number(PRECOMPUTING)] = [&](Activity) -> Status {
    inHandler = true;
    std::this_thread::sleep_for(50ms);
    handlerDone = true;
    return Ok();
  };
  // The set-up stops at WAITING, so the slow handler first runs in the updater thread.
  Machine m = MachineIn(WAITING, h);
  std::thread updater([m]() mutable { EXPECT_TRUE(m.Update(PRECOMPUTING).has_value()); });
  while (!inHandler) std::this_thread::yield();
  // inHandler is already set, so Update holds the write lock and Get has to block until the
  // handler returns. Returning early would show up as handlerDone still being false.
  EXPECT_EQ(m.Get(), PRECOMPUTING);
  EXPECT_TRUE(handlerDone.load());
  updater.join();
}

TEST(MachineWaitFor, RoundsUnderConcurrentWaiters) {
  // One thread drives many rounds while others wait for STANDBY; no waiter
  // may see a wrong success, hang or race.
  Machine m = MachineIn(WAITING);
  std::atomic<bool> done{false};
  std::atomic<int> successes{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      while (!done) {
        // The short limit lets each waiter notice done soon. Failures are expected here, for
        // instance from REALTIME, where STANDBY is not the next step.
        WaitResult r = m.WaitFor(20ms, {STANDBY});
        if (r.status) successes++;
        std::this_thread::yield();
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      // 300 rounds of five changes make 1500 entries, far more than the buffer's 100, so something
      // has to empty it meanwhile.
      Drain(m);
      std::this_thread::sleep_for(100us);
    }
  });
  for (int round = 0; round < 300; ++round) {
    // The steps start from WAITING and end there, so every round begins with an allowed change. A
    // full buffer does not break the chain, because the activity moves on even then.
    for (Activity a : {PRECOMPUTING, STANDBY, REALTIME, COMPLETED, WAITING}) {
      auto r = m.Update(a);
      if (!r) {
        // Only a full buffer may refuse; the reader frees it.
        ASSERT_EQ(r.error().Text(), "State change buffer full");
      }
    }
  }
  done = true;
  for (auto& t : waiters) t.join();
  reader.join();
  // The number of successes depends on thread timing, so it is only reported and not checked.
  SUCCEED() << successes.load();
}

}  // namespace
}  // namespace corvane::state
