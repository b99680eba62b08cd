#include "server/cmd/benchmark.h"

#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "primitives/log/log.h"
#include "server/node/localnet/benchmark.h"

namespace corvane::cmd {

void AddBenchmarkOptions(CLI::App& command, BenchmarkOptions& options) {
  command.add_option("-b,--batch", options.batch, "Batch size to use for node server rounds")
      ->capture_default_str();
  command.add_option("-n,--numnodes", options.numNodes, "Number of nodes for the benchmark")
      ->capture_default_str();
  command.add_option("-i,--iterations", options.iterations, "Number of times to iterate the benchmark")
      ->capture_default_str();
  command.add_flag("--debug", options.debug,
                   "Show debug and warning info (default is to only show errors and above)");
  command.add_option("-g,--group", options.groupBits, "Size in bits of the RFC 3526 group to use (2048 or 4096)")
      ->capture_default_str();
  command.add_flag("--plain", options.plain,
                   "Also run every round on the plain exponentiation path (mpz_powm throughout, no fixed-base "
                   "tables or constant-time exponentiation) and print both paths side by side with their ratio");
}

Status RunBenchmark(const BenchmarkOptions& options, std::FILE* out) {
  fmt::print(out, "Running benchmarks for {} nodes with {} batch size and {} iterations...\n",
             options.numNodes, options.batch, options.iterations);
  std::fflush(out);
  if (options.iterations < 1) {
    return Fail(Errorf("iterations must be at least 1, got {}", options.iterations));
  }
  if (options.numNodes < 1 || options.numNodes > 1000) {
    return Fail(Errorf("numnodes must be between 1 and 1000, got {}", options.numNodes));
  }
  if (options.batch < 1 || options.batch > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(Errorf("batch must be between 1 and {}, got {}", std::numeric_limits<std::uint32_t>::max(),
                       options.batch));
  }
  if (options.iterations > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(Errorf("iterations must be at most {}, got {}", std::numeric_limits<std::uint32_t>::max(),
                       options.iterations));
  }
  if (options.groupBits != 2048 && options.groupBits != 4096) {
    return Fail(Errorf("group must be 2048 or 4096 bits, got {}", options.groupBits));
  }
  // The nodes log every phase at INFO; what the benchmark shows on the
  // console follows the same switch as the log file, so that without
  // --debug only errors interrupt the figures.
  log::SetLogThreshold(options.debug ? log::Level::Debug : log::Level::Error);
  log::SetStdoutThreshold(options.debug ? log::Level::Debug : log::Level::Error);

  localnet::BenchmarkConfig cfg;
  cfg.NumNodes = static_cast<std::uint32_t>(options.numNodes);
  cfg.BatchSize = static_cast<std::uint32_t>(options.batch);
  cfg.Iterations = static_cast<std::uint32_t>(options.iterations);
  cfg.GroupBits = options.groupBits;
  cfg.ComparePlain = options.plain;
  auto rep = localnet::RunBenchmark(cfg);
  if (!rep) return Fail(Wrap(rep.error(), "benchmark failed"));

  fmt::print(out, "Precomp took an average of {:f} s\n", rep->PrecompSeconds);
  fmt::print(out, "Realtime took an average of {:f} s\n", rep->RealtimeSeconds);
  fmt::print(out, "Realtime context switches per round: {:.0f} voluntary, {:.0f} involuntary\n",
             rep->RealtimeVoluntarySwitches, rep->RealtimeInvoluntarySwitches);
  fmt::print(out, "Group: RFC 3526 MODP, {} bits; expanded batch size {}\n", cfg.GroupBits, rep->ExpandedBatchSize);
  fmt::print(out, "Average time per phase (first slot in to last slot out, across the nodes):\n");
  for (const auto& [type, secs] : rep->PhaseSeconds) fmt::print(out, "  {:<18} {:f} s\n", phase::String(type), secs);
  fmt::print(out, "Modular exponentiations per slot per node in precomputation: {} (256-bit exponents)\n",
             rep->ExpsPerSlotPerNode);
  fmt::print(out,
             "One 256-bit-exponent exponentiation: plain {:f} ms, fixed-base (constant time) {:f} ms, "
             "constant-time root {:f} ms; graph worker cores: {}\n",
             rep->ExpSeconds * 1e3, rep->FixedExpSeconds * 1e3, rep->RootSeconds * 1e3, rep->Cores);
  fmt::print(out, "Exponentiations of one slot on one node: {:f} ms (8 fixed-base, 2 roots)\n",
             rep->SlotExpSeconds * 1e3);
  fmt::print(out, "Ideal precomputation time: {:f} s; measured/ideal: {:.2f}\n", rep->IdealPrecompSeconds,
             rep->PrecompRatio);
  fmt::print(out, "Precomputation CPU time per slot per node: {:f} ms\n", rep->CpuSecondsPerSlotPerNode * 1e3);
  fmt::print(out,
             "Exponentiation on all {} cores at once: {:f} ms each, {:.1f}x one core; "
             "precomputation over that limit: {:.2f}\n",
             rep->Cores, rep->ExpParallelSeconds * 1e3, rep->ParallelSpeedup, rep->PrecompParallelRatio);
  fmt::print(out, "Realtime/precomputation: {:.2f}%\n",
             rep->PrecompSeconds > 0 ? 100.0 * rep->RealtimeSeconds / rep->PrecompSeconds : 0.0);
  fmt::print(out, "Memory per slot per node: {} bytes of element storage (computed); {} bytes measured\n",
             rep->BytesPerSlotPerNode, rep->MeasuredBytesPerSlotPerNode);
  fmt::print(out,
             "Fixed-base tables: {} bytes each, one per node per round (the round key's, {} bytes per slot at "
             "this batch) and one per process (g's)\n",
             rep->TableBytes, rep->TableBytes / options.batch);
  if (rep->Plain) {
    const localnet::PathReport& plain = *rep->Plain;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    fmt::print(out, "New and plain exponentiation path, same invocation, rounds alternating:\n");
    fmt::print(out, "  {:<32} {:>12} {:>12} {:>10}\n", "", "new", "plain", "plain/new");
    auto row = [&](const std::string& name, double a, double b, const char* unit, double scale) {
      fmt::print(out, "  {:<32} {:>10.3f}{:<2} {:>10.3f}{:<2} {:>9.2f}x\n", name, a * scale, unit, b * scale, unit,
                 ratio(b, a));
    };
    row("precomputation", rep->PrecompSeconds, plain.PrecompSeconds, " s", 1);
    row("realtime", rep->RealtimeSeconds, plain.RealtimeSeconds, " s", 1);
    row("CPU per slot per node", rep->CpuSecondsPerSlotPerNode, plain.CpuSecondsPerSlotPerNode, "ms", 1e3);
    row("exponentiations per slot (1 core)", rep->SlotExpSeconds, plain.SlotExpSeconds, "ms", 1e3);
    for (std::size_t i = 0; i < rep->PhaseSeconds.size() && i < plain.PhaseSeconds.size(); ++i) {
      row(std::string("phase ") + phase::String(rep->PhaseSeconds[i].first), rep->PhaseSeconds[i].second,
          plain.PhaseSeconds[i].second, " s", 1);
    }
    fmt::print(out, "  {:<32} {:>12.2f} {:>12.2f}\n", "measured/ideal", rep->PrecompRatio, plain.PrecompRatio);
    fmt::print(out, "  {:<32} {:>12} {:>12}\n", "memory measured per slot per node",
               rep->MeasuredBytesPerSlotPerNode, plain.MeasuredBytesPerSlotPerNode);
  }
  std::fflush(out);
  return Ok();
}

}  // namespace corvane::cmd
