// The JSON form of the measurement records: exact bytes, time zones and
// fractions, number and string forms, reading back.
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/measure/json_writer.h"
#include "server/internal/measure/measure.h"

namespace corvane::measure {
namespace {

using namespace std::chrono;

// Sets TZ for the test's lifetime and restores the previous value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied into a string because the setenv call below may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ; the destructor does the same after restoring it.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // TZ was not set before, which is not the same as being set to an empty string, so it is
      // removed again.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// An instant given in UTC.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  sys_days date = year{y} / month{mo} / std::chrono::day{d};
  // Instants before 1970 become negative counts: 1969-12-31 23:59:59 plus 250000000 ns is
  // -750000000 ns from the epoch.
  return Time{duration_cast<Time::duration>(date.time_since_epoch() + hours(h) + minutes(mi) +
                                            seconds(s) + nanoseconds(ns))};
}

TEST(FormatTime, ZonesAndFractions) {
  struct Case {
    const char* tz;
    Time t;
    const char* want;
  };
  // Trailing zeros of the fraction are dropped, and the point goes with them when nothing is left:
  // 120000 ns gives .00012. Offsets can move the date: 20:00 UTC plus 5:30 is 01:30 on the next
  // day. The EST5EDT rule runs daylight time from March to November, so January gets -05:00 and
  // July -04:00.
  const Case cases[] = {
      {"UTC0", At(2021, 3, 4, 5, 6, 7), "2021-03-04T05:06:07Z"},
      {"UTC0", At(2021, 3, 4, 5, 6, 7, 123456789), "2021-03-04T05:06:07.123456789Z"},
      {"UTC0", At(2021, 3, 4, 5, 6, 7, 100000000), "2021-03-04T05:06:07.1Z"},
      {"UTC0", At(2021, 3, 4, 5, 6, 7, 120000), "2021-03-04T05:06:07.00012Z"},
      {"UTC0", At(2021, 3, 4, 5, 6, 7, 1), "2021-03-04T05:06:07.000000001Z"},
      // POSIX zone strings: the sign is inverted against RFC 3339 offsets.
      {"IST-5:30", At(2021, 3, 4, 20, 0, 0, 500000000), "2021-03-05T01:30:00.5+05:30"},
      {"NST3:30", At(2021, 3, 4, 2, 0, 0), "2021-03-03T22:30:00-03:30"},
      {"EST5EDT,M3.2.0,M11.1.0", At(2021, 1, 15, 12, 0, 0), "2021-01-15T07:00:00-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", At(2021, 7, 15, 12, 0, 0), "2021-07-15T08:00:00-04:00"},
      // Before 1970 the fraction still counts forward from the second.
      {"UTC0", At(1969, 12, 31, 23, 59, 59, 250000000), "1969-12-31T23:59:59.25Z"},
      // No time is written as the zero instant, in every zone.
      {"IST-5:30", Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so formatting and reading back use the same zone and the
    // next case starts from the original one.
    ScopedTZ tz(c.tz);
    auto got = FormatTime(c.t);
    ASSERT_TRUE(got.has_value()) << c.tz << " " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.tz;
    auto back = ParseTime(*got);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // The text must lead back to the same instant to the nanosecond, and the zero instant must
    // come back as an empty Time.
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(ParseTime, OffsetsNameInstants) {
  const Time want = At(2020, 1, 2, 3, 4, 5, 500000000);
  // Four spellings of one instant: 08:34:05.5 less 5:30 is 03:04:05.5, and 23:04:05.5 on the day
  // before plus 4:00 is the same. The last text has ten fraction digits; the tenth is below a
  // nanosecond and is dropped.
  for (const char* text : {"2020-01-02T03:04:05.5Z", "2020-01-02T08:34:05.5+05:30",
                           "2020-01-01T23:04:05.500-04:00", "2020-01-02T03:04:05.5000000001Z"}) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().Text();
    EXPECT_EQ(*t, want) << text;
  }
  auto zero = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, Time{});
}

TEST(ParseTime, RejectsMalformedText) {
  // Some of these look right at first sight. 2021 is not a leap year, second 60 is refused, and an
  // offset needs its colon and an hour below 24. 0001-01-02 is well formed but is still refused,
  // although the zero instant one day earlier is accepted.
  for (const char* text :
       {"", "2020-01-02", "2020-01-02 03:04:05Z", "2020-01-02T03:04:05", "2020-13-02T03:04:05Z",
        "2021-02-29T03:04:05Z", "2020-01-02T24:04:05Z", "2020-01-02T03:04:60Z",
        "2020-01-02T03:04:05.Z", "2020-01-02T03:04:05+0530", "2020-01-02T03:04:05Zx",
        "2020-01-02T03:04:05+24:00", "x020-01-02T03:04:05Z", "0001-01-02T03:04:05Z"}) {
    auto t = ParseTime(text);
    EXPECT_FALSE(t.has_value()) << text;
  }
}

TEST(FormatDouble, ShortestRoundTripDigits) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain digits are used from 1e-6 up to just below 1e21, and an exponent outside that range. The
  // exponent has a sign in both directions and no padding: 1e-7, 1e+21.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.345678901234567, "12.345678901234567"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e20, "100000000000000000000"},
      // Above 2^53 the shortest digits are padded with zeros, not the
      // exact value's digits (72057594037927936).
      {72057594037927936.0, "72057594037927940"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    auto got = FormatDouble(c.v);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    // Reading the text back must give the identical double. Since -0.0 == 0.0, the sign of zero is
    // checked only by the text comparison above.
    EXPECT_EQ(std::strtod(got->c_str(), nullptr), c.v) << c.want;
  }
  // JSON has no number form for these values, so formatting must fail instead of writing text that
  // a reader would reject.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(FormatDouble(v).has_value());
  }
}

TEST(AppendQuoted, Escapes) {
  struct Case {
    // A std::string and not a char pointer, because one input contains a zero byte that would cut
    // it short.
    std::string in;
    const char* want;
  };
  // Besides quotes, backslashes and control characters, the signs <, > and & and the separators
  // U+2028 and U+2029 are escaped. The slash, byte 0x7f and other valid UTF-8 pass through
  // unchanged.
  const Case cases[] = {
      {"Receive First Slot", R"("Receive First Slot")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Invalid UTF-8: a stray continuation, a cut sequence, an overlong
      // form and an encoded surrogate each give one \ufffd per byte taken.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // AppendQuoted adds to what the string already holds, so each case starts with an empty one.
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

const char* kNode = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

RoundMetrics Fixture() {
  RoundMetrics m;
  m.SetNodeID(kNode);
  m.SetNumNodes(3);
  m.SetIndex(1);
  m.IP = "127.0.0.1:11420";
  m.RoundID = 42;
  m.BatchSize = 32;
  // The node ID given here must not survive: the expected JSON has the record's own kNode in every
  // phase.
  Metrics gen({{{"Receive First Slot", At(2021, 3, 4, 5, 6, 7, 100000000)},
                {"Adapt 512", At(2021, 3, 4, 5, 6, 8)}}},
              "ignored");
  m.AddPhase("PrecompGeneration", gen);
  // A default Metrics has never had a list of events, which is written as null and not as [].
  m.AddPhase("PrecompShare", Metrics{});
  ResourceMetric r;
  r.SystemStartTime = At(2021, 3, 4, 5, 0, 0);
  r.Time = At(2021, 3, 4, 5, 6, 0, 987654321);
  r.MemAllocBytes = 1048576;
  // The largest unsigned 64-bit value. A double cannot hold it exactly, so writing or reading it
  // through one would change the digits.
  r.MemAvailable = 18446744073709551615ull;
  r.NumThreads = 12;
  r.CPUPercentage = 12.5;
  m.SetResourceMetrics(r);
  m.StartTime = At(2021, 3, 4, 5, 6, 5);
  // 20 ns is written as .00000002: the leading zeros stay and the last one is trimmed.
  m.EndTime = At(2021, 3, 4, 5, 6, 9, 20);
  m.RTDurationMilli = 1.25;
  m.RTPayload = "<ping>";
  // Written as a plain count of nanoseconds, 1500000000 for 1.5 s.
  m.DispatchDuration = nanoseconds(1500000000);
  return m;
}

TEST(RoundMetricsJSON, CompactBytes) {
  // All instants in the fixture are UTC and appear 5:30 later in the text, so 05:06:07.1 becomes
  // 10:36:07.1+05:30. A second zone is nested inside this one below; the destructors run in
  // reverse order, so the first value of TZ is back at the end.
  ScopedTZ tz("IST-5:30");
  auto got = ToJSON(Fixture());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const std::string want =
      R"({"NodeID":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","NumNodes":3,"Index":1,)"
      R"("IP":"127.0.0.1:11420","RoundID":42,"BatchSize":32,"PhaseMetrics":[)"
      R"({"PhaseName":"PrecompGeneration","Metrics":{"Events":[)"
      R"({"Tag":"Receive First Slot","Timestamp":"2021-03-04T10:36:07.1+05:30"},)"
      R"({"Tag":"Adapt 512","Timestamp":"2021-03-04T10:36:08+05:30"}],)"
      R"("NodeId":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}},)"
      R"({"PhaseName":"PrecompShare","Metrics":{"Events":null,)"
      R"("NodeId":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}}],)"
      R"("ResourceMetric":{"SystemStartTime":"2021-03-04T10:30:00+05:30",)"
      R"("Time":"2021-03-04T10:36:00.987654321+05:30","MemAllocBytes":1048576,)"
      R"("MemAvailable":18446744073709551615,"NumThreads":12,"CPUPercentage":12.5},)"
      R"("StartTime":"2021-03-04T10:36:05+05:30","EndTime":"2021-03-04T10:36:09.00000002+05:30",)"
      R"("RTDurationMilli":1.25,"RTPayload":"\u003cping\u003e","DispatchDuration":1500000000})";
  EXPECT_EQ(*got, want);

  // Read back in another zone: the same instants, the same record.
  ScopedTZ other("NST3:30");
  auto back = RoundMetricsFromJSON(*got);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Equality covers the instants, not their spelling: the text carries +05:30 while the current
  // zone is three and a half hours behind UTC.
  EXPECT_EQ(*back, Fixture());
  // The null event list of PrecompShare must come back as no list, not as an empty one.
  EXPECT_FALSE((*back->PhaseMetrics)[1].Metrics.EventList().has_value());
}

TEST(RoundMetricsJSON, IndentedListWithEmptyRecord) {
  ScopedTZ tz("UTC0");
  RoundMetrics withPhase;
  withPhase.RoundID = 7;
  // Built from an empty vector, so the list counts as filled and is written as []. The record has
  // no node ID, so the phase's NodeId is empty too.
  withPhase.AddPhase("RealPermute", Metrics(std::vector<Metric>{}, ""));
  const std::vector<RoundMetrics> list{RoundMetrics{}, withPhase};
  auto got = ToJSON(list, /*indent=*/true);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Template for a record with zero values. Only the round and the phases differ between the two
  // records, so these are marked and filled in below.
  const std::string empty =
      "\t{\n"
      "\t\t\"NodeID\": \"\",\n"
      "\t\t\"NumNodes\": 0,\n"
      "\t\t\"Index\": 0,\n"
      "\t\t\"IP\": \"\",\n"
      "\t\t\"RoundID\": %ROUND%,\n"
      "\t\t\"BatchSize\": 0,\n"
      "\t\t\"PhaseMetrics\": %PHASES%,\n"
      "\t\t\"ResourceMetric\": {\n"
      "\t\t\t\"SystemStartTime\": \"0001-01-01T00:00:00Z\",\n"
      "\t\t\t\"Time\": \"0001-01-01T00:00:00Z\",\n"
      "\t\t\t\"MemAllocBytes\": 0,\n"
      "\t\t\t\"MemAvailable\": 0,\n"
      "\t\t\t\"NumThreads\": 0,\n"
      "\t\t\t\"CPUPercentage\": 0\n"
      "\t\t},\n"
      "\t\t\"StartTime\": \"0001-01-01T00:00:00Z\",\n"
      "\t\t\"EndTime\": \"0001-01-01T00:00:00Z\",\n"
      "\t\t\"RTDurationMilli\": 0,\n"
      "\t\t\"RTPayload\": \"\",\n"
      "\t\t\"DispatchDuration\": 0\n"
      "\t}";
  auto fill = [&](const std::string& round, const std::string& phases) {
    std::string s = empty;
    // 7 and 8 are the lengths of the two markers and must change with them. The work is done on a
    // copy, so the template can be filled again.
    s.replace(s.find("%ROUND%"), 7, round);
    s.replace(s.find("%PHASES%"), 8, phases);
    return s;
  };
  // The tabs are counted from the outermost list, because the filled-in text is not indented
  // again.
  const std::string phases =
      "[\n"
      "\t\t\t{\n"
      "\t\t\t\t\"PhaseName\": \"RealPermute\",\n"
      "\t\t\t\t\"Metrics\": {\n"
      "\t\t\t\t\t\"Events\": [],\n"
      "\t\t\t\t\t\"NodeId\": \"\"\n"
      "\t\t\t\t}\n"
      "\t\t\t}\n"
      "\t\t]";
  // Phases never added give null. The output ends right after the closing bracket, without a
  // newline.
  EXPECT_EQ(*got, "[\n" + fill("0", "null") + ",\n" + fill("7", phases) + "\n]");

  auto compact = ToJSON(std::span<const RoundMetrics>(), false);
  ASSERT_TRUE(compact.has_value());
  // An empty list of records is [], never null, and the compact form has no line breaks in it.
  EXPECT_EQ(*compact, "[]");

  auto back = RoundMetricsListFromJSON(*got);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, list);
  // A filled but empty event list stays filled; a never-filled one stays null.
  EXPECT_TRUE((*(*back)[1].PhaseMetrics)[0].Metrics.EventList().has_value());
  EXPECT_FALSE((*back)[0].PhaseMetrics.has_value());
}

TEST(RoundMetricsJSON, EncodingFailsOnNaN) {
  RoundMetrics m;
  // One value that cannot be written fails the whole record; the caller gets an error instead of
  // partial JSON.
  m.RTDurationMilli = std::nan("");
  auto got = ToJSON(m);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "json: unsupported value: NaN");
}

TEST(RoundMetricsJSON, ReadingRejectsBadInput) {
  // The top level must be an object, and a number in quotes does not count as a number. The range
  // cases sit just outside their types: -1 for an unsigned field, 4294967296 is 2^32 and
  // 18446744073709551616 is 2^64. An error deep inside, such as the bad event timestamp, fails the
  // whole record.
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"NumNodes":"3"})",
      R"({"NumNodes":1.5})",
      R"({"RoundID":-1})",
      R"({"BatchSize":4294967296})",
      R"({"PhaseMetrics":{}})",
      R"({"PhaseMetrics":[{"Metrics":{"Events":[{"Timestamp":"yesterday"}]}}]})",
      R"({"ResourceMetric":{"MemAllocBytes":18446744073709551616}})",
      R"({"StartTime":17})",
      R"({"DispatchDuration":"1s"})",
  };
  for (const char* text : cases) {
    auto got = RoundMetricsFromJSON(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
  // Unknown keys are ignored, nulls and missing keys give zero values.
  auto got = RoundMetricsFromJSON(R"({"Extra":[1,2],"NodeID":null,"Index":-1,"EndTime":null})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  RoundMetrics want;
  // Index is signed, so -1 is kept here while the same value is refused for RoundID above.
  want.Index = -1;
  EXPECT_EQ(*got, want);
}

TEST(MetricJSON, SmallRecords) {
  ScopedTZ tz("UTC0");
  // All nine digits must stay: rounding this fraction up would move the instant into the next
  // year.
  Metric m{"Adapt 513", At(2022, 12, 31, 23, 59, 59, 999999999)};
  auto got = ToJSON(m);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"Tag":"Adapt 513","Timestamp":"2022-12-31T23:59:59.999999999Z"})");
  auto back = MetricFromJSON(*got);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);

  auto never = ToJSON(Metrics{});
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(*never, R"({"Events":null,"NodeId":""})");

  ResourceMetric r;
  // A negative thread count is written and read back as it is, with no clamping to zero.
  r.NumThreads = -3;
  r.CPUPercentage = 0.5;
  auto rj = ToJSON(r);
  ASSERT_TRUE(rj.has_value());
  EXPECT_EQ(*rj,
            R"({"SystemStartTime":"0001-01-01T00:00:00Z","Time":"0001-01-01T00:00:00Z",)"
            R"("MemAllocBytes":0,"MemAvailable":0,"NumThreads":-3,"CPUPercentage":0.5})");
  auto rb = ResourceMetricFromJSON(*rj);
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(*rb, r);
}

}  // namespace
}  // namespace corvane::measure
