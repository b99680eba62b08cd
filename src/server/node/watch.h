// The round watch: a round that stops moving on this node has failed.
//
// While the node is PRECOMPUTING or in REALTIME, its current round must
// change the state of one of its phases at least every
// Timing::RoundInputWait plus Timing::RoundInputWaitPerNode for each node
// of the round. A phase that runs is bounded by its own time limit (the
// resource queue); this bounds the waits between phases: for a phase's
// input from the node before it, for the last node's broadcasts and for
// the gateway's batch, which never come from a peer that is gone, stopped
// or cut off, or from a peer whose send to this node hangs.
//
// When the limit passes, the watch logs at ERROR which phase waited for
// what and from whom, reports that text to the permissioning server (the
// next poll carries it, so the round is marked failed for every node) and
// stops the process as a failed round does: "A round has failed killing
// node".
#pragma once

#include "server/internal/instance/instance.h"

namespace corvane::node {

// Starts the watch on a thread of the instance's task group (the polling
// thread's start calls it once).
void StartRoundWatch(internal::Instance& instance);

}  // namespace corvane::node
