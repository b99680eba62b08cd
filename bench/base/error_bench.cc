// The cost of an error: made (its stack recorded as raw frames), wrapped,
// and printed in full (the frames symbolised). Most errors are made and
// dropped unprinted, e.g. a gateway poll of an empty queue.
#include <benchmark/benchmark.h>

#include "base/error.h"

namespace corvane {
namespace {

[[gnu::noinline]] Status fail(int depth) {
  if (depth > 0) return fail(depth - 1);
  return Fail("nothing to hand out");
}

void BM_ErrorNew(benchmark::State& state) {
  for (auto _ : state) {
    Status st = fail(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ErrorNew)->Arg(0)->Arg(20);

void BM_ErrorWrap(benchmark::State& state) {
  const Error cause = Error::New("cause");
  for (auto _ : state) {
    Error e = Wrap(cause, "context");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ErrorWrap);

void BM_ErrorNewAndFull(benchmark::State& state) {
  for (auto _ : state) {
    Status st = fail(0);
    std::string full = st.error().Full();
    benchmark::DoNotOptimize(full);
  }
}
BENCHMARK(BM_ErrorNewAndFull);

}  // namespace
}  // namespace corvane
