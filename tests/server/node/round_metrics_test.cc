// The round counters follow the activity changes a node goes through.
#include "server/node/round_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "primitives/metrics/metrics.h"

namespace corvane::node {
namespace {

using current::Activity;

// The value of one sample line of the process registry (0 when absent).
double sample(const std::string& line) {
  // The whole registry is rendered on each call. Searching for a newline, the name and a space
  // ties the match to a full series at the start of a line, so a longer name with the same prefix
  // or suffix is not taken for it. The offset of 2 skips that newline and that space, and stod
  // stops at the end of the number.
  const std::string out = metrics::Default().Render();
  auto pos = out.find("\n" + line + " ");
  if (pos == std::string::npos) return 0;
  return std::stod(out.substr(pos + line.size() + 2));
}

// The registry is shared by the whole process and keeps its counts between cases, so each case
// compares readings taken before and after its path and never checks absolute values.
TEST(ObserveRounds, CountsCompletedAndFailedRoundsFromTheActivityChanges) {
  struct Case {
    const char* name;
    std::vector<Activity> path;  // entered in order (the handlers run)
    double completed, failed, slots, precomps, realtimes;
  };
  // A failure is counted once per round: PRECOMPUTING, ERROR, WAITING gives 1, not 2. Leaving
  // STANDBY for WAITING without ERROR also gives 1, while ERROR entered from NOT_STARTED gives 0
  // because no round was open.
  const Case cases[] = {
      {"a whole round",
       {Activity::WAITING, Activity::PRECOMPUTING, Activity::STANDBY, Activity::REALTIME, Activity::COMPLETED,
        Activity::WAITING},
       1, 0, 8, 1, 1},
      {"failed in precomputation", {Activity::PRECOMPUTING, Activity::ERROR, Activity::WAITING}, 0, 1, 0, 0, 0},
      {"failed in realtime",
       {Activity::PRECOMPUTING, Activity::STANDBY, Activity::REALTIME, Activity::ERROR},
       0, 1, 0, 1, 0},
      {"given up without ERROR", {Activity::PRECOMPUTING, Activity::STANDBY, Activity::WAITING}, 0, 1, 0, 1, 0},
      {"an error outside a round", {Activity::NOT_STARTED, Activity::ERROR, Activity::WAITING}, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int ran = 0;
    // Only PRECOMPUTING gets a handler. The other entries stay empty, yet the loop below calls the
    // wrapped entry for each activity in the path, so ObserveRounds has to return something
    // callable for them too.
    state::Changes in{};
    in[static_cast<std::size_t>(Activity::PRECOMPUTING)] = [&](Activity) {
      ++ran;
      return Ok();
    };
    state::Changes out = ObserveRounds(in, [] { return 8u; });
    const double completed = sample("corvane_rounds_total{outcome=\"completed\"}");
    const double failed = sample("corvane_rounds_total{outcome=\"failed\"}");
    const double slots = sample("corvane_realtime_slots_total");
    const double precomps = sample("corvane_precomputation_duration_seconds_count");
    const double realtimes = sample("corvane_realtime_duration_seconds_count");
    Activity from = Activity::NOT_STARTED;
    for (Activity a : c.path) {
      // The handler sits at the index of the activity being entered and receives the one being
      // left, so from must move on after each call.
      ASSERT_TRUE(out[static_cast<std::size_t>(a)](from)) << c.name;
      from = a;
    }
    EXPECT_EQ(sample("corvane_rounds_total{outcome=\"completed\"}") - completed, c.completed) << c.name;
    EXPECT_EQ(sample("corvane_rounds_total{outcome=\"failed\"}") - failed, c.failed) << c.name;
    EXPECT_EQ(sample("corvane_realtime_slots_total") - slots, c.slots) << c.name;
    EXPECT_EQ(sample("corvane_precomputation_duration_seconds_count") - precomps, c.precomps) << c.name;
    EXPECT_EQ(sample("corvane_realtime_duration_seconds_count") - realtimes, c.realtimes) << c.name;
    // The wrapped handler still runs, once per entry.
    int want = 0;
    for (Activity a : c.path) want += a == Activity::PRECOMPUTING;
    EXPECT_EQ(ran, want) << c.name;
  }
}

TEST(ObserveRounds, AFailingHandlerStillFails) {
  state::Changes in{};
  // The wrapper has to hand back the inner status unchanged, error text included. The slot
  // callback is left out here, which shows that it is optional.
  in[static_cast<std::size_t>(Activity::REALTIME)] = [](Activity) -> Status { return Fail("no batch"); };
  state::Changes out = ObserveRounds(in);
  auto st = out[static_cast<std::size_t>(Activity::REALTIME)](Activity::STANDBY);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no batch");
}

}  // namespace
}  // namespace corvane::node
