// The measurement exchange after realtime: every node of a round answers
// the first node's request with its record of the round, and the first node
// asks the round's nodes one after another for theirs.
//
// The receiver runs on the comms' call threads, the sender on the first
// node's metrics thread; neither keeps state of its own.
#pragma once

#include <utility>
#include <vector>

#include "base/error.h"
#include "comms/connect/circuit.h"
#include "comms/connect/comms.h"
#include "comms/node/comms.h"
#include "mixmessages.pb.h"
#include "primitives/id/id.h"
#include "server/internal/instance/instance.h"
#include "server/internal/measure/measure.h"

namespace corvane::io {

// Answers a measurement request for the round named by `info.ID` (nothing
// else of `info` is read). Only a node of the round's circuit is answered
// ("Failed to authenticate id: <sender>"). The answer waits, at most the
// timing record's GetMeasureWait, for the round's measurements-ready signal
// (given when realtime ends) and takes it, so each round is answered once;
// without it: "Timer expired, could not receive measurement". The record
// carries this node's position in the circuit (-1 when it is not in it),
// the circuit's length and the latest sample of the node's resource monitor
// (all zero without one), as one line of JSON.
Result<mixmessages::RoundMetrics> ReceiveGetMeasure(internal::Instance& instance, const mixmessages::RoundInfo& info,
                                                    const connect::Auth& auth);

// Asks every node of the circuit, in order and one after another, for its
// record of the round. The list has one entry per node, an empty record
// where a node failed; the status joins, with "; ", one sentence per failed
// node ("Could not contact cMix node ..." or "Unable to unmarshal response
// on node ...", each naming the node's position as (i/n)).
std::pair<std::vector<measure::RoundMetrics>, Status> TransmitGetMeasure(nodecomms::Comms& comms,
                                                                         const connect::Circuit& circuit,
                                                                         id::Round round);

}  // namespace corvane::io
