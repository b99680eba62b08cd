// The instance's round error report and progress marks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/internal/instance/records.h"

namespace corvane::internal {
namespace {

using namespace std::chrono_literals;

// The poll carries the first error only, until it is marked sent; a mark
// with no error reported sends nothing, and a waiter wakes at the mark.
TEST(RoundErrorReportTest, KeepsTheFirstErrorUntilItIsSent) {
  RoundErrorReport r;
  r.Sent();  // nothing reported: nothing is sent
  EXPECT_FALSE(r.Has());
  EXPECT_FALSE(r.Pending().has_value());
  EXPECT_FALSE(r.WaitSent(0ns));

  r.Report("first");
  r.Report("second");
  EXPECT_TRUE(r.Has());
  ASSERT_TRUE(r.Pending().has_value());
  EXPECT_EQ(*r.Pending(), "first");

  std::thread poll([&] {
    std::this_thread::sleep_for(20ms);
    r.Sent();
  });
  // Far beyond what the clock holds: waits for the mark.
  EXPECT_TRUE(r.WaitSent(std::chrono::nanoseconds::max()));
  poll.join();
  EXPECT_FALSE(r.Pending().has_value());
  EXPECT_TRUE(r.Has());
}

TEST(ProgressTest, NoPollIsAnsweredBeforeTheFirstMark) {
  Progress p;
  EXPECT_FALSE(p.LastPollAnswered().has_value());
  const auto before = std::chrono::steady_clock::now();
  p.MarkPollAnswered();
  ASSERT_TRUE(p.LastPollAnswered().has_value());
  EXPECT_GE(*p.LastPollAnswered(), before);
  EXPECT_LE(*p.LastPollAnswered(), std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace corvane::internal
