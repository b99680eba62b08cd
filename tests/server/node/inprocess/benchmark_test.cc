#include "server/node/inprocess/benchmark.h"

#include <gtest/gtest.h>

namespace corvane::inprocess {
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
  // On the portable arithmetic whatever the processor (the figures below
  // are its own).
  BenchmarkConfig cfg{
      .NumNodes = 2, .BatchSize = 6, .Iterations = 2, .GroupBits = 2048, .Arithmetic = mbmont::Arithmetic::kScalar};
  auto rep = RunBenchmark(cfg);
  ASSERT_TRUE(rep.has_value()) << rep.error().Full();
  EXPECT_GT(rep->NewPath.PrecompSeconds, 0);
  EXPECT_GT(rep->NewPath.RealtimeSeconds, 0);
  ASSERT_EQ(rep->NewPath.PhaseSeconds.size(), 7u);
  for (const auto& [type, secs] : rep->NewPath.PhaseSeconds) EXPECT_GT(secs, 0) << type;
  EXPECT_EQ(rep->ExpsPerSlotPerNode, 10);
  EXPECT_GT(rep->ExpSeconds, 0);
  EXPECT_GT(rep->Cores, 0u);
  // The ideal is taken against the new path's cost of one slot: 8
  // fixed-base exponentiations and 2 roots.
  EXPECT_GT(rep->FixedExpSeconds, 0);
  EXPECT_GT(rep->RootSeconds, 0);
  EXPECT_DOUBLE_EQ(rep->NewPath.SlotExpSeconds, 8 * rep->FixedExpSeconds + 2 * rep->RootSeconds);
  EXPECT_DOUBLE_EQ(rep->NewPath.IdealPrecompSeconds, 6.0 * 2 * rep->NewPath.SlotExpSeconds / rep->Cores);
  EXPECT_GT(rep->NewPath.PrecompRatio, 0);
  EXPECT_GT(rep->NewPath.CpuSecondsPerSlotPerNode, 0);
  EXPECT_EQ(rep->ExpandedBatchSize, 8u);
  EXPECT_EQ(rep->BytesPerSlotPerNode, ElementBytesPerSlot(256));
  EXPECT_EQ(rep->TableBytes, 43u * 64u * 256u);
  EXPECT_FALSE(rep->Plain.has_value());
  EXPECT_FALSE(rep->Portable.has_value());
  EXPECT_EQ(rep->Arithmetic, mbmont::Arithmetic::kScalar);
  EXPECT_EQ(rep->LaneFixedExpSeconds, 0);
}

TEST(BenchmarkTest, ComparesThePortableArithmeticInTheSameRun) {
  // The eight-lane arithmetic on its emulation (any processor runs it).
  BenchmarkConfig cfg{.NumNodes = 2,
                      .BatchSize = 4,
                      .Iterations = 1,
                      .GroupBits = 2048,
                      .Arithmetic = mbmont::Arithmetic::kEmulated,
                      .ComparePortable = true};
  const mbmont::Arithmetic before = mbmont::SelectedArithmetic();
  auto rep = RunBenchmark(cfg);
  ASSERT_TRUE(rep.has_value()) << rep.error().Full();
  EXPECT_EQ(mbmont::SelectedArithmetic(), before) << "the process's selection is restored";
  EXPECT_EQ(rep->Arithmetic, mbmont::Arithmetic::kEmulated);
  EXPECT_FALSE(rep->Plain.has_value());
  ASSERT_TRUE(rep->Portable.has_value());
  EXPECT_GT(rep->Portable->PrecompSeconds, 0);
  EXPECT_GT(rep->Portable->CpuSecondsPerSlotPerNode, 0);
  ASSERT_EQ(rep->Portable->PhaseSeconds.size(), 7u);
  // Each path's ideal is taken against its own cost of a slot.
  EXPECT_GT(rep->LaneFixedExpSeconds, 0);
  EXPECT_GT(rep->LaneRootSeconds, 0);
  EXPECT_DOUBLE_EQ(rep->NewPath.SlotExpSeconds, 8 * rep->LaneFixedExpSeconds + 2 * rep->LaneRootSeconds);
  EXPECT_DOUBLE_EQ(rep->Portable->SlotExpSeconds, 8 * rep->FixedExpSeconds + 2 * rep->RootSeconds);
  // The table is counted in both layouts: 64-bit limbs and 40 limbs of 52 bits.
  EXPECT_EQ(rep->TableBytes, 43u * 64u * (256u + 40u * 8u));
}

TEST(BenchmarkTest, ComparesThePlainPathInTheSameRun) {
  BenchmarkConfig cfg{.NumNodes = 2, .BatchSize = 4, .Iterations = 1, .GroupBits = 2048, .ComparePlain = true};
  auto rep = RunBenchmark(cfg);
  ASSERT_TRUE(rep.has_value()) << rep.error().Full();
  ASSERT_TRUE(rep->Plain.has_value());
  EXPECT_GT(rep->Plain->PrecompSeconds, 0);
  EXPECT_GT(rep->Plain->RealtimeSeconds, 0);
  EXPECT_GT(rep->Plain->CpuSecondsPerSlotPerNode, 0);
  ASSERT_EQ(rep->Plain->PhaseSeconds.size(), 7u);
  // The plain ideal is the former one: 10 mpz_powm per slot per node.
  EXPECT_DOUBLE_EQ(rep->Plain->SlotExpSeconds, 10 * rep->ExpSeconds);
  EXPECT_DOUBLE_EQ(rep->Plain->IdealPrecompSeconds, 4.0 * 2 * rep->Plain->SlotExpSeconds / rep->Cores);
}

}  // namespace
}  // namespace corvane::inprocess
