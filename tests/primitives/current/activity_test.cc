/*
 * Pins the Activity values: their numbers, their texts and the round states they convert to. A
 * table covers the known values, and a cast produces a number outside them to check the fallback
 * text and the conversion error.
 */
#include "primitives/current/activity.h"

#include <gtest/gtest.h>

namespace corvane::current {
namespace {

TEST(Activity, NumbersNamesAndRoundStates) {
  struct Case {
    Activity a;
    std::uint32_t number;
    const char* text;
    // When false, the round column is a filler that is not compared; the loop checks the error
    // text instead.
    bool hasRoundState;
    states::Round round;
  };
  const Case cases[] = {
      {NOT_STARTED, 0, "NOT_STARTED", false, kNoRoundState},
      {WAITING, 1, "WAITING", true, states::PENDING},
      {PRECOMPUTING, 2, "PRECOMPUTING", true, states::PRECOMPUTING},
      {STANDBY, 3, "STANDBY", true, states::STANDBY},
      {REALTIME, 4, "REALTIME", true, states::REALTIME},
      {COMPLETED, 5, "COMPLETED", true, states::COMPLETED},
      {ERROR, 6, "ERROR", true, states::FAILED},
      {CRASH, 7, "CRASH", false, kNoRoundState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Number(c.a), c.number);
    EXPECT_EQ(String(c.a), c.text);
    EXPECT_EQ(fmt::format("{}", c.a), c.text);
    auto r = ConvertToRoundState(c.a);
    ASSERT_EQ(r.has_value(), c.hasRoundState);
    if (r) {
      EXPECT_EQ(*r, c.round);
    } else {
      EXPECT_EQ(r.error().Text(),
                std::string("unable to convert activity ") + c.text + " to valid state");
    }
  }
  // The values run from 0 to 7, so 8 is both the count and the first unknown number used in the
  // next test.
  EXPECT_EQ(NUM_STATES, 8u);
  EXPECT_EQ(states::Number(kNoRoundState), 99u);
}

TEST(Activity, UnknownNumbers) {
  auto unknown = static_cast<Activity>(8);
  EXPECT_EQ(String(unknown), "UNKNOWN STATE: 8");
  auto r = ConvertToRoundState(unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unable to convert activity UNKNOWN STATE: 8 to valid state");
}

}  // namespace
}  // namespace corvane::current
