// The round and update stores: which update is kept, what falls out, and the
// identifiers they refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "comms/network/dataStructures/round.h"
#include "comms/network/dataStructures/updates.h"

namespace corvane::dataStructures {
namespace {

// Feeds in-memory round infos straight into the Updates and Data stores, with no signing or
// network involved. Updates is keyed by update id and keeps the first message for an id, while
// Data is keyed by round id and lets a newer update replace the held one. Info builds the shared
// messages both take, and its state and round id serve to tell two messages with the same key
// apart. Each test owns a fresh store, so the order of calls matters only within a test.
RoundInfoPtr Info(std::uint64_t id, std::uint64_t updateID, std::uint32_t state = 1) {
  auto r = std::make_shared<mixmessages::RoundInfo>();
  r->set_id(id);
  r->set_updateid(updateID);
  r->set_state(state);
  return r;
}

TEST(UpdatesTest, KeepsTheLastTenThousand) {
  Updates u;
  EXPECT_EQ(u.GetLastUpdateID(), -1);
  ASSERT_TRUE(u.AddRound(Info(1, 0)));
  EXPECT_EQ(u.GetLastUpdateID(), 0);
  // With id 0 already stored, this brings the total to 10010 updates. The window of 10000 then
  // covers 10 to 10009, so 9 is the last one dropped and 10 the oldest kept.
  for (std::uint64_t id = 1; id <= 10009; ++id) ASSERT_TRUE(u.AddRound(Info(id, id)));
  auto gone = u.GetUpdate(9);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "Failed to get update with id 9: requested ID 9 is lower than oldest id 10");
  auto kept = u.GetUpdate(10);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)->updateid(), 10u);
  // After several more turns the oldest is always the newest minus 9999.
  for (std::uint64_t id = 10010; id <= 35000; ++id) ASSERT_TRUE(u.AddRound(Info(id, id)));
  // The argument is exclusive, so -1 asks for everything from id 0 on. The oldest kept is 35000 -
  // 9999 = 25001.
  auto all = u.GetUpdates(-1);
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.front()->updateid(), 25001u);
  EXPECT_EQ(all.back()->updateid(), 35000u);
  // Strictly after 34997 leaves 34998, 34999 and 35000.
  EXPECT_EQ(u.GetUpdates(34997).size(), 3u);
  EXPECT_TRUE(u.GetUpdates(35000).empty());
  EXPECT_TRUE(u.GetUpdates(35001).empty()) << "an error gives an empty list";
}

TEST(UpdatesTest, SkippedIdentifiersAreLeftOut) {
  Updates u;
  ASSERT_TRUE(u.AddRound(Info(3, 5)));
  auto got = u.GetUpdates(-1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->updateid(), 5u);
  auto skipped = u.GetUpdate(5 - 2);
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().Text().rfind("Failed to get update with id 3: ", 0), 0u);
  // A skipped identifier may still be filled, once.
  ASSERT_TRUE(u.AddRound(Info(2, 3)));
  // The round id differs from the first message for update 3 (9 against 2), which lets the last
  // check tell which of the two was kept.
  auto again = u.AddRound(Info(9, 3));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("; comp function returned false"), std::string::npos);
  EXPECT_EQ((*u.GetUpdate(3))->id(), 2u) << "the first update stays";
}

TEST(UpdatesTest, FarIdentifiersAreStoredAndUntrackableOnesRefused) {
  Updates u;
  ASSERT_TRUE(u.AddRound(Info(1, 1)));
  // A store that filled the gap one id at a time would need about 10^12 steps here.
  ASSERT_TRUE(u.AddRound(Info(2, std::uint64_t{1} << 40))) << "stored at once, no walk";
  EXPECT_EQ(u.GetLastUpdateID(), std::int64_t{1} << 40);
  ASSERT_EQ(u.GetUpdates(-1).size(), 1u);
  EXPECT_FALSE(u.AddRound(Info(3, 1)).has_value()) << "fell out of the window";

  // Ids are tracked as signed 64-bit numbers. 2^63 is the first that does not fit, and the largest
  // unsigned value would wrap to -1, the value that means an empty store.
  for (std::uint64_t id : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    auto st = u.AddRound(Info(4, id));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("UpdateID " + std::to_string(id) + " is beyond the largest tracked id "
                                     "9223372036854775807"),
              std::string::npos)
        << st.error().Text();
  }
  EXPECT_EQ(u.GetLastUpdateID(), std::int64_t{1} << 40) << "nothing stored by a refusal";
  EXPECT_FALSE(u.AddRound(nullptr).has_value());
}

TEST(DataTest, ARoundIsReplacedOnlyByANewerUpdate) {
  Data d;
  EXPECT_EQ(d.GetLastRoundID(), -1);
  ASSERT_TRUE(d.UpsertRound(Info(7, 10, 1)));
  struct Case {
    std::uint64_t updateID;
    bool replaces;
  };
  // The cases run in order against one store, so each depends on those before it: 11 replaces 10,
  // the second 11 is refused as merely equal, and 30 shows that gaps between update ids are
  // allowed.
  for (const Case& c : {Case{9, false}, Case{10, false}, Case{11, true}, Case{11, false}, Case{30, true}}) {
    auto st = d.UpsertRound(Info(7, c.updateID, static_cast<std::uint32_t>(c.updateID)));
    EXPECT_EQ(st.has_value(), c.replaces) << "update " << c.updateID;
    if (!st) {
      EXPECT_NE(st.error().Text().find("; comp function returned false"), std::string::npos);
    }
  }
  auto got = d.GetRound(7);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->updateid(), 30u);
  EXPECT_EQ(d.GetLastRoundID(), 7);
  EXPECT_FALSE(d.GetRound(6).has_value()) << "a skipped round";
  auto high = d.GetRound(8);
  ASSERT_FALSE(high.has_value());
  EXPECT_EQ(high.error().Text(), "Failed to get update with id 8: requested id 8 is higher than most recent id 7");
  auto huge = d.GetRound(std::uint64_t{1} << 63);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Text().rfind("Failed to get update with id 9223372036854775808: ", 0), 0u);
  EXPECT_FALSE(d.UpsertRound(Info(std::numeric_limits<std::uint64_t>::max(), 1)).has_value());
}

TEST(DataTest, KeepsTheLastThousandRounds) {
  Data d;
  // Rounds 0 to 1499 pass through a window of 1000, which leaves 500 to 1499.
  for (std::uint64_t id = 0; id < 1500; ++id) ASSERT_TRUE(d.UpsertRound(Info(id, id + 1)));
  EXPECT_FALSE(d.GetRound(499).has_value());
  EXPECT_TRUE(d.GetRound(500).has_value());
  // Update 9999 is newer than any stored one, so only the round's age can cause this refusal.
  auto late = d.UpsertRound(Info(499, 9999));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Text().find("; id is older than first tracked"), std::string::npos);
}

}  // namespace
}  // namespace corvane::dataStructures
