// The inter-node round handlers of the node: a phase's output carried to
// the next node of the round (one PostPhase message or a StreamPostPhase
// stream of single slots) and fed into the phase the round's response table
// names, and the last node's two precomputation broadcasts (the round public
// key, the precomputed payload keys) with their receivers.
//
// The transmission handlers have the phase.Transmit form and run on the
// resource queue's transmission threads; the receivers run on the comms'
// call threads. The receivers check what the transport knows (the sender,
// the node's activity, the stream's header) and hand the rest to the round
// protocol (server/io/protocol.h). Neither keeps state of its own: every
// decision reads the round, the node's activity and the round's circuit.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "comms/node/handler.h"
#include "mixmessages.pb.h"
#include "server/internal/instance/instance.h"
#include "server/internal/phase/phase.h"
#include "server/io/protocol.h"
#include "server/internal/phase/transmission.h"

namespace corvane::io {

// Transmission handlers (phase.Transmit).
Status TransmitPhase(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                     const phase::GetMessage& getMessage);
Status StreamTransmitPhase(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                           const phase::GetMessage& getMessage);
Status TransmitRoundPublicKey(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                              const phase::GetMessage& getMessage);
Status TransmitPrecompResult(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                             const phase::GetMessage& getMessage);

// The networked node's set for node::NewRoundComponents.
const phase::TransmissionHandlers& Handlers();

// Receivers.
Status ReceivePostPhase(const mixmessages::Batch& batch, internal::Instance& instance, const connect::Auth& auth);
// Reads the stream while it waits for its round's activity and phase, into
// a buffer of at most the round's batch size, so that a sender blocked on
// flow control (a one-node round streams to itself) is never waited for.
// A slot index outside the batch or seen before is refused.
Status ReceiveStreamPostPhase(nodecomms::PostPhaseStream& stream, internal::Instance& instance,
                              const connect::Auth& auth);
Status ReceivePostRoundPublicKey(internal::Instance& instance, const mixmessages::RoundPublicKey& key,
                                 const connect::Auth& auth);
// Every value must lie in the cMix group; a refused result stores nothing.
Status ReceivePostPrecompResult(internal::Instance& instance, std::uint64_t roundID, const nodecomms::Slots& slots,
                                const connect::Auth& auth);

}  // namespace corvane::io
