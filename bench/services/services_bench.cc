// The graph engine's own cost: graphs whose adapters do no arithmetic, so
// everything measured is building, scheduling, hand-over and output.
//
// Each iteration is one phase's life: NewGraph, Build, Link, Run, Send of
// the whole batch, GetOutput until it ends, and tear-down. Counters:
//   ns_per_slot        wall time per slot of the batch
//   ns_per_assignment  wall time per assignment handled by all modules
//                      (modules x expanded batch / input size)
//   cpu_ns_per_slot, cpu_ns_per_assignment
//                      the same for the CPU time of every thread of the
//                      process: what the engine takes from the arithmetic
#include <time.h>

#include <any>
#include <chrono>
#include <memory>
#include <span>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/cyclic/group.h"
#include "mixmessages.pb.h"
#include "server/services/graph.h"
#include "server/services/pool.h"

namespace corvane::services {
namespace {

class NullStream : public Stream {
 public:
  std::string GetName() const override { return "NullStream"; }
  Status Input(std::uint32_t, const ::mixmessages::Slot&) override { return Ok(); }
  void Link(const cyclic::Group&, std::uint32_t, std::span<const std::any>) override {}
  ::mixmessages::Slot Output(std::uint32_t) override { return {}; }
};

Status nothing(Stream&, const cryptops::Cryptop*, Chunk) { return Ok(); }

const Module NoOp{.Adapt = nothing, .InputSize = 4, .Name = "NoOp", .NumThreads = 8};

void ignoreErrors(const std::string&, const std::string&, const Error&) {}

// Wall clock, in nanoseconds.
double wallNow() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// CPU time of the whole process (every thread), in nanoseconds.
double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Arguments: batch size, number of modules in the chain, slots per Send
// (0: the whole batch in one Send).
void BM_GraphRun(benchmark::State& state) {
  const auto batch = static_cast<std::uint32_t>(state.range(0));
  const auto numModules = static_cast<int>(state.range(1));
  const auto perSend = static_cast<std::uint32_t>(state.range(2));
  const GraphGenerator gen = NewGraphGenerator(4, ignoreErrors, 8, 4, 0.0f);
  const cyclic::Group grp;
  std::uint32_t expanded = 0;
  const double cpuStart = processCPU();
  const double wallStart = wallNow();
  for (auto _ : state) {
    auto g = gen.NewGraph("Bench", std::make_shared<NullStream>());
    std::vector<std::shared_ptr<Module>> chain;
    for (int i = 0; i < numModules; ++i) chain.push_back(NoOp.DeepCopy());
    g->First(chain.front());
    for (int i = 1; i < numModules; ++i) g->Connect(chain[i - 1], chain[i]);
    g->Last(chain.back());
    g->Build(batch);
    g->Link(grp);
    g->Run();
    expanded = g->GetExpandedBatchSize();
    if (perSend == 0) {
      g->Send(Chunk(0, batch));
    } else {
      for (std::uint32_t s = 0; s < batch; s += perSend) g->Send(Chunk(s, std::min(batch, s + perSend)));
    }
    std::uint32_t out = 0;
    for (auto [c, ok] = g->GetOutput(); ok; std::tie(c, ok) = g->GetOutput()) out += c.Len();
    if (out != batch) state.SkipWithError("output does not cover the batch");
    benchmark::DoNotOptimize(out);
  }
  const double cpu = processCPU() - cpuStart;
  const double wall = wallNow() - wallStart;
  const double assignments = static_cast<double>(numModules) * expanded / 4.0;
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ns_per_slot"] = wall / (iterations * batch);
  state.counters["ns_per_assignment"] = wall / (iterations * assignments);
  // CPU time of all threads (workers, reader, sender) per slot.
  state.counters["cpu_ns_per_slot"] = cpu / (iterations * batch);
  state.counters["cpu_ns_per_assignment"] = cpu / (iterations * assignments);
}
BENCHMARK(BM_GraphRun)
    ->ArgNames({"batch", "modules", "perSend"})
    ->ArgsProduct({{1000, 10000}, {2, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A stand-in for arithmetic: a fixed amount of CPU work per slot.
std::uint64_t spin(std::uint64_t rounds) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t i = 0; i < rounds; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  return x;
}

// Rounds of spin() that take about `ns` of CPU on this machine.
std::uint64_t calibrate(double ns) {
  constexpr std::uint64_t kRounds = 50'000'000;
  const double start = processCPU();
  benchmark::DoNotOptimize(spin(kRounds));
  const double per = (processCPU() - start) / kRounds;
  return static_cast<std::uint64_t>(ns / per);
}

// The engine under load: every adapter does `work` ns of CPU per slot (a
// 4096-bit modular multiplication is a few microseconds), so workers rarely
// wait for each other. overhead_cpu_ns_per_slot is the process CPU time
// beyond that work, per slot of the batch: the engine's own cost when the
// graph is busy.
void BM_GraphLoaded(benchmark::State& state) {
  const auto batch = static_cast<std::uint32_t>(state.range(0));
  const auto numModules = static_cast<int>(state.range(1));
  const double workNs = static_cast<double>(state.range(2));
  static const std::uint64_t roundsPerUs = calibrate(1000.0);
  const std::uint64_t rounds = static_cast<std::uint64_t>(roundsPerUs * workNs / 1000.0);
  Module busy{.Adapt = [rounds](Stream&, const cryptops::Cryptop*, Chunk c) -> Status {
                for (std::uint32_t i = c.Begin(); i < c.End(); ++i) benchmark::DoNotOptimize(spin(rounds));
                return Ok();
              },
              .InputSize = 4,
              .Name = "Busy",
              .NumThreads = 8};
  const GraphGenerator gen = NewGraphGenerator(4, ignoreErrors, 8, 4, 0.0f);
  const cyclic::Group grp;
  std::uint32_t expanded = 0;
  const double cpuStart = processCPU();
  for (auto _ : state) {
    auto g = gen.NewGraph("Bench", std::make_shared<NullStream>());
    std::vector<std::shared_ptr<Module>> chain;
    for (int i = 0; i < numModules; ++i) chain.push_back(busy.DeepCopy());
    g->First(chain.front());
    for (int i = 1; i < numModules; ++i) g->Connect(chain[i - 1], chain[i]);
    g->Last(chain.back());
    g->Build(batch);
    g->Link(grp);
    g->Run();
    expanded = g->GetExpandedBatchSize();
    for (std::uint32_t s = 0; s < batch; ++s) g->Send(Chunk(s, s + 1));
    std::uint32_t out = 0;
    for (auto [c, ok] = g->GetOutput(); ok; std::tie(c, ok) = g->GetOutput()) out += c.Len();
    if (out != batch) state.SkipWithError("output does not cover the batch");
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double cpu = (processCPU() - cpuStart) / iterations;
  const double work = static_cast<double>(numModules) * expanded * workNs;
  state.counters["overhead_cpu_ns_per_slot"] = (cpu - work) / batch;
  state.counters["overhead_cpu_ns_per_assignment"] = (cpu - work) / (numModules * expanded / 4.0);
  state.counters["work_share"] = work / cpu;
}
BENCHMARK(BM_GraphLoaded)
    ->ArgNames({"batch", "modules", "work"})
    ->ArgsProduct({{1000, 10000}, {3}, {2000}})
    ->Args({1000, 3, 50000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The fixed cost of a graph: NewGraph, Build, Link, Run (handing the
// workers to pooled threads) and tear-down (closing the queues, waiting for
// the workers), with no data.
void BM_GraphSetup(benchmark::State& state) {
  const auto batch = static_cast<std::uint32_t>(state.range(0));
  const auto numModules = static_cast<int>(state.range(1));
  const GraphGenerator gen = NewGraphGenerator(4, ignoreErrors, 8, 4, 0.0f);
  const cyclic::Group grp;
  for (auto _ : state) {
    auto g = gen.NewGraph("Bench", std::make_shared<NullStream>());
    std::vector<std::shared_ptr<Module>> chain;
    for (int i = 0; i < numModules; ++i) chain.push_back(NoOp.DeepCopy());
    g->First(chain.front());
    for (int i = 1; i < numModules; ++i) g->Connect(chain[i - 1], chain[i]);
    g->Last(chain.back());
    g->Build(batch);
    g->Link(grp);
    g->Run();
  }
}
BENCHMARK(BM_GraphSetup)
    ->ArgNames({"batch", "modules"})
    ->ArgsProduct({{1000, 10000}, {2, 3}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The pool alone: handing `threads` empty functions to parked threads at
// once (GoAll, as Run does) and waiting for all of them; against starting
// and joining as many std::threads.
void BM_PoolGoAll(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  threadPool& pool = threadPool::Default();
  for (auto _ : state) {
    std::vector<std::function<void()>> fs(n, [] {});
    for (const Task& t : pool.GoAll(std::move(fs))) t.Wait();
  }
  state.counters["ns_per_thread"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PoolGoAll)->Arg(1)->Arg(15)->Arg(30)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StdThreads(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < n; ++i) ts.emplace_back([] {});
    for (auto& t : ts) t.join();
  }
  state.counters["ns_per_thread"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StdThreads)->Arg(1)->Arg(15)->Arg(30)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The work-list step alone, single-threaded: one PrimeOutputs and one
// DenoteCompleted per assignment of 4 slots.
void BM_PrimeOutputs(benchmark::State& state) {
  const std::uint32_t n = 10000 / 4 * 4;
  for (auto _ : state) {
    state.PauseTiming();
    assignmentList l(n, 4, 4, 0);
    state.ResumeTiming();
    for (std::uint32_t s = 0; s < n; s += 4) {
      auto r = l.PrimeOutputs(Chunk(s, s + 4));
      benchmark::DoNotOptimize(r);
      auto d = l.DenoteCompleted(static_cast<std::uint32_t>(r->size()));
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetItemsProcessed(state.iterations() * (n / 4));  // assignments
}
BENCHMARK(BM_PrimeOutputs)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::services
