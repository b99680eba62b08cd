// The activity handlers the state machine runs on each change of the
// node's activity, and the table start-up hands to the machine.
//
// The machine is made before the instance, so the handlers reach the
// instance through a shared cell that start-up fills once the instance
// exists (no handler runs before Run).
#pragma once

#include <chrono>

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/internal/instance/instance.h"
#include "server/internal/state/machine.h"
#include "server/node/round.h"

namespace corvane::node {

// Where the handlers find the instance.
struct InstanceCell {
  std::atomic<internal::Instance*> Instance{nullptr};
};

// The handler table: NOT_STARTED runs NotStarted; PRECOMPUTING runs
// Precomputing with the phase time limit and REALTIME runs Realtime; CRASH
// succeeds and does nothing. A handler that runs while the cell is empty
// fails.
state::Changes NewStateChanges(std::shared_ptr<InstanceCell> cell, bool noTLS);

// Brings the node onto the network: registers unless both certificate
// files exist, polls the permissioning server (one poll period apart) until
// it publishes a definition that lists this node, marks the node ready for
// its gateway, waits for the gateway's first poll, writes the certificate
// files (first registration only), restarts the comms with the published
// certificates, pauses and starts the permissioning poll.
Status NotStarted(internal::Instance& instance, bool noTLS);

// The time limit of every phase of a round the PRECOMPUTING handler makes.
inline constexpr std::chrono::seconds kPhaseTimeout{5};

// PRECOMPUTING: takes the announced round from the create-round queue,
// builds its circuit (refusing an empty or repeated topology) with the
// node hosts, composes the round with the comms' transmission handlers and
// stores it; the first node then starts the precomputation.
Status Precomputing(internal::Instance& instance, std::chrono::nanoseconds limit);
// The same with other transmission handlers (tests wrap the comms' ones).
Status Precomputing(internal::Instance& instance, std::chrono::nanoseconds limit,
                    const phase::TransmissionHandlers& handlers);
// First node: starts the round-trip ping on a thread of the instance's task
// group, then feeds an empty batch into the round's generation phase.
Status StartLocalPrecomp(internal::Instance& instance, id::Round roundID);
// REALTIME: takes the round from the realtime-round queue; the first node
// asks its gateway for the batch.
Status Realtime(internal::Instance& instance);

// Succeeds, does nothing.
inline Status Dummy(current::Activity) { return Ok(); }

// Reads the two certificate files; `Registered` only when both exist.
struct Certificates {
  bool Registered = false;
  std::string ServerCert;
  std::string GatewayCert;
};
Certificates getCertificates(const std::string& serverCertPath, const std::string& gatewayCertPath);

// Writes both files (0644, missing directories 0777); a failure stops the
// process.
void writeCertificates(const internal::Definition& def, const std::string& serverCert,
                       const std::string& gatewayCert);

}  // namespace corvane::node
