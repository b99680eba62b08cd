// Whole rounds over the loopback network of network.h, measured: the
// networked half of `corvane benchmark --network`.
//
// The scheduler of the permissioning stand-in runs the rounds; clients
// register with every node through the gateways; per round the first
// node's gateway posts a batch of real client messages once its node asks
// for it, and the last node's gateway collects the completed batch, which
// must hold every plaintext sent.
//
// Blocking; one call at a time per process (the log file is the process's).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/internal/phase/type.h"
#include "tools/netbench/network.h"

namespace corvane::netbench {

struct BenchmarkConfig {
  Settings Network;
  // Clients registered through the gateways with every node (nonce request
  // and confirmation, timed one by one); the other slots' senders get base
  // keys stored directly in every node's registry. At most the batch size.
  std::uint32_t RegisteredClients = 8;
  // The process's log file, whose growth over the rounds is reported
  // (empty: not measured).
  std::string LogFile;
  // How long one round may take from its announcement to its completion.
  std::chrono::nanoseconds RoundTimeout = std::chrono::minutes(10);
};

struct BenchmarkReport {
  std::uint32_t Rounds = 0;
  // Mean per round: from the first node taking the round to every node
  // holding the precomputed values.
  double PrecompSeconds = 0;
  // From the gateway's PostNewBatch call to the completed batch read whole
  // at the last node (to be queued for its gateway), per round.
  std::vector<double> RealtimeLatencies;
  double RealtimeMedian = 0;
  double RealtimeWorst = 0;
  // From every node holding the precomputed values to the first node's
  // batch request seen at its gateway: the nodes' STANDBY reports, the
  // scheduler's REALTIME announcement, the nodes' polls, the batch request
  // and the gateway's poll (mean per round; the clients' building of the
  // batch after it is not counted).
  double SchedulingSeconds = 0;
  // Mean span of each phase type across the nodes, in round order.
  std::vector<std::pair<phase::Type, double>> PhaseSeconds;
  // Serialized bytes sent per slot by each phase type (every node's
  // transmissions, a broadcast counted once per receiver), and messages per
  // round; the batch the gateway posts, per slot.
  std::vector<double> BytesPerSlot;
  std::vector<double> MessagesPerRound;
  double NewBatchBytesPerSlot = 0;
  // One registration of one client with one node through its gateway:
  // each client's registration with every node in turn, over the nodes.
  std::uint32_t Registrations = 0;  // clients
  double RegistrationMeanSeconds = 0;
  double RegistrationWorstSeconds = 0;
  // Growth of the log file per round (every node and stand-in together),
  // from the first round's start to the last round's completion.
  double LogBytesPerRound = 0;
};

Result<BenchmarkReport> RunBenchmark(const BenchmarkConfig& cfg);

}  // namespace corvane::netbench
