/*
 * Prepares test traffic: one function puts fresh keys into the nodes' registries and keeps copies
 * on the client side, the other uses those copies to blind two payloads into a slot. Registration
 * must come first, since the message is built from the client's key list alone.
 */
#include "server/node/inprocess/clients.h"

#include "crypto/cmix/cmix.h"
#include "crypto/hash/hash.h"
#include "primitives/log/log.h"
#include "server/globals/user.h"

namespace corvane::inprocess {

std::vector<Client> RegisterClients(Network& net, std::uint32_t count, std::uint64_t firstID) {
  const cyclic::Group& grp = net.Group();
  std::vector<Client> clients;
  clients.reserve(count);
  for (std::uint32_t c = 0; c < count; ++c) {
    Client client;
    // Identifiers run on from firstID: 5 with a count of 3 gives 5, 6 and 7.
    client.ID = id::NewUserFromUints({0, 0, 1, firstID + c});
    for (int i = 0; i < net.Len(); ++i) {
      globals::UserRegistry& reg = net.Node(i).GetUserRegistry();
      auto user = reg.NewUser(grp);
      user->ID = client.ID;
      grp.Random(user->BaseKey);
      user->IsRegistered = true;
      // Copied before the move below, which gives the user away; node order here becomes the KMAC
      // order.
      client.BaseKeys.push_back(user->BaseKey.DeepCopy());
      reg.UpsertUser(std::move(user));
    }
    clients.push_back(std::move(client));
  }
  return clients;
}

::mixmessages::Slot BuildMessage(const cyclic::Group& grp, const Client& client, std::span<const std::uint8_t> salt,
                                 const cyclic::Int& payloadA, const cyclic::Int& payloadB) {
  auto blake = hash::NewCMixHash();
  if (!blake) log::Fatalf("Could not get blake2b hash: {}", blake.error().Text());
  (*blake)->Write(salt);
  // Payload B's keys derive from this digest and payload A's from the salt itself, so one base key
  // yields separate keys for each.
  const std::vector<std::uint8_t> saltHash = (*blake)->Sum();

  ::mixmessages::Slot slot;
  cyclic::Int a = payloadA.DeepCopy(), b = payloadB.DeepCopy();
  cyclic::Int key = grp.NewInt(1), inv = grp.NewInt(1);
  // With base keys of three nodes, a ends as payloadA * k1^-1 * k2^-1 * k3^-1, and the slot holds
  // three KMACs.
  for (const cyclic::Int& base : client.BaseKeys) {
    cmix::NodeKeyGen(grp, salt, base, key);
    grp.Inverse(key, inv);
    grp.Mul(a, inv, a);
    cmix::NodeKeyGen(grp, saltHash, base, key);
    grp.Inverse(key, inv);
    grp.Mul(b, inv, b);
    auto kmac = cmix::GenerateKMAC(salt, base, **blake);
    slot.add_kmacs(std::string(kmac.begin(), kmac.end()));
  }
  const auto& sender = client.ID.Array();
  slot.set_senderid(std::string(sender.begin(), sender.end()));
  slot.set_salt(std::string(salt.begin(), salt.end()));
  auto ab = a.Bytes(), bb = b.Bytes();
  slot.set_payloada(std::string(ab.begin(), ab.end()));
  slot.set_payloadb(std::string(bb.begin(), bb.end()));
  // The slot's index is not set here.
  return slot;
}

}  // namespace corvane::inprocess
