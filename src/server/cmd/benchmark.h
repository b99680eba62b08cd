// The `benchmark` command: its options and its action.
//
// Add further benchmark options to BenchmarkOptions and AddBenchmarkOptions;
// RunBenchmark receives them all.
#pragma once

#include <cstdint>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "base/error.h"

namespace corvane::cmd {

struct BenchmarkOptions {
  std::uint64_t batch = 1;   // -b, --batch
  std::int64_t numNodes = 1;  // -n, --numnodes
  std::int64_t iterations = 100;  // -i, --iterations
  bool debug = false;        // --debug
};

// Registers the options of the benchmark command on `command`.
void AddBenchmarkOptions(CLI::App& command, BenchmarkOptions& options);

// Prints the header line, sets the log file threshold (DEBUG with `debug`,
// else ERROR) and prints the two average lines on `out`.
Status RunBenchmark(const BenchmarkOptions& options, std::FILE* out);

}  // namespace corvane::cmd
