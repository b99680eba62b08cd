// Registrations on many request threads at once, on the in-memory registry
// (run again under ThreadSanitizer).
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/cyclic/modp.h"
#include "server/io/registration.h"
#include "tools/client/client.h"

namespace corvane::io {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The authentication result of an envelope from `sender`.
connect::Auth AuthOf(bool authenticated, std::string sender) {
  return connect::Auth{authenticated, std::make_shared<connect::Host>(std::move(sender))};
}

// A view and not a copy, so the string has to outlive the call it is passed to. The protobuf
// fields used here live as long as their message.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// settings keeps a pointer to this object's own registry, so a Node must stay where it was built;
// a copy would still point at the first one's users. The threads therefore capture it by
// reference.
struct Node {
  Node() : permissioning(*rsa::GenerateKey(2048)) {
    settings.CmixGroup = cyclic::Modp2048();
    settings.Registry = &registry;
    settings.PermissioningKey = permissioning.GetPublic();
    // gateway() presents this same text as the sender, so requests arrive as if from the node's
    // own gateway.
    settings.GatewayIdText = id::NewNodeFromBytes(Bytes(32, 3)).NewGateway().String();
  }
  connect::Auth gateway() const { return AuthOf(true, settings.GatewayIdText); }
  // Unpacks the message into the separate arguments RequestNonce takes, as an authenticated call
  // from the gateway.
  Result<NonceReply> request(const mixmessages::NonceRequest& r) const {
    return RequestNonce(settings, Span(r.salt()), r.clientrsapubkey(), Span(r.clientdhpubkey()),
                        Span(r.clientsignedbyserver().signature()), Span(r.requestsignature().signature()),
                        gateway());
  }
  rsa::PrivateKey permissioning;
  globals::UserMap registry;
  RegistrationSettings settings;
};

TEST(RegistrationConcurrency, ClientsRegisterAtOnce) {
  Node node;
  auto signer = client::NewPermissioningSigner(node.permissioning);
  const cyclic::Group group = cyclic::Modp2048();
  constexpr int kClients = 6;
  std::vector<client::Client> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(*client::Client::New());

  std::vector<Result<cyclic::Int>> bases;
  // Filled with a failure first, so a thread that never stored its result is reported as "not
  // run".
  for (int i = 0; i < kClients; ++i) bases.emplace_back(Fail("not run"));
  // Lets no thread go on until all six have arrived, so that the registrations overlap instead of
  // running one after another.
  std::barrier start(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread uses only its own client and result slot, and neither vector grows while they
      // run; the signer, the group and the node are what they share.
      bases[i] = clients[i].Register(
          group, signer,
          [&](const mixmessages::NonceRequest& r) -> Result<mixmessages::Nonce> {
            // Takes the place of the network: the node is called directly and its reply is copied
            // into the message the client expects.
            auto reply = node.request(r);
            if (!reply) return Fail(reply.error());
            mixmessages::Nonce n;
            n.set_nonce(std::string(reply->Nonce.begin(), reply->Nonce.end()));
            n.set_dhpubkey(std::string(reply->DHPubKey.begin(), reply->DHPubKey.end()));
            return n;
          },
          [&](const mixmessages::RequestRegistrationConfirmation& c) -> Result<mixmessages::RegistrationConfirmation> {
            auto done = ConfirmRegistration(node.settings, Span(c.userid()),
                                            Span(c.noncesignedbyclient().signature()), node.gateway());
            if (!done) return Fail(done.error());
            return mixmessages::RegistrationConfirmation{};
          });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(node.registry.CountUsers(), kClients);
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(bases[i]) << bases[i].error().Text();
    auto u = node.registry.GetUser(clients[i].ID());
    ASSERT_TRUE(u);
    EXPECT_TRUE((*u)->IsRegistered);
    // The key the client came away with must equal the one stored for it, which would fail if two
    // registrations had been mixed up.
    EXPECT_EQ((*u)->BaseKey.Cmp(*bases[i]), 0);
  }
}

TEST(RegistrationConcurrency, SameClientTwiceAtOnceBothSucceed) {
  Node node;
  auto signer = client::NewPermissioningSigner(node.permissioning);
  const cyclic::Group group = cyclic::Modp2048();
  auto c = client::Client::New();
  ASSERT_TRUE(c);
  // Both requests are made before the threads start, so the race is confined to the node's
  // handling of them.
  auto a = c->NewNonceRequest(group, signer);
  auto b = c->NewNonceRequest(group, signer);
  ASSERT_TRUE(a && b);
  Result<NonceReply> ra = Fail("not run"), rb = Fail("not run");
  std::barrier start(2);
  std::thread ta([&] { start.arrive_and_wait(); ra = node.request(a->Request); });
  std::thread tb([&] { start.arrive_and_wait(); rb = node.request(b->Request); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  // Both requests come from the same client ID, so they must end in one user entry, whichever is
  // handled last.
  EXPECT_EQ(node.registry.CountUsers(), 1);
  auto u = node.registry.GetUser(c->ID());
  ASSERT_TRUE(u);
  const Bytes stored((*u)->Nonce.Value.begin(), (*u)->Nonce.Value.end());
  // Which request wins is left to the threads, but the stored nonce must be one of the two replies
  // in full.
  EXPECT_TRUE(stored == ra->Nonce || stored == rb->Nonce);
  // Only the nonce that was stored last confirms.
  const Bytes& other = stored == ra->Nonce ? rb->Nonce : ra->Nonce;
  auto good = c->NewConfirmation(stored);
  auto stale = c->NewConfirmation(other);
  // The outdated nonce is tried first, while the user is still unconfirmed; its refusal must not
  // spoil the valid confirmation that follows.
  EXPECT_FALSE(ConfirmRegistration(node.settings, Span(stale->userid()),
                                   Span(stale->noncesignedbyclient().signature()), node.gateway()));
  EXPECT_TRUE(ConfirmRegistration(node.settings, Span(good->userid()),
                                  Span(good->noncesignedbyclient().signature()), node.gateway()));
}

}  // namespace
}  // namespace corvane::io
