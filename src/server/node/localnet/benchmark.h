// Whole-round benchmark over a local network: precomputation and realtime
// of N local nodes on batches of a given size, repeated, with the figures an
// operator needs to judge them (time per phase, modular exponentiations per
// slot per node and the ideal time they imply on this machine).
//
// Blocking; runs one round at a time on the calling thread plus the nodes'
// own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "server/internal/phase/type.h"

namespace corvane::localnet {

struct BenchmarkConfig {
  std::uint32_t NumNodes = 1;
  std::uint32_t BatchSize = 1;
  std::uint32_t Iterations = 1;
  // 2048 or 4096: the RFC 3526 group used.
  int GroupBits = 4096;
  // Phase time limit; large batches need more than a node's 5 s.
  std::chrono::nanoseconds PhaseTimeout = std::chrono::minutes(5);
};

struct BenchmarkReport {
  double PrecompSeconds = 0;    // average per iteration
  double RealtimeSeconds = 0;   // average per iteration
  // Average span of each phase type across the nodes, in round order.
  std::vector<std::pair<phase::Type, double>> PhaseSeconds;
  int ExpsPerSlotPerNode = 0;
  double ExpSeconds = 0;        // one 256-bit-exponent exponentiation
  unsigned Cores = 0;           // worker cores the graphs use
  double IdealPrecompSeconds = 0;
  double PrecompRatio = 0;      // measured / ideal
  // The same exponentiation with all Cores threads exponentiating at once:
  // the wall time per exponentiation on one thread, the speed-up of Cores
  // threads over one, and precomputation over count x this / Cores (the
  // arithmetic's limit on this machine as loaded during the run).
  double ExpParallelSeconds = 0;
  double ParallelSpeedup = 0;
  double PrecompParallelRatio = 0;
  // Resident memory the first round added, per slot per node.
  std::uint64_t MeasuredBytesPerSlotPerNode = 0;
  std::uint64_t BytesPerSlotPerNode = 0;  // element storage of a round
  std::uint32_t ExpandedBatchSize = 0;
};

// The group of that many bits; an error for any size but 2048 and 4096.
Result<cyclic::Group> BenchmarkGroup(int bits);

// The mean time of one exponentiation with a random base and a random
// 256-bit exponent in the group (measured over `samples` exponentiations).
double MeasureExp256(const cyclic::Group& grp, int samples = 200);
// The same with `threads` threads exponentiating at once: the wall time of
// one exponentiation on one thread.
double MeasureExp256Parallel(const cyclic::Group& grp, unsigned threads, int samplesPerThread = 40);

// Runs the benchmark. Errors: a node count or batch size below 1, an
// unsupported group size, or a round that fails.
Result<BenchmarkReport> RunBenchmark(const BenchmarkConfig& cfg);

// Storage in bytes per slot per node of what one round holds (the round
// buffer, every stream's working buffers and reference lists, the realtime
// sender, salt and codes) for a group of `primeBytes` bytes. The same on
// every position: the last node's strip and identify streams hold what the
// reveal and permute streams hold elsewhere.
std::uint64_t ElementBytesPerSlot(int primeBytes);

}  // namespace corvane::localnet
