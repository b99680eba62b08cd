// The JSON form of a round's record against vectors written by
// vectors.py from the field values alone: compact and indented bytes, a
// metrics file's array, and reading each vector back to the record.
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/measure/measure.h"
#include "testing/vectors.h"

namespace corvane::measure {
namespace {

using namespace std::chrono;

constexpr const char* kVectors = "tests/server/internal/measure/vectors.txt";

// Holds the process in a zone 5 h 30 min ahead of UTC while it lives, then puts the earlier TZ
// back. TZ belongs to the whole process, so no other thread should be converting local times when
// one is made or destroyed.
class ZoneIST {
 public:
  ZoneIST() {
    if (const char* old = std::getenv("TZ")) old_ = old;
    // POSIX zone strings count westward, so the minus sign means east of UTC. The offset is
    // spelled out, which makes the tests independent of an installed zone database.
    setenv("TZ", "IST-5:30", 1);
    tzset();
  }
  ~ZoneIST() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset, which is not the same as TZ set to an empty text: the destructor has
  // to unset it in one case and restore it in the other.
  std::optional<std::string> old_;
};

// The nanoseconds are added to the seconds, also before 1970: At(-1, 250000000) lies 0.75 s before
// the epoch, not 1.25 s.
Time At(std::int64_t unixSeconds, std::int64_t ns = 0) { return Time{seconds(unixSeconds) + nanoseconds(ns)}; }

std::string Text(const std::string& hex) {
  auto b = testing::Unhex(hex);
  return std::string(b.begin(), b.end());
}

// The records vectors.py describes, field for field.
std::map<std::string, RoundMetrics> Records() {
  const std::string node = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  const std::int64_t base = 1614834367;  // 2021-03-04T05:06:07Z
  RoundMetrics full;
  full.NodeID = node;
  full.NumNodes = 3;
  full.Index = 1;
  full.IP = "127.0.0.1:11420";
  // Not representable as a double, which would round it to 18446744073709551616, so the round trip
  // needs real 64-bit integer handling.
  full.RoundID = UINT64_MAX;
  full.BatchSize = UINT32_MAX;
  // The second tag puts markup characters, U+2028, control characters, a two-byte letter, a quote
  // and both slashes through the string escaping. RealPermute gets a list that was never filled.
  full.PhaseMetrics = PhaseMetrics{
      {"PrecompGeneration",
       Metrics(std::vector<Metric>{{"Receive First Slot", At(base, 100000000)},
                                   {std::string("Adapt 512 <&> \xe2\x80\xa8\t\b\f\x01\xc3\xa9\"\\/"), At(base + 1, 1)}},
               node)},
      {"RealPermute", Metrics(std::nullopt, node)},
  };
  // Filled by position, so these values depend on the order in which ResourceMetric declares its
  // fields.
  full.ResourceMetric = {At(base - 3600), At(base, 987654321), 1048576, UINT64_MAX, 37, 1e-7};
  full.StartTime = At(base + 2);
  full.EndTime = At(base + 3, 20);
  full.RTDurationMilli = 123456.789;
  full.RTPayload = "EMPTY/ACK";
  full.DispatchDuration = Duration(INT64_MAX);

  RoundMetrics outside;
  outside.NodeID = node;
  outside.NumNodes = 2;
  outside.Index = -1;
  outside.IP = "[::1]:1";
  outside.RoundID = 42;
  outside.BatchSize = 1;
  // A list that exists but holds no events, in contrast to the nullopt given to RealPermute in the
  // full record.
  outside.PhaseMetrics = PhaseMetrics{{"PrecompShare", Metrics(std::vector<Metric>{}, node)}};
  outside.ResourceMetric = {At(-1, 250000000), At(1), 0, 1, -3, 100.0};
  // 365 days before the epoch plus almost a second: 1969-01-01T00:00:00.999999999Z.
  outside.StartTime = At(-86400 * 365, 999999999);
  // About 7.27e18 ns after the epoch, still below the int64 limit of about 9.22e18.
  outside.EndTime = At(7273713600, 5);  // 2200-06-30T12:00:00Z
  outside.RTDurationMilli = 1e21;
  outside.DispatchDuration = Duration(1500000000);
  return {{"full", full}, {"empty", RoundMetrics{}}, {"outside", outside}};
}

TEST(RoundMetricsVectors, RecordsWriteTheVectorBytesAndReadBack) {
  ZoneIST zone;
  const auto records = Records();
  const auto rows = testing::Vectors(kVectors, "record");
  ASSERT_EQ(rows.size(), records.size());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    // A row whose name has no record makes at() throw, which fails the test.
    const RoundMetrics& r = records.at(row[0]);
    const std::string compact = Text(row[1]), indented = Text(row[2]);
    auto got = ToJSON(r, false);
    ASSERT_TRUE(got.has_value()) << row[0] << ": " << got.error().Text();
    EXPECT_EQ(*got, compact) << row[0];
    auto gotIndented = ToJSON(r, true);
    ASSERT_TRUE(gotIndented.has_value()) << row[0];
    EXPECT_EQ(*gotIndented, indented) << row[0];
    for (const std::string& text : {compact, indented}) {
      auto back = RoundMetricsFromJSON(text);
      ASSERT_TRUE(back.has_value()) << row[0] << ": " << back.error().Text();
      EXPECT_EQ(*back, r) << row[0];
    }
  }
}

TEST(RoundMetricsVectors, MetricsFileArray) {
  ZoneIST zone;
  const auto records = Records();
  const auto rows = testing::Vectors(kVectors, "file");
  ASSERT_EQ(rows.size(), 1u);
  // Order counts here: the array in the vector holds the full record first and the empty one
  // second.
  const std::vector<RoundMetrics> list{records.at("full"), records.at("empty")};
  auto got = ToJSON(list, true);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Text(rows[0][0]));
  auto back = RoundMetricsListFromJSON(Text(rows[0][0]));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, list);
}

}  // namespace
}  // namespace corvane::measure
