// The node's side of the permissioning server: registration, finding the
// node in the first full network definition, and the poll that reports the
// node's activity and brings new definitions and round updates, which move
// the activity (PRECOMPUTING, REALTIME).
//
// The permissioning server is the host "Permissioning" of the comms. The
// polling thread and the realtime-start threads run in the instance's task
// group, so stopping the instance ends and joins them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "comms/mixmessages/mixmessages.h"
#include "comms/node/comms.h"
#include "primitives/current/activity.h"
#include "primitives/ndf/ndf.h"
#include "server/internal/definition/definition.h"
#include "server/internal/instance/instance.h"

namespace corvane::permissioning {

// Splits "host:port" at its last ":" (so "[::1]:80" gives "[::1]" and 80).
// No ":", or a port that is not a decimal number of at most 16 bits, is an
// error.
Result<std::pair<std::string, std::uint32_t>> SplitAddress(const std::string& address);

// The registration message of the node: its identifier, its certificate and
// public address (definition PublicAddress, the configured entry of
// node.addresses, not the listening address), its gateway's certificate and
// address, and the registration code.
Result<mixmessages::NodeRegistration> BuildNodeRegistration(const internal::Definition& def);

// Sends the registration to `host`; "Unable to send Node registration:
// ..." on failure.
Status RegisterNode(const internal::Definition& def, nodecomms::Comms& comms, const nodecomms::HostPtr& host);

// This node's certificate and its gateway's in `full`: node i gives
// certificate i of the nodes and of the gateways. "Failed to find node in
// ndf, maybe node registration failed?" when absent.
struct SelfCerts {
  std::string NodeCert;
  std::string GatewayCert;
};
Result<SelfCerts> FindSelfInNdf(const internal::Definition& def, const ndf::NetworkDefinition& full);

// One poll: the activity to report (ActivityToReport), the request, then
// the definitions and round updates of the answer. The activity reported
// is written to `reported` when given (before the request is sent).
Status Poll(internal::Instance& instance, std::optional<current::Activity>* reported = nullptr);

// The activity a poll reports: one change-buffer entry, else the current
// activity. A reported COMPLETED moves the node to WAITING first, but only
// while the node is still COMPLETED: a change that lands between the
// buffer read and the read of the current activity is reported twice
// (once as the current activity, then from the buffer), and the second
// move would be from WAITING to WAITING.
Result<current::Activity> ActivityToReport(state::Machine& machine);

// The request with the hashes of the held definitions, the newest update
// identifier and `activity`, and with `roundError` (a failed round's
// error, signed with the node's key) when given. "Issue polling
// permissioning: ..." on failure.
Result<mixmessages::PermissionPollResponse> PollPermissioning(const nodecomms::HostPtr& host,
                                                              internal::Instance& instance,
                                                              current::Activity activity,
                                                              const std::optional<std::string>& roundError = {});

// A round error signed by the node: a 32-byte nonce, then RSA-PSS over
// SHA-256 of the message's compact text with the signature cleared, as
// every signed message of the network.
Result<mixmessages::RoundError> SignedRoundError(const std::string& text, const rsa::PrivateKey& key);

// Verifies and stores the answer's definitions, then adds the node hosts.
Status UpdateNDf(const mixmessages::PermissionPollResponse& response, internal::Instance& instance);

// Verifies and stores each round update, and moves the node for the rounds
// it takes part in.
Status UpdateRounds(const mixmessages::PermissionPollResponse& response, internal::Instance& instance);

// Starts the polling thread in the instance's task group: it waits for
// NOT_STARTED, moves to WAITING and polls every poll period (polls never
// overlap; at most one missed tick is kept). A change of the activity is
// reported at once rather than at the next tick: the thread polls while a
// change is buffered or the activity differs from its last report, one
// report per poll and in order, so the period is the longest time between
// two polls. The first failed poll stops the process, unless the instance
// is stopping.
void StartPollingThread(internal::Instance& instance);

}  // namespace corvane::permissioning
