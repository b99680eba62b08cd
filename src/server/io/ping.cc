#include "server/io/ping.h"

#include <vector>

#include "comms/connect/circuit.h"
#include "comms/mixmessages/mixmessages.h"
#include "primitives/log/log.h"

namespace corvane::io {

namespace {

// A missing sender gives an empty string, so the refusal text can be built without touching a null
// pointer.
std::string senderId(const connect::Auth& auth) { return auth.Sender ? auth.Sender->GetId() : ""; }

}  // namespace

Status DoRoundTripPing(const std::shared_ptr<round::Round>& round, internal::Instance& inst,
                       const mixmessages::RoundInfo& info) {
  const mixmessages::Ack payload;
  const connect::Circuit& c = *round->GetTopology();
  auto comms = inst.GetNetwork();
  Status st;
  // A negative location means this node is not a member, so the next node is looked up only for a
  // member.
  if (c.GetNodeLocation(inst.GetID()) < 0) {
    st = Fail(Errorf("node {} is not in the circuit of round {}", inst.GetID().String(), round->GetID()));
  } else if (!comms) {
    st = Fail("the node has no comms");
  } else {
    st = TransmitRoundTripPing(*comms, c.GetNextNode(inst.GetID()), *round, payload, std::string(kRoundTripPayload),
                               info);
  }
  // The local checks and the transmission both leave their result in st, so this one branch logs
  // and returns either kind of failure.
  if (!st) {
    log::Warnf("Failed to transmit round trip ping: {}", st.error().Full());
    return st;
  }
  return Ok();
}

Status TransmitRoundTripPing(nodecomms::Comms& comms, const id::Node& next, round::Round& round,
                             const google::protobuf::Message& payload, const std::string& text,
                             const mixmessages::RoundInfo& info) {
  auto any = mixmessages::PackAny(payload);
  if (!any) {
    return Fail(Wrap(any.error(), "TransmitRoundTripPing: failed attempting to marshall any type"));
  }
  round.StartRoundTrip(text);
  auto host = comms.GetHost(next.String());
  if (!host) return Fail(Errorf("Could not find cMix server {} in comm manager", next.String()));
  mixmessages::RoundTripPing ping;
  *ping.mutable_round() = info;
  *ping.mutable_payload() = std::move(*any);
  if (auto ack = comms.RoundTripPing(host, ping); !ack) {
    return Fail(Wrap(ack.error(), "TransmitRoundTripPing received an error"));
  }
  return Ok();
}

namespace {

// The circuit a ping travels: the held round's. A forwarding node may not
// have made the round yet: then the ping's own topology, from a node of the
// network definition only (nothing when the sender is none).
Result<std::shared_ptr<connect::Circuit>> pingCircuit(internal::Instance& inst, const mixmessages::RoundTripPing& ping,
                                                      const Result<std::shared_ptr<round::Round>>& held,
                                                      const connect::Auth& auth) {
  if (held) return (*held)->GetTopology();
  if (!inst.GetConsensus().IsNetworkNode(senderId(auth))) return std::shared_ptr<connect::Circuit>();
  const std::vector<std::string> topology(ping.round().topology().begin(), ping.round().topology().end());
  auto fromPing = connect::NewCircuitChecked(topology);
  if (!fromPing) return Fail(Wrap(fromPing.error(), "Unable to convert topology into a node list"));
  return std::move(*fromPing);
}

// Hands the ping on to the next node, only to a node of the network
// definition, over its own host (never a client's).
Status forwardPing(internal::Instance& inst, const connect::Circuit& c, const mixmessages::RoundTripPing& ping) {
  const id::Node next = c.GetNextNode(inst.GetID());
  auto comms = inst.GetNetwork();
  auto host = comms ? comms->GetHost(next.String()) : nullptr;
  if (!host || host->IsDynamicHost() || !inst.GetConsensus().IsNetworkNode(next.String())) {
    const std::string text = fmt::format("Could not find next node [{}]:", next.String());
    log::Error(text);
    return Fail(text);
  }
  if (auto ack = comms->RoundTripPing(host, ping); !ack) {
    return Fail(Wrap(ack.error(), "ReceiveRoundTripPing failed to send ping to next node"));
  }
  return Ok();
}

}  // namespace

// Causes are wrapped, not written out in full: a failure travels back along
// every node of the circuit as the failed call's text, and the causes'
// stacks, repeated at each hop, would pass gRPC's metadata limit.
Status ReceiveRoundTripPing(internal::Instance& inst, const mixmessages::RoundTripPing& ping,
                            const connect::Auth& auth) {
  const auto refuse = [&] { return Fail("Failed to authenticate id: " + senderId(auth)); };
  // A client (a dynamic host) is no node of any circuit, whatever its
  // identifier parses as.
  if (!auth.IsPeer()) return refuse();
  auto held = inst.GetRoundManager().GetRound(ping.round().id());
  auto circuit = pingCircuit(inst, ping, held, auth);
  if (!circuit) return Fail(circuit.error());
  if (!*circuit) return refuse();
  const connect::Circuit& c = **circuit;
  const id::Node me = inst.GetID();
  const int position = c.GetNodeLocation(me);
  // Outside the circuit there is no node before this one.
  if (position < 0 || senderId(auth) != c.GetPrevNode(me).String()) return refuse();
  if (position != 0) return forwardPing(inst, c, ping);
  if (!held) return Fail(Wrap(held.error(), "ReceiveRoundTripPing could not get round"));
  if (auto st = (*held)->StopRoundTrip(); !st) {
    Error e = Wrap(st.error(), "ReceiveRoundTripPing failed to stop round trip");
    log::Error(e.Text());
    return Fail(e);
  }
  return Ok();
}

}  // namespace corvane::io
