/*
 * Registers clients with nodes and later turns the base keys gained into the slots of a round.
 * NodeLink carries the two calls to a node, so registration does not depend on how the requests
 * travel. The keys sit in a map by node identifier, and a client needs one for each node of a
 * topology before it can build a message. RegisterClients repeats the work for many clients on
 * threads that share an index counter and a failure flag.
 */
#include "tools/client/registered.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "server/node/inprocess/clients.h"
#include "tools/gateway/gateway.h"

namespace corvane::client {

NodeLink ThroughGateway(gateway::Gateway& gw) {
  NodeLink l;
  l.Node = gw.NodeID();
  l.RequestNonce = [&gw](const mixmessages::NonceRequest& r) { return gw.RequestNonce(r); };
  l.ConfirmRegistration = [&gw](const mixmessages::RequestRegistrationConfirmation& r) {
    return gw.ConfirmRegistration(r);
  };
  return l;
}

Result<Registered> Registered::RegisterWithAll(Client client, const cyclic::Group& grp, const KeySigner& endorse,
                                               std::span<const NodeLink> nodes) {
  Registered reg(std::move(client));
  for (const NodeLink& n : nodes) {
    // An empty std::function would throw when called, so both calls are checked before this node
    // gets a request.
    if (!n.RequestNonce || !n.ConfirmRegistration) return Fail("no link to node " + n.Node.String());
    auto base = reg.client_.Register(grp, endorse, n.RequestNonce, n.ConfirmRegistration);
    if (!base) return Fail(Wrap(base.error(), "registration with node " + n.Node.String() + " failed"));
    reg.keys_.insert_or_assign(n.Node, std::move(*base));
  }
  return reg;
}

Status Registered::RegisterAgain(const cyclic::Group& grp, const KeySigner& endorse, const NodeLink& n) {
  if (!n.RequestNonce || !n.ConfirmRegistration) return Fail("no link to node " + n.Node.String());
  auto base = client_.Register(grp, endorse, n.RequestNonce, n.ConfirmRegistration);
  if (!base) return Fail(Wrap(base.error(), "registration with node " + n.Node.String() + " failed"));
  // Reached only on success, so a failed attempt leaves the old key in place. The map assigns over
  // an existing value, so a pointer from BaseKey stays valid and then shows the new key.
  keys_.insert_or_assign(n.Node, std::move(*base));
  return Ok();
}

const cyclic::Int* Registered::BaseKey(const id::Node& node) const {
  auto it = keys_.find(node);
  return it == keys_.end() ? nullptr : &it->second;
}

Result<mixmessages::Slot> Registered::BuildMessage(const cyclic::Group& grp, std::span<const std::string> topology,
                                                   std::span<const std::uint8_t> salt, const cyclic::Int& payloadA,
                                                   const cyclic::Int& payloadB) const {
  inprocess::Client ordered;
  ordered.ID = client_.ID();
  ordered.BaseKeys.reserve(topology.size());
  for (const std::string& text : topology) {
    auto node = id::NewNodeFromString(text);
    if (!node) return Fail(Wrap(node.error(), "topology entry \"" + text + "\" is not a node identifier"));
    const cyclic::Int* key = BaseKey(*node);
    if (key == nullptr) return Fail("client " + client_.ID().String() + " is not registered with node " + text);
    // The map keeps its own key, and the order of the pushes matters: for topology {B, A} B's key
    // goes in first, whatever the map's order.
    ordered.BaseKeys.push_back(key->DeepCopy());
  }
  return inprocess::BuildMessage(grp, ordered, salt, payloadA, payloadB);
}

Result<mixmessages::Slot> Registered::BuildMessage(const cyclic::Group& grp, const mixmessages::RoundInfo& round,
                                                   std::span<const std::uint8_t> salt, const cyclic::Int& payloadA,
                                                   const cyclic::Int& payloadB) const {
  const std::vector<std::string> topology(round.topology().begin(), round.topology().end());
  return BuildMessage(grp, topology, salt, payloadA, payloadB);
}

Result<std::vector<Registered>> RegisterClients(std::uint32_t count, const cyclic::Group& grp,
                                                const KeySigner& endorse, std::span<const NodeLink> nodes, int bits,
                                                unsigned threads) {
  // Registered has no default constructor, so a place stays empty until its client is made. A
  // worker writes just the index it drew, which needs no lock.
  std::vector<std::optional<Registered>> made(count);
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<Error> firstError;
  auto work = [&] {
    for (std::uint32_t i = next++; i < count && !failed.load(); i = next++) {
      auto c = Client::New(bits);
      Result<Registered> r = c ? Registered::RegisterWithAll(std::move(*c), grp, endorse, nodes)
                               : Result<Registered>(Fail(c.error()));
      if (!r) {
        std::lock_guard lock(mu);
        // First in time, not by index: if client 7 fails before client 2, the error names client
        // 7.
        if (!firstError) firstError = Wrap(r.error(), "client " + std::to_string(i));
        failed = true;
        return;
      }
      made[i].emplace(std::move(*r));
    }
  };
  // With 4 threads and 2 clients this gives 2 workers; with no clients one worker starts and ends
  // at once.
  const unsigned n = std::max(1u, std::min<unsigned>(threads, count));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < n; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  // Must come before the loop below: after a failure some places are empty and cannot be
  // dereferenced.
  if (firstError) return Fail(*firstError);
  std::vector<Registered> out;
  out.reserve(count);
  for (auto& m : made) out.push_back(std::move(*m));
  return out;
}

}  // namespace corvane::client
