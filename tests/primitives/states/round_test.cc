/*
 * Pins the number and the printed name of the round states, through String and through fmt, and
 * the text for numbers outside the list.
 */
#include "primitives/states/round.h"

#include <gtest/gtest.h>

namespace corvane::states {
namespace {

TEST(RoundState, NumbersAndNames) {
  struct Case {
    Round r;
    std::uint32_t number;
    const char* text;
  };
  const Case cases[] = {
      {PENDING, 0, "PENDING"},     {PRECOMPUTING, 1, "PRECOMPUTING"},
      {STANDBY, 2, "STANDBY"},     {REALTIME, 3, "REALTIME"},
      {COMPLETED, 4, "COMPLETED"}, {FAILED, 5, "FAILED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Number(c.r), c.number);
    EXPECT_EQ(String(c.r), c.text);
    EXPECT_EQ(fmt::format("{}", c.r), c.text);
  }
  EXPECT_EQ(NUM_STATES, 6u);
}

TEST(RoundState, UnknownNumbersKeepTheirValue) {
  EXPECT_EQ(String(static_cast<Round>(6)), "UNKNOWN STATE: 6");
  EXPECT_EQ(String(static_cast<Round>(99)), "UNKNOWN STATE: 99");
  // The largest 32-bit unsigned number; printed through a signed int it would read -1.
  EXPECT_EQ(String(static_cast<Round>(4294967295u)), "UNKNOWN STATE: 4294967295");
}

}  // namespace
}  // namespace corvane::states
