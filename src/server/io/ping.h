// The round-trip ping: when a round's precomputation starts, the first node
// sends one ping around the round's circuit, each node forwarding it to the
// next, and records in its round record how long the trip took and what
// the ping carried.
//
// The sender runs on a thread of its own (the start of precomputation does
// not wait for it); the receiver on the comms' call threads, a forwarding
// node calling the next node from inside its handler.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "base/error.h"
#include "comms/connect/comms.h"
#include "comms/node/comms.h"
#include "mixmessages.pb.h"
#include "primitives/id/id.h"
#include "server/internal/instance/instance.h"
#include "server/internal/round/round.h"

namespace corvane::io {

// The text the node's ping carries (its payload is an empty Ack).
inline constexpr std::string_view kRoundTripPayload = "EMPTY/ACK";

// First node: sends the round's ping to the node after it in the round's
// circuit. A failure is logged at WARN ("Failed to transmit round trip
// ping: ...") and returned.
Status DoRoundTripPing(const std::shared_ptr<round::Round>& round, internal::Instance& instance,
                       const mixmessages::RoundInfo& info);

// Starts the round's trip (start time now, `text` as its payload text) and
// sends {Round: info, Payload: payload packed in an Any} to `next`.
Status TransmitRoundTripPing(nodecomms::Comms& comms, const id::Node& next, round::Round& round,
                             const google::protobuf::Message& payload, const std::string& text,
                             const mixmessages::RoundInfo& info);

// Only an authenticated peer is heard (a client's dynamic host never is,
// whatever its identifier). The circuit is that of the round the node
// holds; without it (a forwarding node may not have made the round yet) the
// ping's own topology, checked before any circuit is made ("Unable to
// convert topology into a node list: ..." for an empty, repeated or
// non-Base64 list), and only from a node of the network definition. Only
// the node before this one in that circuit is accepted ("Failed to
// authenticate id: <sender>"). A node that is not first forwards the ping
// unchanged to the next node, only when that is a node of the network
// definition ("Could not find next node [<id>]:" otherwise); the first
// node stops the trip of the round the ping names.
Status ReceiveRoundTripPing(internal::Instance& instance, const mixmessages::RoundTripPing& ping,
                            const connect::Auth& auth);

}  // namespace corvane::io
