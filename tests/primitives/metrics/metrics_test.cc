/*
 * Checks a metrics registry through the text it renders. Families are requested by name, a label
 * set picks one series in a family, and updates to that series show up in the next Render. Most
 * cases compare rendered text or read a value back, one group expects the process to stop on
 * misuse, and the last test counts from several threads while another renders. Each test builds
 * its own Registry, so names can repeat between tests.
 */
#include "primitives/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane::metrics {
namespace {

TEST(Registry, RendersEveryTypeInTheTextFormat) {
  Registry r;
  auto& calls = r.Counters("t_calls_total", "Calls by method", {"method", "code"});
  calls.With({"a.B/C", "OK"}).Inc(3);
  calls.With({"a.B/C", "UNKNOWN"}).Inc();
  r.Gauges("t_temperature_celsius", "A gauge").With().Set(-1.5);
  // The four observations are sums of powers of two, so the total 7.6875 is exact. Buckets are
  // cumulative: 0.0625 and 0.125 give 2 at the first bound, 0.25 adds none, 0.5 makes 3 at bound
  // 1, and 7 is counted under +Inf alone.
  auto& h = r.Histograms("t_wait_seconds", "Waits", {"phase"}, {0.125, 0.25, 1});
  h.With({"P"}).Observe(0.0625);
  h.With({"P"}).Observe(0.125);  // on a bound: counted in that bucket
  h.With({"P"}).Observe(0.5);
  h.With({"P"}).Observe(7);
  // Registered last but expected second in the output: families are rendered in name order, not in
  // order of registration.
  auto handle = r.AddCollector("t_state", "Collected", Type::Gauge, [](Emitter& e) {
    e.Sample(1, {"state"}, {"ON"});
    e.Sample(0, {"state"}, {"OFF"});
  });
  EXPECT_EQ(r.Render(),
            "# HELP t_calls_total Calls by method\n"
            "# TYPE t_calls_total counter\n"
            "t_calls_total{method=\"a.B/C\",code=\"OK\"} 3\n"
            "t_calls_total{method=\"a.B/C\",code=\"UNKNOWN\"} 1\n"
            "# HELP t_state Collected\n"
            "# TYPE t_state gauge\n"
            "t_state{state=\"ON\"} 1\n"
            "t_state{state=\"OFF\"} 0\n"
            "# HELP t_temperature_celsius A gauge\n"
            "# TYPE t_temperature_celsius gauge\n"
            "t_temperature_celsius -1.5\n"
            "# HELP t_wait_seconds Waits\n"
            "# TYPE t_wait_seconds histogram\n"
            "t_wait_seconds_bucket{phase=\"P\",le=\"0.125\"} 2\n"
            "t_wait_seconds_bucket{phase=\"P\",le=\"0.25\"} 2\n"
            "t_wait_seconds_bucket{phase=\"P\",le=\"1\"} 3\n"
            "t_wait_seconds_bucket{phase=\"P\",le=\"+Inf\"} 4\n"
            "t_wait_seconds_sum{phase=\"P\"} 7.6875\n"
            "t_wait_seconds_count{phase=\"P\"} 4\n");
  // Dropping the handle removes the whole family, HELP and TYPE lines included.
  handle.Reset();
  EXPECT_EQ(r.Render().find("t_state"), std::string::npos);
}

TEST(Registry, EscapesLabelValuesAndHelp) {
  Registry r;
  // The label value holds a quote, a backslash followed by the letter n, and a real newline. The
  // first backslash must be doubled, or both would read back as a newline.
  r.Counters("t_total", "back\\slash\nnewline", {"v"}).With({"q\"b\\n\nx"}).Inc();
  const std::string out = r.Render();
  EXPECT_NE(out.find("# HELP t_total back\\\\slash\\nnewline\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_total{v=\"q\\\"b\\\\n\\nx\"} 1\n"), std::string::npos) << out;
}

TEST(Registry, TheSameNameGivesTheSameFamily) {
  Registry r;
  r.Counters("t_total", "h", {"a"}).With({"x"}).Inc();
  r.Counters("t_total", "h", {"a"}).With({"x"}).Inc();
  EXPECT_EQ(r.Counters("t_total", "h", {"a"}).With({"x"}).Value(), 2u);
}

TEST(Registry, FormatsValues) {
  struct Case {
    double v;
    const char* text;
  };
  for (const Case& c : {Case{0, "0"}, Case{42, "42"}, Case{0.001, "0.001"}, Case{1e20, "1e+20"},
                        Case{1.0 / 0.0, "+Inf"}, Case{-1.0 / 0.0, "-Inf"}, Case{2.5e-7, "2.5e-07"}}) {
    EXPECT_EQ(FormatValue(c.v), c.text) << c.v;
  }
}

TEST(Registry, ChecksNames) {
  // With true as second argument the rules are stricter: a colon, accepted with false, is refused.
  EXPECT_TRUE(ValidName("corvane_rounds_total", false));
  EXPECT_TRUE(ValidName("a:b", false));
  EXPECT_FALSE(ValidName("a:b", true));
  EXPECT_FALSE(ValidName("1a", false));
  EXPECT_FALSE(ValidName("a-b", false));
  EXPECT_FALSE(ValidName("", false));
  EXPECT_FALSE(ValidName("__reserved", true));
}

TEST(RegistryDeathTest, AnotherTypeUnderAUsedNameStops) {
  Registry r;
  r.Counters("t_total", "h");
  // The statement runs in a child process, so the registry here keeps its single family for the
  // next check.
  EXPECT_DEATH(r.Gauges("t_total", "h"), "asked for again");
  EXPECT_DEATH(r.Counters("t_total", "h", {"extra"}), "asked for again");
  EXPECT_DEATH((void)r.AddCollector("t_total", "h", Type::Gauge, [](Emitter&) {}), "registered twice");
  EXPECT_DEATH(r.Counters("t-bad", "h"), "invalid metric name");
  EXPECT_DEATH(r.Histograms("t_h", "h", {}, {1, 0.5}), "out of order");
}

// Counting from many threads while rendering: no count is lost and every
// rendering is consistent (ThreadSanitizer runs this too).
TEST(Registry, CountsFromManyThreadsWhileRendering) {
  Registry r;
  auto& c = r.Counters("t_total", "h", {"t"});
  auto& h = r.Histograms("t_seconds", "h");
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.With({std::to_string(t % 2)}).Inc();
        h.With().Observe(0.002);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const std::string out = r.Render();
    ASSERT_NE(out.find("# TYPE t_total counter"), std::string::npos);
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.With({"0"}).Value() + c.With({"1"}).Value(), std::uint64_t{kThreads} * kEach);
  const auto s = h.With().Read();
  EXPECT_EQ(s.count, std::uint64_t{kThreads} * kEach);
  // Read gives cumulative counts, so the first entry stays 0 and the second already holds
  // everything.
  EXPECT_EQ(s.cumulative.front(), 0u);  // 0.002 > 0.001
  EXPECT_EQ(s.cumulative[1], s.count);  // <= 0.0025
}

}  // namespace
}  // namespace corvane::metrics
