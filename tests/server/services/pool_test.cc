#include "server/services/pool.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::services {
namespace {

TEST(ThreadPoolTest, EmptyTaskIsDone) {
  Task t;
  EXPECT_TRUE(t.Done());
  t.Wait();
}

TEST(ThreadPoolTest, DoneOnlyAfterTheFunctionAndItsCapturesAreGone) {
  threadPool pool;
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  std::atomic<bool> release{false};
  std::atomic<int> seen{0};
  Task t = pool.Go([c = std::move(captured), &release, &seen] {
    while (!release.load()) std::this_thread::yield();
    seen = *c;
  });
  EXPECT_FALSE(t.Done());
  release = true;
  t.Wait();
  EXPECT_TRUE(t.Done());
  EXPECT_EQ(seen.load(), 7);
  EXPECT_TRUE(watch.expired());
}

// A finished thread parks and takes the next function; it is not ended.
TEST(ThreadPoolTest, ReusesAParkedThread) {
  threadPool pool;
  std::thread::id first, second;
  pool.Go([&] { first = std::this_thread::get_id(); }).Wait();
  // The thread parks just after its task counts as done.
  for (int i = 0; i < 10000 && pool.Idle() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_EQ(pool.Idle(), 1u);
  pool.Go([&] { second = std::this_thread::get_id(); }).Wait();
  EXPECT_EQ(first, second);
}

// Functions never wait behind each other: all of them run at once, even
// when each waits for every other one to have started (a fixed-size pool
// would deadlock here), through Go and GoAll, with threads all new, all
// parked, or some of each.
TEST(ThreadPoolTest, EveryFunctionRunsAtOnceOnAThreadOfItsOwn) {
  threadPool pool;
  for (int tasksNow : {40, 40, 25, 60}) {
    for (bool all : {false, true}) {
      std::latch allStarted(tasksNow);
      std::vector<int> ran(static_cast<std::size_t>(tasksNow), 0);
      std::vector<Task> tasks;
      std::vector<std::function<void()>> fs;
      for (int i = 0; i < tasksNow; ++i) {
        fs.emplace_back([&, i] {
          allStarted.arrive_and_wait();
          ran[static_cast<std::size_t>(i)] = 1;
        });
      }
      if (all) {
        tasks = pool.GoAll(std::move(fs));
      } else {
        for (auto& f : fs) tasks.push_back(pool.Go(std::move(f)));
      }
      ASSERT_EQ(tasks.size(), ran.size());
      // Each task stands for its own function.
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        tasks[i].Wait();
        EXPECT_EQ(ran[i], 1) << i;
      }
    }
  }
}

TEST(ThreadPoolTest, ParkedThreadsEndAfterTheIdleLimit) {
  threadPool pool(std::chrono::milliseconds(5));
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(pool.Go([] {}));
  for (const Task& t : tasks) t.Wait();
  for (int i = 0; i < 20000 && pool.Idle() != 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  EXPECT_EQ(pool.Idle(), 0u);
  // A pool whose threads have ended still runs new functions.
  std::atomic<bool> ran{false};
  pool.Go([&] { ran = true; }).Wait();
  EXPECT_TRUE(ran.load());
}

// Destroying a pool ends its parked threads and lets running ones finish.
TEST(ThreadPoolTest, DestroyingThePoolLeavesRunningFunctionsToFinish) {
  std::atomic<bool> release{false};
  Task running;
  {
    threadPool pool;
    pool.Go([] {}).Wait();
    running = pool.Go([&] {
      while (!release.load()) std::this_thread::yield();
    });
  }
  release = true;
  running.Wait();
  EXPECT_TRUE(running.Done());
}

// A forked child (a death test of the fast style) has none of the parent's
// parked threads; handing one work there would wait for ever.
TEST(ThreadPoolDeathTest, AForkedChildStartsThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads after a multi-threaded fork";
#endif
  GTEST_FLAG_SET(death_test_style, "fast");
  threadPool pool;
  pool.Go([] {}).Wait();
  threadPool::Default().Go([] {}).Wait();
  for (int i = 0; i < 10000 && pool.Idle() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_EQ(pool.Idle(), 1u);
  EXPECT_EXIT(
      {
        std::atomic<int> ran{0};
        pool.Go([&] { ran = 1; }).Wait();
        threadPool::Default().Go([&] { ran += 2; }).Wait();
        // _Exit: the child's pooled threads still run, and the leak check
        // that exit runs under ASan cannot always stop them in a forked
        // child ("thread was not suspended"), then reports their workers.
        std::_Exit(ran.load() == 3 ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
  // The parent's parked thread is still there for it.
  EXPECT_EQ(pool.Idle(), 1u);
}

}  // namespace
}  // namespace corvane::services
