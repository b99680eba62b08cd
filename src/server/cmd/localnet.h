// The `localnet` command: a local mix network of `corvane server`
// processes, run for a number of rounds with every message checked (see
// tools/localnet/runner.h). Its options and its action.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"

namespace corvane::cmd {

struct LocalnetOptions {
  int nodes = 3;                 // -n, --nodes
  std::uint32_t batch = 100;     // -b, --batch
  int rounds = 5;                // -r, --rounds
  int groupBits = 4096;          // -g, --group
  int clients = 0;               // --clients (0: min(batch, 10))
  bool postgres = false;         // --postgres
  bool keep = false;             // --keep
  bool disableStreaming = false;  // --disableStreaming
  std::vector<std::string> timing;  // --timing NAME=DURATION (test networks)
  double startupLimit = 90;      // --startup-limit, seconds
  double roundLimit = 60;        // --round-limit, seconds
  double idleSeconds = 1;        // --idle-seconds: CPU of the idle nodes sampled this long
  // Faults, for seeing how the network fails.
  int killNode = -1;
  std::uint64_t killRound = 1;
  std::string killPhase = "PrecompDecrypt";
  int silentGateway = -1;
  int restartNode = -1;
  int stallNode = -1;
  double stallSeconds = 10;
  std::uint64_t stallRound = 1;
  std::string stallPhase = "PrecompDecrypt";
  std::uint64_t restartRound = 1;
  std::uint64_t failRound = 0;
  bool databaseDown = false;
  double databaseOutage = 0;            // --database-outage SECONDS (with --postgres)
  std::uint64_t outageRound = 2;        // --outage-round
  int fullDiskNode = -1;                // --full-disk-node (root)
  std::uint64_t fullDiskRound = 2;      // --full-disk-round
  // Wide area: every node in a network namespace of its own, this one-way
  // delay ("DELAY[:JITTER]", Go-style durations) between two nodes.
  std::string wan;                      // --wan
  int partitionNode = -1;               // --partition-node (with --wan)
  std::uint64_t partitionRound = 1;     // --partition-round
  std::string partitionPhase = "RealDecrypt";  // --partition-phase
  // Each node's resident memory sampled when each round is done, in the
  // table, and its summary after the buffer release delay (the soak run).
  bool rss = false;                     // --rss
  bool metrics = false;                 // --metrics
  bool prometheus = false;              // --prometheus
  std::string svg;                      // --svg FILE
};

void AddLocalnetOptions(CLI::App& command, LocalnetOptions& options);

// Runs the network with the `corvane` binary of this process as the nodes'
// program; an error when a round failed or a message was lost (the report
// has been printed on `out` by then).
Status RunLocalnet(const LocalnetOptions& options, std::FILE* out);

}  // namespace corvane::cmd
