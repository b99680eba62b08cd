/*
 * Exercises a closable queue shared between threads, both with a buffer and with capacity zero,
 * where an item passes straight from sender to receiver. Blocking calls run on helper threads
 * while the test thread offers, takes or closes, and short sleeps give a helper time to block.
 * Closing refuses further sends and releases blocked calls, yet items already buffered can still
 * be received. The last test checks by count and sum that concurrent senders and receivers lose
 * nothing.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BufferedFullAndEmpty) {
  Queue<int> q(2);
  EXPECT_FALSE(q.TryReceive().has_value());
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));  // full
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_FALSE(q.ReceiveFor(20ms).has_value());
}

TEST(Queue, CapacityZeroTrySendNeedsAWaitingReceiver) {
  Queue<int> q(0);
  // With no buffer there is nowhere to put the item, so TrySend fails until the receiver thread is
  // waiting in Receive. The loop below retries for that reason.
  EXPECT_FALSE(q.TrySend(1));
  std::thread receiver([&] { EXPECT_EQ(q.Receive(), 9); });
  while (!q.TrySend(9)) std::this_thread::sleep_for(1ms);
  receiver.join();
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Queue, CapacityZeroSendWaitsUntilTaken) {
  Queue<int> q(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(5));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  // sent is set after Send returns, so false here means the sender has not got past the hand-over.
  EXPECT_FALSE(sent.load());
  // A blocked sender is served by TryReceive. On a loaded machine the
  // sender may not have offered its item yet: try again (bounded), and
  // release the sender by closing if it never does, so the test ends.
  std::optional<int> got;
  for (int i = 0; i < 5000 && !got; ++i) {
    got = q.TryReceive();
    if (!got) std::this_thread::sleep_for(1ms);
  }
  if (!got) q.Close();
  EXPECT_EQ(got, 5);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Queue, ReceiveForWithTheLongestLimitStillWaits) {
  Queue<int> q(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    q.TrySend(4);
  });
  // Adding the largest nanosecond count to the current time would overflow. A deadline that
  // wrapped into the past would return empty at once instead of waiting about 30 ms for the 4.
  EXPECT_EQ(q.ReceiveFor(std::chrono::nanoseconds::max()), 4);
  sender.join();
}

TEST(Queue, CloseWakesWaitersAndDrains) {
  Queue<int> q(3);
  q.TrySend(1);
  q.Close();
  q.Close();  // idempotent
  EXPECT_FALSE(q.TrySend(2));
  EXPECT_FALSE(q.Send(2));
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_FALSE(q.Receive().has_value());

  Queue<int> empty(0);
  std::thread r([&] { EXPECT_FALSE(empty.Receive().has_value()); });
  std::thread s([&] { EXPECT_FALSE(Queue<int>(0).TrySend(1)); });
  std::this_thread::sleep_for(20ms);
  empty.Close();
  r.join();
  s.join();
}

TEST(Queue, ClosingWithdrawsAnUntakenDirectSend) {
  Queue<int> q(0);
  std::thread sender([&] { EXPECT_FALSE(q.Send(1)); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  sender.join();
  EXPECT_FALSE(q.TryReceive().has_value());
}

TEST(Queue, ManyProducersManyConsumersLoseNothing) {
  for (std::size_t cap : {0u, 1u, 16u}) {
    Queue<int> q(cap);
    constexpr int kPer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p)
      threads.emplace_back([&, p] {
        // p * kPer + i yields 0 to 7999 without repeats, so the expected sum is 8000 * 7999 / 2 =
        // 31996000.
        for (int i = 0; i < kPer; ++i) ASSERT_TRUE(q.Send(p * kPer + i));
      });
    for (int c = 0; c < 4; ++c)
      threads.emplace_back([&] {
        while (auto v = q.Receive()) {
          sum += *v;
          ++count;
        }
      });
    // Receivers loop until Close, so joining them here would hang. The senders end first, then the
    // count must reach 8000 before the queue closes.
    for (int p = 0; p < 4; ++p) threads[p].join();
    while (count.load() < 4 * kPer) std::this_thread::sleep_for(1ms);
    q.Close();
    for (std::size_t i = 4; i < threads.size(); ++i) threads[i].join();
    long n = 4L * kPer;
    EXPECT_EQ(sum.load(), n * (n - 1) / 2) << "capacity " << cap;
  }
}

}  // namespace
}  // namespace corvane
