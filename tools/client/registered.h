// Clients registered with every node of a network, and the messages they
// send: what the networked tests, the local network runner and the
// networked benchmark use as their senders.
//
// RegisterWithAll runs the two-step registration (client::Client::Register:
// real Diffie-Hellman, the permissioning server's endorsement, the client's
// signatures) with each node in turn, through whatever relays the requests
// to that node: usually its gateway stand-in (ThroughGateway). The base key
// shared with each node is kept under the node's identifier.
//
// BuildMessage makes the slot a sender puts into a round: the base keys
// taken in the round's topology order and handed to the in-process
// driver's message builder (inprocess::BuildMessage), so both payloads come
// out of the round as the plaintexts given. Topology entries are the node
// identifiers' text forms, as in RoundInfo.
//
// Thread safety: a Registered is immutable after it is made and may be read
// from several threads. RegisterClients registers clients on several
// threads at once; the group's random source must allow that (the system
// source does), and so must the links' calls (the gateway stand-in's do).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "comms/mixmessages/mixmessages.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "primitives/id/id.h"
#include "tools/client/client.h"

namespace corvane::gateway {
class Gateway;
}

namespace corvane::client {

// How a client's registration requests reach one node.
struct NodeLink {
  id::Node Node;
  Client::NonceCall RequestNonce;
  Client::ConfirmCall ConfirmRegistration;
};

// The link through the node's gateway stand-in, which must outlive it.
NodeLink ThroughGateway(gateway::Gateway& gw);

class Registered {
 public:
  // Registers `client` with every node of `nodes`, in order. The first
  // refusal or failed call fails the whole, its error naming the node.
  static Result<Registered> RegisterWithAll(Client client, const cyclic::Group& grp, const KeySigner& endorse,
                                            std::span<const NodeLink> nodes);

  // Registers the same client with one node again (a node started again
  // with an in-memory registry has forgotten it), replacing the base key
  // kept for it. Not to be called while another thread reads this client.
  Status RegisterAgain(const cyclic::Group& grp, const KeySigner& endorse, const NodeLink& node);

  const Client& Self() const { return client_; }
  const id::User& ID() const { return client_.ID(); }
  // The base key shared with `node`; null when not registered with it.
  const cyclic::Int* BaseKey(const id::Node& node) const;
  std::size_t Nodes() const { return keys_.size(); }

  // The slot for payloads (a, b) with a 32-byte salt in a round of
  // `topology` (node identifier texts in the round's order). Errors: a text
  // that is not a node identifier, a node this client is not registered
  // with.
  Result<mixmessages::Slot> BuildMessage(const cyclic::Group& grp, std::span<const std::string> topology,
                                         std::span<const std::uint8_t> salt, const cyclic::Int& payloadA,
                                         const cyclic::Int& payloadB) const;
  // The same for the round's RoundInfo (its topology).
  Result<mixmessages::Slot> BuildMessage(const cyclic::Group& grp, const mixmessages::RoundInfo& round,
                                         std::span<const std::uint8_t> salt, const cyclic::Int& payloadA,
                                         const cyclic::Int& payloadB) const;

 private:
  explicit Registered(Client c) : client_(std::move(c)) {}
  Client client_;
  std::map<id::Node, cyclic::Int> keys_;
};

// `count` new clients with RSA keys of `bits` bits, each registered with
// every node of `nodes`, on up to `threads` threads; in the order made. The
// first failure fails the whole.
Result<std::vector<Registered>> RegisterClients(std::uint32_t count, const cyclic::Group& grp,
                                                const KeySigner& endorse, std::span<const NodeLink> nodes,
                                                int bits = kClientKeyBits, unsigned threads = 4);

}  // namespace corvane::client
