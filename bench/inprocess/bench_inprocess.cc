// Whole rounds of three local nodes: precomputation and realtime seconds
// per round for batches of 100 and 1,000 in the 2048-bit and 4096-bit
// groups, with the ratio of precomputation to its ideal (10 256-bit
// exponentiations per slot per node over the graphs' cores).
#include <benchmark/benchmark.h>

#include "server/node/inprocess/benchmark.h"

namespace corvane::inprocess {
namespace {

void BM_ThreeNodeRound(benchmark::State& state) {
  BenchmarkConfig cfg;
  cfg.NumNodes = 3;
  cfg.BatchSize = static_cast<std::uint32_t>(state.range(0));
  cfg.GroupBits = static_cast<int>(state.range(1));
  cfg.Iterations = 1;
  BenchmarkReport last;
  for (auto _ : state) {
    auto rep = RunBenchmark(cfg);
    if (!rep) {
      state.SkipWithError(rep.error().Text().c_str());
      return;
    }
    last = *rep;
    state.SetIterationTime(rep->NewPath.PrecompSeconds + rep->NewPath.RealtimeSeconds);
  }
  state.counters["precomp_s"] = last.NewPath.PrecompSeconds;
  state.counters["realtime_s"] = last.NewPath.RealtimeSeconds;
  state.counters["precomp_over_ideal"] = last.NewPath.PrecompRatio;
  state.counters["precomp_over_parallel_limit"] = last.PrecompParallelRatio;
  state.counters["realtime_pct"] = 100 * last.NewPath.RealtimeSeconds / last.NewPath.PrecompSeconds;
  state.counters["bytes_per_slot_node"] = static_cast<double>(last.BytesPerSlotPerNode);
}

BENCHMARK(BM_ThreeNodeRound)
    ->ArgsProduct({{100, 1000}, {2048, 4096}})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::inprocess
