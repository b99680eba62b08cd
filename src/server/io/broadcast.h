// One message to several nodes of a round at once, for the last node's
// broadcasts (the round public key, the precomputed results, the end of
// realtime): a thread per node, every failure kept in one error.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "comms/connect/circuit.h"
#include "comms/connect/host.h"
#include "mixmessages.pb.h"

namespace corvane::io {

// Runs `send` for every node of `c` from position `from` on, each on a
// thread of its own, and waits for them all. A node without a host fails
// with "a node of the round has no host". The failures are combined: the
// first becomes the result, each later one is put in front of it
// ("later: earlier").
Status Broadcast(const connect::Circuit& c, int from,
                 const std::function<Status(const std::shared_ptr<connect::Host>&)>& send);

// A call's answer as a status: the call's error, or the error the remote
// side put in its answer, in `remoteFormat` ("Remote Server Error: {}").
Status AckStatus(const Result<mixmessages::Ack>& ack, std::string_view remoteFormat);

}  // namespace corvane::io
