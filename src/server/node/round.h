// The round composition: for a round this node takes part in, the seven
// phases (graph, type, transmission handler, time limit, verification flag)
// and the response table, chosen by the node's position in the round's
// topology.
//
// The first node (position 0) starts each chain and receives each chain's
// output back from the last node; the last node (position Len()-1) strips
// the precomputation, identifies the realtime batch and sends the three
// broadcasts. A one-node topology makes the node both; a node missing from
// the topology counts as position -1 and gets the middle-node composition.
//
// The transmission handlers come from the caller: the networked node passes
// those that send over its comms, the in-process network its in-memory
// ones. The composition itself is the same for both.
//
// Pure: builds new objects on every call, safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "comms/connect/circuit.h"
#include "primitives/id/id.h"
#include "server/internal/phase/phase.h"
#include "server/internal/phase/response.h"
#include "server/internal/phase/transmission.h"
#include "server/services/graph_generator.h"

namespace corvane::gpumaths {
class StreamPool;
}

namespace corvane::node {

using RoundComponents = std::pair<std::vector<std::shared_ptr<phase::Phase>>, phase::ResponseMap>;

// The phases (in round order) and the response table of a round for node
// `nodeID` of `topology`. Every phase gets `timeout` as its time limit. The
// share graph has a generator of its own (minimum input 1, one thread,
// output 1, threshold 0) with `generator`'s error callback; every other graph
// comes from `generator`. The default handler of the chains is
// TransmitPhase with `disableStreaming`, StreamTransmitPhase otherwise; the
// generation phase always uses TransmitPhase. The accelerator graphs are
// chosen exactly when `pool` is given. A handler missing from `handlers` is
// a programming error and stops the process.
RoundComponents NewRoundComponents(const services::GraphGenerator& generator, const connect::Circuit& topology,
                                   const id::Node& nodeID, std::chrono::nanoseconds timeout,
                                   gpumaths::StreamPool* pool, bool disableStreaming,
                                   const phase::TransmissionHandlers& handlers);

}  // namespace corvane::node
