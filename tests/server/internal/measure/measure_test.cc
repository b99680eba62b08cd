// Event lists, round records and the resource monitor.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/measure/measure.h"

namespace corvane::measure {
namespace {

// A never-filled list can be seen in two ways: GetEvents turns it into an empty vector, while
// EventList reports that there is no list at all.
TEST(Metrics, EmptyAndNeverFilled) {
  Metrics m;
  EXPECT_TRUE(m.GetEvents().empty());
  EXPECT_FALSE(m.EventList().has_value());
  // A copy of a never-filled list is never filled too.
  Metrics copy(m);
  EXPECT_FALSE(copy.EventList().has_value());
}

// Measure returns the very timestamp it stores, so the events can be compared exactly instead of
// within a tolerance. A repeated tag makes a second event and does not replace the first.
TEST(Metrics, MeasureAppendsInCallOrder) {
  Metrics m;
  Time before = Now();
  Time t1 = m.Measure("Receive First Slot");
  Time t2 = m.Measure("Receive First Slot");
  Time t3 = m.Measure("Adapt 512");
  Time after = Now();
  auto events = m.GetEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Metric{"Receive First Slot", t1}));
  EXPECT_EQ(events[1], (Metric{"Receive First Slot", t2}));
  EXPECT_EQ(events[2], (Metric{"Adapt 512", t3}));
  // The comparisons allow equality because two calls can fall on the same clock reading.
  EXPECT_LE(before, t1);
  EXPECT_LE(t1, t2);
  EXPECT_LE(t2, t3);
  EXPECT_LE(t3, after);
  // GetEvents hands out a copy.
  events.clear();
  EXPECT_EQ(m.GetEvents().size(), 3u);
}

// Eight writers append 500 events each while one reader keeps taking copies, so the final list
// must hold 4000.
TEST(Metrics, ConcurrentAppendsAndReads) {
  Metrics m;
  constexpr int kThreads = 8, kPerThread = 500;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::size_t last = 0;
    while (!stop.load()) {
      auto events = m.GetEvents();
      EXPECT_GE(events.size(), last);  // only ever appended
      last = events.size();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) m.Measure("Adapt " + std::to_string(t));
    });
  }
  // The writers are joined before the flag is set, so the reader is told to stop only after the
  // last append.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  auto events = m.GetEvents();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    std::string tag = "Adapt " + std::to_string(t);
    // The total alone could hide one lost event balanced by one doubled event of another thread;
    // counting 500 per tag rules that out.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const Metric& e) { return e.Tag == tag; }),
              kPerThread);
  }
}

// NewRoundMetrics stamps the start itself, hence the bracket of two clock readings. The end time
// stays at its default value and the phase list stays absent.
TEST(RoundMetrics, NewRecord) {
  Time before = Now();
  RoundMetrics m = NewRoundMetrics(99, 64);
  EXPECT_EQ(m.RoundID, 99u);
  EXPECT_EQ(m.BatchSize, 64u);
  EXPECT_GE(m.StartTime, before);
  EXPECT_LE(m.StartTime, Now());
  EXPECT_EQ(m.EndTime, Time{});
  EXPECT_FALSE(m.PhaseMetrics.has_value());
  EXPECT_EQ(m.ResourceMetric, ResourceMetric{});
}

TEST(RoundMetrics, AddPhaseTakesRecordNodeIdAndCopies) {
  RoundMetrics m = NewRoundMetrics(1, 4);
  m.SetNodeID("node-a");
  // This node ID must give way to the record's in the stored copy, yet remain in the caller's
  // object, as the check on phase.NodeId shows.
  Metrics phase(std::nullopt, "carried-before");
  phase.Measure("Receive First Slot");
  m.AddPhase("PrecompDecrypt", phase);
  phase.Measure("later");  // the record holds a copy
  // Adding a list without events must not create one: its EventList is still absent inside the
  // record.
  m.AddPhase("PrecompPermute", Metrics{});

  // Asserted rather than expected, because the lines below dereference the optional and index into
  // it.
  ASSERT_TRUE(m.PhaseMetrics.has_value());
  ASSERT_EQ(m.PhaseMetrics->size(), 2u);
  const phaseMetric& first = (*m.PhaseMetrics)[0];
  EXPECT_EQ(first.PhaseName, "PrecompDecrypt");
  EXPECT_EQ(first.Metrics.NodeId, "node-a");
  ASSERT_EQ(first.Metrics.GetEvents().size(), 1u);
  EXPECT_EQ(first.Metrics.GetEvents()[0].Tag, "Receive First Slot");
  EXPECT_EQ(phase.NodeId, "carried-before");
  EXPECT_EQ((*m.PhaseMetrics)[1].Metrics.NodeId, "node-a");
  EXPECT_FALSE((*m.PhaseMetrics)[1].Metrics.EventList().has_value());
}

// One thread overwrites the sample 2000 times while another reads it. The fields are tied by fixed
// ratios, so a read that mixed two samples, such as 5 allocated with 12 available, would be
// noticed.
TEST(ResourceMonitor, GetSetAcrossThreads) {
  ResourceMonitor monitor;
  EXPECT_EQ(monitor.Get(), ResourceMetric{});  // a node without samples reports zeros
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      ResourceMetric r = monitor.Get();
      // Each sample is written whole: its fields always agree.
      EXPECT_EQ(r.MemAvailable, r.MemAllocBytes * 2);
      // The initial all-zero sample satisfies both relations as well, so the reader may run before
      // the first Set.
      EXPECT_EQ(static_cast<std::uint64_t>(r.NumThreads), r.MemAllocBytes);
    }
  });
  for (std::uint64_t i = 1; i <= 2000; ++i) {
    ResourceMetric s;
    s.MemAllocBytes = i;
    s.MemAvailable = 2 * i;
    s.NumThreads = static_cast<std::int64_t>(i);
    s.Time = Now();
    monitor.Set(s);
  }
  stop = true;
  reader.join();
  // The last Set wins; earlier samples are neither added up nor kept in its place.
  EXPECT_EQ(monitor.Get().MemAllocBytes, 2000u);
}

}  // namespace
}  // namespace corvane::measure
