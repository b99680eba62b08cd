// Clients registered with several nodes: each node's base key kept under
// the node, and messages built with the keys in the round's topology
// order. The nodes are the registration handlers over in-memory
// registries, called directly (the networked round test runs the same
// through the gateways).
#include "tools/client/registered.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cmix/cmix.h"
#include "crypto/cyclic/modp.h"
#include "crypto/hash/hash.h"
#include "crypto/signature/rsa/rsa.h"
#include "server/globals/user.h"
#include "server/io/registration.h"

namespace corvane::client {
namespace {

// The authentication result of an envelope from `sender`.
connect::Auth AuthOf(bool authenticated, std::string sender) {
  return connect::Auth{authenticated, std::make_shared<connect::Host>(std::move(sender))};
}

// Byte 31 holds n and the other bytes are zero, so different numbers give different identifiers
// and the same number gives the same one again.
id::Node NodeNumber(std::uint8_t n) {
  std::array<std::uint8_t, id::ArrIDLen> b{};
  b[31] = n;
  return id::NewNodeFromBytes(b);
}

// A view of the string's bytes without a copy, so the string must outlive its use. Below it is
// laid over fields of a request, which lives until the handler returns.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Built on the first call and then shared, so nodes and clients compute in the same group; the
// exchanged keys would not match otherwise.
const cyclic::Group& Group() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

// One key for the whole process. The signer given to the clients and the public key in each node's
// settings must come from the same pair, so a new key on each call would make the nodes refuse the
// signatures.
const rsa::PrivateKey& PermKey() {
  static const rsa::PrivateKey k = *rsa::GenerateKey(1024);
  return k;
}

// One node: its registry and the handlers' view of it.
struct FakeNode {
  // The settings point at this object's own registry, so a FakeNode must stay where it was built.
  // That is why the first test holds its nodes by unique_ptr: a growing vector then moves only the
  // pointers.
  explicit FakeNode(std::uint8_t n) : id(NodeNumber(n)) {
    settings.CmixGroup = Group();
    settings.Registry = &registry;
    settings.PermissioningKey = PermKey().GetPublic();
    // The same text is passed as the authenticated sender in both handlers of Link, so each call
    // appears to come from the node's own gateway.
    settings.GatewayIdText = id.NewGateway().String();
  }
  // The two functions do directly what a gateway would do over the network: unpack the request,
  // call the handler, and pack its reply. They capture `this`, so the link must not be used after
  // the node is gone, and they read the settings at call time.
  NodeLink Link() {
    NodeLink l;
    l.Node = id;
    l.RequestNonce = [this](const mixmessages::NonceRequest& r) -> Result<mixmessages::Nonce> {
      auto reply = io::RequestNonce(settings, Span(r.salt()), r.clientrsapubkey(), Span(r.clientdhpubkey()),
                                    Span(r.clientsignedbyserver().signature()), Span(r.requestsignature().signature()),
                                    AuthOf(true, settings.GatewayIdText));
      // The handler's error is passed on, so its reason can still be found in the error the client
      // reports.
      if (!reply) return Fail(reply.error());
      mixmessages::Nonce n;
      n.set_nonce(std::string(reply->Nonce.begin(), reply->Nonce.end()));
      n.set_dhpubkey(std::string(reply->DHPubKey.begin(), reply->DHPubKey.end()));
      return n;
    };
    l.ConfirmRegistration = [this](const mixmessages::RequestRegistrationConfirmation& r)
        -> Result<mixmessages::RegistrationConfirmation> {
      auto ok = io::ConfirmRegistration(settings, Span(r.userid()), Span(r.noncesignedbyclient().signature()),
                                        AuthOf(true, settings.GatewayIdText));
      if (!ok) return Fail(ok.error());
      // Success carries no data here, so an empty message is enough.
      return mixmessages::RegistrationConfirmation();
    };
    return l;
  }
  id::Node id;
  globals::UserMap registry;
  io::RegistrationSettings settings;
};

TEST(RegisteredClient, KeepsEachNodesBaseKeyAndBuildsInTopologyOrder) {
  std::vector<std::unique_ptr<FakeNode>> nodes;
  std::vector<NodeLink> links;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    nodes.push_back(std::make_unique<FakeNode>(i));
    links.push_back(nodes.back()->Link());
  }
  auto clients = RegisterClients(3, Group(), NewPermissioningSigner(PermKey()), links, 1024, 2);
  ASSERT_TRUE(clients.has_value()) << clients.error().Full();
  ASSERT_EQ(clients->size(), 3u);
  for (const auto& c : *clients) {
    EXPECT_EQ(c.Nodes(), 3u);
    for (auto& n : nodes) {
      auto user = n->registry.GetUser(c.ID());
      ASSERT_TRUE(user.has_value());
      EXPECT_TRUE((*user)->IsRegistered);
      ASSERT_NE(c.BaseKey(n->id), nullptr);
      // The registry and the client each hold their own copy of the key. Equal bytes show that
      // both ends of the exchange arrived at the same one for this node.
      EXPECT_EQ((*user)->BaseKey.Bytes(), c.BaseKey(n->id)->Bytes());
    }
  }
  EXPECT_NE((*clients)[0].ID(), (*clients)[1].ID());

  // A round whose topology is not the registration order: one code per
  // node, in the round's order.
  const Registered& c = (*clients)[0];
  // By number the round runs through nodes 3, 1, 2, while registration ran 1, 2, 3. No node keeps
  // its position, so codes built in registration order would fail at each one.
  const std::vector<std::string> topology{nodes[2]->id.String(), nodes[0]->id.String(), nodes[1]->id.String()};
  const std::vector<std::uint8_t> salt(32, 0x11);
  cyclic::Int a = Group().NewInt(5), b = Group().NewInt(7);
  auto slot = c.BuildMessage(Group(), topology, salt, a, b);
  ASSERT_TRUE(slot.has_value()) << slot.error().Text();
  ASSERT_EQ(slot->kmacs_size(), 3);
  auto blake = hash::NewCMixHash();
  ASSERT_TRUE(blake.has_value());
  // Indices into `nodes` that repeat the topology above: code 0 must come from the base key of
  // nodes[2], code 1 from nodes[0] and code 2 from nodes[1].
  const int order[] = {2, 0, 1};
  for (int i = 0; i < 3; ++i) {
    auto want = cmix::GenerateKMAC(salt, *c.BaseKey(nodes[static_cast<std::size_t>(order[i])]->id), **blake);
    EXPECT_EQ(slot->kmacs(i), std::string(want.begin(), want.end())) << "position " << i;
  }
  EXPECT_EQ(slot->senderid(), std::string(c.ID().Array().begin(), c.ID().Array().end()));

  // Built from the RoundInfo, the same slot.
  mixmessages::RoundInfo info;
  for (const auto& t : topology) info.add_topology(t);
  auto again = c.BuildMessage(Group(), info, salt, a, b);
  ASSERT_TRUE(again.has_value());
  // Comparing the serialized slots covers all their fields at once. It works because both calls
  // get the same salt and the same two group elements.
  EXPECT_EQ(again->SerializeAsString(), slot->SerializeAsString());

  // A node the client is not registered with, a text that is no node.
  auto unknown = c.BuildMessage(Group(), std::vector<std::string>{NodeNumber(9).String()}, salt,
                                a, b);
  // Only nodes 1 to 3 were registered, so number 9 is a well-formed identifier without a base key.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().Text().find("is not registered with node"), std::string::npos);
  // The blank and the exclamation mark are outside the base64 alphabet, so this text fails as an
  // identifier, with a different error from the unregistered node's.
  auto garbage = c.BuildMessage(Group(), std::vector<std::string>{"not base64!"}, salt, a, b);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().Text().find("is not a node identifier"), std::string::npos);
}

TEST(RegisteredClient, ARefusingNodeFailsTheWholeAndIsNamed) {
  FakeNode good(1), refusing(2);
  // Replaces the key set by the constructor. The link made on the next line sees the change
  // because it refers to the node, not to a copy of its settings.
  refusing.settings.PermissioningKey = rsa::PublicKey();  // no permissioning key configured
  const std::vector<NodeLink> links{good.Link(), refusing.Link()};
  auto cl = Client::New(1024);
  ASSERT_TRUE(cl.has_value());
  // The good node comes first, so the refusal arrives after one registration could already have
  // succeeded; the result must still be an error, not a client registered with some of the nodes.
  auto r = Registered::RegisterWithAll(std::move(*cl), Group(), NewPermissioningSigner(PermKey()), links);
  ASSERT_FALSE(r.has_value());
  // The error has to carry two things: which node refused, and below, that node's own reason.
  EXPECT_NE(r.error().Text().find("registration with node " + refusing.id.String() + " failed"), std::string::npos)
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("no permissioning public key is configured"), std::string::npos)
      << r.error().Text();
  // The refusal must leave no half-registered user behind in that node's registry.
  EXPECT_EQ(refusing.registry.CountUsers(), 0);
}

}  // namespace
}  // namespace corvane::client
