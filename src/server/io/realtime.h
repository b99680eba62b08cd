// The realtime batch and the end of a round: the gateway's batch fed into
// the first node's realtime decrypt phase, the last node's completed batch
// with the end of realtime told to every node, and its receiver (buffer
// release, metrics on the first node, the move to COMPLETED).
#pragma once

#include <functional>

#include "base/error.h"
#include "comms/connect/comms.h"
#include "mixmessages.pb.h"
#include "server/internal/instance/instance.h"
#include "server/internal/phase/phase.h"

namespace corvane::io {

using PostFunction = std::function<Status(phase::Phase&, const mixmessages::Batch&)>;

// Only the node's own gateway; the batch's topology must be the one of the
// round this node holds (the message does not decide which node is first).
Status ReceivePostNewBatch(internal::Instance& instance, const mixmessages::Batch& batch, const PostFunction& post,
                           const connect::Auth& auth);
Status HandleRealtimeBatch(internal::Instance& instance, const mixmessages::Batch& batch, const PostFunction& post);

Status TransmitFinishRealtime(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                              const phase::GetMessage& getMessage);
Status ReceiveFinishRealtime(internal::Instance& instance, const mixmessages::RoundInfo& info,
                             const connect::Auth& auth);

}  // namespace corvane::io
