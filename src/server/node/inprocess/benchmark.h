// Whole-round benchmark over the in-process network: precomputation and realtime
// of N local nodes on batches of a given size, repeated, with the figures an
// operator needs to judge them (time per phase, modular exponentiations per
// slot per node and the ideal time they imply on this machine).
//
// Blocking; runs one round at a time on the calling thread plus the nodes'
// own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "crypto/mbmont/mbmont.h"
#include "server/internal/measure/measure.h"
#include "server/internal/phase/type.h"
#include "server/node/inprocess/network.h"

namespace corvane::inprocess {

struct BenchmarkConfig {
  std::uint32_t NumNodes = 1;
  std::uint32_t BatchSize = 1;
  std::uint32_t Iterations = 1;
  // 2048 or 4096: the RFC 3526 group used.
  int GroupBits = 4096;
  // Phase time limit; large batches need more than a node's 5 s.
  std::chrono::nanoseconds PhaseTimeout = std::chrono::minutes(5);
  // Also run every round on the plain exponentiation path (mpz_powm for
  // every exponentiation, the node's former way), on a second network in
  // the same process, alternating with the new path round by round.
  bool ComparePlain = false;
  // The arithmetic of the new path (the process's selection is set to it
  // for the new path's rounds), and whether to run every round on the
  // portable arithmetic (mbmont::Arithmetic::kScalar) too, alternating.
  mbmont::Arithmetic Arithmetic = mbmont::Default(false);
  bool ComparePortable = false;
};

// The figures of one exponentiation path.
struct PathReport {
  double PrecompSeconds = 0;   // average per iteration
  double RealtimeSeconds = 0;  // average per iteration
  // The process's context switches during a realtime run (getrusage),
  // average per iteration: waits (voluntary) and preemptions.
  double RealtimeVoluntarySwitches = 0;
  double RealtimeInvoluntarySwitches = 0;
  // Average span of each phase type across the nodes, in round order.
  std::vector<std::pair<phase::Type, double>> PhaseSeconds;
  // Process CPU time of precomputation per slot per node.
  double CpuSecondsPerSlotPerNode = 0;
  // One core's time for the exponentiations of one slot on one node on
  // this path (plain: 10 mpz_powm; new: 8 fixed-base and 2 constant-time
  // roots), and the ideal precomputation time they imply over the cores.
  double SlotExpSeconds = 0;
  double IdealPrecompSeconds = 0;
  double PrecompRatio = 0;  // measured / ideal
  // Resident memory the first round added, per slot per node.
  std::uint64_t MeasuredBytesPerSlotPerNode = 0;
};

// One phase of one round on one node of the benchmark's network (first to
// last event of the phase's record), for the picture of the rounds.
struct RoundSpan {
  int Node = 0;
  std::uint64_t Round = 0;
  phase::Type Phase{};
  measure::Time Start{}, End{};
};

// NewPath holds the new (default) path's figures; Plain the plain path's
// when BenchmarkConfig::ComparePlain was set. The rest is of the new path
// and of the group's exponentiations.
struct BenchmarkReport {
  PathReport NewPath;
  int ExpsPerSlotPerNode = 0;
  double ExpSeconds = 0;        // one plain 256-bit-exponent exponentiation
  // One fixed-base exponentiation (constant time, the table of a random
  // public key) and one constant-time RootCoprime, 256-bit exponents.
  double FixedExpSeconds = 0;
  double RootSeconds = 0;
  unsigned Cores = 0;           // worker cores the graphs use
  // Bytes of one fixed-base table (each node holds one per round, and the
  // process one for g).
  std::uint64_t TableBytes = 0;
  std::optional<PathReport> Plain;
  // The new path on the portable arithmetic, with ComparePortable.
  std::optional<PathReport> Portable;
  // The arithmetic of the new path, and (on the eight-lane arithmetic) one
  // fixed-base exponentiation and one root as they run there, eight per
  // call: the time of a call over eight.
  mbmont::Arithmetic Arithmetic = mbmont::Arithmetic::kScalar;
  double LaneFixedExpSeconds = 0;
  double LaneRootSeconds = 0;
  // Every round of the new path, phase by phase and node by node.
  std::vector<RoundSpan> Spans;
  // The same exponentiation with all Cores threads exponentiating at once:
  // the wall time per exponentiation on one thread, the speed-up of Cores
  // threads over one, and precomputation over count x this / Cores (the
  // arithmetic's limit on this machine as loaded during the run).
  double ExpParallelSeconds = 0;
  double ParallelSpeedup = 0;
  double PrecompParallelRatio = 0;
  std::uint64_t BytesPerSlotPerNode = 0;  // element storage of a round
  std::uint32_t ExpandedBatchSize = 0;
};

// The group of that many bits; an error for any size but 2048 and 4096.
Result<cyclic::Group> BenchmarkGroup(int bits);

// The mean time of one exponentiation with a random base and a random
// 256-bit exponent in the group (measured over `samples` exponentiations).
double MeasureExp256(const cyclic::Group& grp, int samples = 200);
// The same through a fixed-base table of a random base (ExpFixed), and for
// RootCoprime with a round key Z whose inverse has 256 bits.
double MeasureExpFixed256(const cyclic::Group& grp, int samples = 200);
double MeasureRootCoprime256(const cyclic::Group& grp, int samples = 100);
// The same on the selected eight-lane arithmetic: `calls` calls of eight
// exponentiations each (ExpFixedEach, RootCoprimeEach), seconds per
// exponentiation.
double MeasureLanesFixed256(const cyclic::Group& grp, int calls);
double MeasureLanesRoot256(const cyclic::Group& grp, int calls);
// The same with `threads` threads exponentiating at once: the wall time of
// one exponentiation on one thread.
double MeasureExp256Parallel(const cyclic::Group& grp, unsigned threads, int samplesPerThread = 40);

// Runs the benchmark. Errors: a node count or batch size below 1, an
// unsupported group size, or a round that fails.
Result<BenchmarkReport> RunBenchmark(const BenchmarkConfig& cfg);

// Per phase type (in round order): the span across the given copies of one
// round (one per node), from the first "Receive First Slot" to the last
// "Finish Last Slot" the phases recorded; the measure Network::PhaseTimings
// takes of the in-process network, for rounds held anywhere.
std::vector<PhaseTiming> PhaseSpans(const std::vector<std::shared_ptr<round::Round>>& rounds);

// Storage in bytes per slot per node of what one round holds (the round
// buffer, every stream's working buffers and reference lists, the realtime
// sender, salt and codes) for a group of `primeBytes` bytes. The same on
// every position: the last node's strip and identify streams hold what the
// reveal and permute streams hold elsewhere.
std::uint64_t ElementBytesPerSlot(int primeBytes);

}  // namespace corvane::inprocess
