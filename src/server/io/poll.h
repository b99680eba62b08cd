// The gateway's poll of its node: while the node is not ready the gateway
// is told to wait; afterwards each answer carries the definitions the
// gateway does not have yet, the round updates after the ones it has, the
// node's request for a batch and one finished batch, and the first
// successful poll releases the node's start-up.
//
// Safe from any number of call threads.
#pragma once

#include "base/error.h"
#include "comms/connect/comms.h"
#include "comms/mixmessages/mixmessages.h"
#include "server/internal/instance/instance.h"

namespace corvane::io {

// The text every poll before the node is ready is refused with.
inline constexpr std::string_view kNoNdfToGive = "Permissioning server does not have an ndf to give";

// Only the node's own authenticated gateway is answered ("Failed to
// authenticate id: <sender>"). The batch request and the finished batch are
// taken from their queues when the answer is built; each hand-out is logged
// at INFO with the round, since an answer lost on its way cannot be
// repeated.
Result<mixmessages::ServerPollResponse> ReceivePoll(const mixmessages::ServerPoll& poll,
                                                    internal::Instance& instance, const connect::Auth& auth);

}  // namespace corvane::io
