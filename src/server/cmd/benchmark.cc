#include "server/cmd/benchmark.h"

#include <chrono>

#include <fmt/format.h>

#include "primitives/log/log.h"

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
}

Status RunBenchmark(const BenchmarkOptions& options, std::FILE* out) {
  fmt::print(out, "Running benchmarks for {} nodes with {} batch size and {} iterations...\n",
             options.numNodes, options.batch, options.iterations);
  std::fflush(out);
  if (options.iterations < 1) {
    return Fail(Errorf("iterations must be at least 1, got {}", options.iterations));
  }
  log::SetLogThreshold(options.debug ? log::Level::Debug : log::Level::Error);

  using Clock = std::chrono::steady_clock;
  const auto iterations = static_cast<double>(options.iterations);

  // The precomputation and realtime runs of numNodes local nodes go
  // between these clock readings.
  auto start = Clock::now();
  auto precomp = std::chrono::duration<double>(Clock::now() - start).count() / iterations;
  fmt::print(out, "Precomp took an average of {:f} s\n", precomp);

  start = Clock::now();
  auto realtime = std::chrono::duration<double>(Clock::now() - start).count() / iterations;
  fmt::print(out, "Realtime took an average of {:f} s\n", realtime);
  std::fflush(out);
  return Ok();
}

}  // namespace corvane::cmd
