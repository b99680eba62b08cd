// The transmission handlers a round's phases are composed with: one record
// of the five phase.Transmit functions, filled by whoever carries the
// phases' output (the networked node's comms, the in-process network).
#pragma once

#include "server/internal/phase/phase.h"

namespace corvane::phase {

struct TransmissionHandlers {
  // A phase's whole output as one message to the next node.
  Transmit TransmitPhase;
  // A phase's output slot by slot on a stream to the next node.
  Transmit StreamTransmitPhase;
  // Last node, share phase: the round public key to every node.
  Transmit TransmitRoundPublicKey;
  // Last node, reveal phase: the precomputed values to every node.
  Transmit TransmitPrecompResult;
  // Last node, realtime permute: the completed batch, then the end of
  // realtime to every node.
  Transmit TransmitFinishRealtime;
};

}  // namespace corvane::phase
