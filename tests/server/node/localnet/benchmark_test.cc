/*
 * Checks the benchmark from both sides: configurations that must come back as an error, and one
 * small real run whose timings can only be required to exceed zero, while the figures derived from
 * them are checked exactly.
 */
#include "server/node/localnet/benchmark.h"

#include <gtest/gtest.h>

namespace corvane::localnet {
namespace {

TEST(BenchmarkTest, RefusesWhatItCannotRun) {
  EXPECT_FALSE(BenchmarkGroup(3072).has_value());
  EXPECT_EQ(BenchmarkGroup(2048)->PrimeBits(), 2048);
  for (BenchmarkConfig cfg : {BenchmarkConfig{.NumNodes = 0}, BenchmarkConfig{.BatchSize = 0},
                              BenchmarkConfig{.Iterations = 0}, BenchmarkConfig{.GroupBits = 1024}}) {
    EXPECT_FALSE(RunBenchmark(cfg).has_value());
  }
}

TEST(BenchmarkTest, ReportsEveryFigureOfARealRun) {
  BenchmarkConfig cfg{.NumNodes = 2, .BatchSize = 6, .Iterations = 2, .GroupBits = 2048};
  auto rep = RunBenchmark(cfg);
  ASSERT_TRUE(rep.has_value()) << rep.error().Full();
  EXPECT_GT(rep->PrecompSeconds, 0);
  EXPECT_GT(rep->RealtimeSeconds, 0);
  ASSERT_EQ(rep->PhaseSeconds.size(), 7u);
  for (const auto& [type, secs] : rep->PhaseSeconds) EXPECT_GT(secs, 0) << type;
  EXPECT_EQ(rep->ExpsPerSlotPerNode, 10);
  EXPECT_GT(rep->ExpSeconds, 0);
  EXPECT_GT(rep->Cores, 0u);
  // 10 exponentiations for each of 6 slots on each of 2 nodes make 120, shared among the cores.
  // The 6 slots asked for count here, not the 8 they expand to.
  EXPECT_DOUBLE_EQ(rep->IdealPrecompSeconds, 10.0 * 6 * 2 * rep->ExpSeconds / rep->Cores);
  EXPECT_GT(rep->PrecompRatio, 0);
  EXPECT_EQ(rep->ExpandedBatchSize, 8u);
  EXPECT_EQ(rep->BytesPerSlotPerNode, ElementBytesPerSlot(256));
}

}  // namespace
}  // namespace corvane::localnet
