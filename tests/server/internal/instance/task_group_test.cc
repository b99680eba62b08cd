// The instance's task group, first-poll signal and saturating deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <thread>

#include "server/internal/instance/first_time.h"
#include "server/internal/instance/task_group.h"
#include "server/internal/instance/timing.h"

namespace corvane::internal {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, StopWakesEverySleeperAndJoinsThem) {
  TaskGroup g;
  std::atomic<int> woken{0};
  std::atomic<int> fullSleeps{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(g.Go([&] {
      // Far beyond what the clock holds: sleeps until the stop.
      if (g.SleepFor(std::chrono::nanoseconds::max())) ++fullSleeps;
      ++woken;
    }));
  }
  // Stop returns only after the threads are joined, so the counters can be checked at once without
  // polling. A thread that reaches its sleep after the stop returns false immediately and is still
  // counted.
  g.Stop();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(fullSleeps.load(), 0);
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_TRUE(g.Stopping());
  EXPECT_FALSE(g.Go([] {}));
  // Once stopped, the group starts no new thread, and a sleep of any length returns false without
  // waiting.
  EXPECT_FALSE(g.SleepFor(1h));
}

TEST(TaskGroupTest, ShortSleepRunsItsTime) {
  TaskGroup g;
  EXPECT_TRUE(g.SleepFor(1ms));
  EXPECT_TRUE(g.SleepFor(0ns));
}

TEST(TaskGroupTest, StopFromOneOfItsThreadsJoinsTheOthers) {
  auto g = std::make_unique<TaskGroup>();
  // The threads use this raw pointer because g itself is changed by reset below while they may
  // still be running.
  TaskGroup* group = g.get();
  std::atomic<bool> otherEnded{false};
  ASSERT_TRUE(g->Go([&otherEnded, group] {
    group->SleepFor(std::chrono::hours(1));
    otherEnded = true;
  }));
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(g->Go([&otherEnded, &stopped, group] {
    // A thread cannot join itself, so Stop called here waits only for the other one. That is why
    // otherEnded must already be true when it returns.
    group->Stop();
    stopped = otherEnded.load();
  }));
  // The destructor joins the thread that called Stop.
  while (!g->Stopping()) std::this_thread::yield();
  // Stopping is already true here, so the Stop made by the thread came first. After reset both
  // threads are joined and stopped has its final value.
  g.reset();
  EXPECT_TRUE(stopped.load());
}

// A nudge ends the sleep of the thread that acts on events (also one
// given before it sleeps, which is kept once); other sleepers sleep on,
// and the stop ends it with false.
TEST(TaskGroupTest, NudgeEndsTheEventSleepOnly) {
  TaskGroup g;
  g.Nudge();
  g.Nudge();
  EXPECT_TRUE(g.SleepUntilNudged(std::chrono::steady_clock::time_point::max()));  // kept from before
  EXPECT_TRUE(g.SleepUntilNudged(std::chrono::steady_clock::now() + 1ms));       // nothing kept: its time

  std::atomic<int> nudgedWakes{0};
  std::atomic<bool> otherFull{false};
  ASSERT_TRUE(g.Go([&] {
    while (g.SleepUntilNudged(std::chrono::steady_clock::time_point::max())) ++nudgedWakes;
  }));
  ASSERT_TRUE(g.Go([&] { otherFull = g.SleepFor(1h); }));
  // Each nudge wakes it once (looked at until it counted, bounded).
  for (int want = 1; want <= 3; ++want) {
    g.Nudge();
    for (int i = 0; i < 5000 && nudgedWakes.load() < want; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(nudgedWakes.load(), want);
  }
  g.Stop();
  EXPECT_FALSE(otherFull.load());
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_FALSE(g.SleepUntilNudged(std::chrono::steady_clock::now() + 1h));
}

TEST(TaskGroupTest, FinishedThreadsAreReaped) {
  TaskGroup g;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(g.Go([] {}));
  g.Stop();
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroupTest, DelayedJobsRunInTimeOrderOnOneThread) {
  TaskGroup g;
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  // Given out of order; two share a delay and keep the order given. The
  // delays lie far apart, so a slow machine (a sanitizer build under load)
  // giving the jobs does not change their due order.
  const std::vector<std::pair<int, std::chrono::milliseconds>> jobs = {
      {3, 600ms}, {1, 200ms}, {4, 600ms}, {0, 0ms}, {2, 400ms}};
  for (const auto& [tag, delay] : jobs) {
    ASSERT_TRUE(g.After(delay, [&, tag = tag] {
      std::lock_guard lock(mu);
      order.push_back(tag);
      threads.insert(std::this_thread::get_id());
      ++ran;
    }));
  }
  // Hundreds of pending jobs hold one thread, not one each.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(g.After(1h, [] { ADD_FAILURE() << "a job not yet due ran"; }));
  EXPECT_EQ(g.Running(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ran.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(threads.size(), 1u);
  }
  EXPECT_EQ(g.Pending(), 200u);
  // The jobs not due are dropped by the stop, with their captures.
  auto held = std::make_shared<int>(7);
  ASSERT_TRUE(g.After(1h, [held] {}));
  std::weak_ptr<int> watch = held;
  held.reset();
  g.Stop();
  EXPECT_EQ(g.Pending(), 0u);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_FALSE(g.After(0ns, [] { ADD_FAILURE() << "ran after the stop"; }));
}

TEST(TaskGroupTest, ALaterJobGivenEarlierWaitsAndAnEarlierOneWakesTheTimer) {
  TaskGroup g;
  std::atomic<bool> late{false}, soon{false};
  ASSERT_TRUE(g.After(std::chrono::nanoseconds::max(), [&] { late = true; }));
  ASSERT_TRUE(g.After(1ms, [&] { soon = true; }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!soon.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(soon.load());
  EXPECT_FALSE(late.load());
  g.Stop();
  EXPECT_FALSE(late.load());
}

TEST(FirstTimeTest, OneSignalForTheLifeOfTheProcess) {
  FirstTime f;
  f.Send();
  // A second Send adds nothing: the first Receive takes the one signal, although it was sent
  // earlier, and the next one times out.
  f.Send();
  EXPECT_TRUE(f.Receive(1s).has_value());
  auto second = f.Receive(1ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "Timed out receiving from first time channel");
}

TEST(FirstTimeTest, TheDefaultGatewayTimeoutDoesNotOverflow) {
  // 9113904000 s: added to the clock it would overflow and end the wait at
  // once. It waits until the signal (or Close).
  FirstTime f;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    f.Send();
  });
  EXPECT_TRUE(f.Receive(std::chrono::nanoseconds(9113904000000000000LL)).has_value());
  sender.join();

  FirstTime closed;
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    closed.Close();
  });
  // Close ends the wait too, but without a value, so callers can tell it from a signal.
  EXPECT_FALSE(closed.Receive(std::chrono::nanoseconds(9113904000000000000LL)).has_value());
  closer.join();
}

TEST(TimingTest, SaturatingAdd) {
  using SC = std::chrono::system_clock;
  using ST = std::chrono::steady_clock;
  // Read once, so that now + c.d below is compared against the same instant.
  auto now = SC::now();
  struct Case {
    std::chrono::nanoseconds d;
    bool saturates;
  };
  // 9113904000 s is about 9.11e18 ns, which still fits a signed 64-bit count (limit about
  // 9.22e18). It overflows only when added to the time since 1970.
  for (const Case& c : {Case{0ns, false}, Case{1s, false}, Case{std::chrono::nanoseconds(9113904000000000000LL), true},
                        Case{std::chrono::nanoseconds::max(), true}}) {
    auto t = SaturatingAdd(now, c.d);
    if (c.saturates) {
      EXPECT_EQ(t, SC::time_point::max()) << c.d.count();
    } else {
      EXPECT_EQ(t, now + c.d) << c.d.count();
    }
  }
  EXPECT_EQ(SaturatingAdd(ST::now(), std::chrono::hours::max()), ST::time_point::max());
  // A negative duration counts as zero: the deadline is now, not a moment in the past.
  EXPECT_EQ(SaturatingAdd(now, -5s), now);
}

}  // namespace
}  // namespace corvane::internal
