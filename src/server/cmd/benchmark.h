// The `benchmark` command: its options and its action.
//
// The action runs precomputation and realtime of `numnodes` local nodes on
// batches of `batch` slots, `iterations` times, through the in-process
// network of server/node/inprocess, and prints the two average lines
// followed by what an operator needs to judge them: the group, time per
// phase, modular exponentiations per slot per node and the ideal time they
// imply on this machine, and the measured/ideal ratio of precomputation.
// With --plain every round also runs on the plain exponentiation path
// (mpz_powm throughout) and the two paths are printed side by side.
// The arithmetic in use is named first (AVX-512 IFMA where the processor
// has it, else the portable one; --portable forces the portable one,
// --emulated the eight-lane code on its slow portable emulation); with
// --compare-portable every round also runs on the portable arithmetic and
// the two are printed side by side.
// With --network the same rounds also run over real gRPC with TLS on
// 127.0.0.1 (tools/netbench: NUMNODES server instances in this process, the
// permissioning stand-in's scheduler, gateway stand-ins, clients registered
// through the gateways), after the in-process run, and both are printed
// side by side with the networked figures (realtime latency, bytes on the
// wire, registration, log bytes per round).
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
  int groupBits = 4096;      // -g, --group: the RFC 3526 group of 2048 or 4096 bits
  bool plain = false;        // --plain: also run the plain exponentiation path
  bool portable = false;     // --portable: the portable arithmetic even where IFMA is present
  bool comparePortable = false;  // --compare-portable: also run every round on the portable arithmetic
  bool emulated = false;     // --emulated: the eight-lane arithmetic on its portable emulation
  bool network = false;      // --network: also run the rounds over gRPC with TLS on loopback
  std::uint32_t registered = 8;  // --register: clients registered through the gateways (--network)
  std::string svg = "rounds.svg";  // --svg: the picture of the rounds (empty: none)
};

// Registers the options of the benchmark command on `command`.
void AddBenchmarkOptions(CLI::App& command, BenchmarkOptions& options);

// Prints the header line, sets the log file threshold (DEBUG with `debug`,
// else ERROR), runs the rounds and prints the two average lines and the
// figures after them on `out`. Errors: options out of range, or a round
// that fails.
Status RunBenchmark(const BenchmarkOptions& options, std::FILE* out);

}  // namespace corvane::cmd
