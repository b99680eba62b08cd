// Client registration cost on the node, per client, in the 2048-bit and
// 4096-bit RFC 3526 groups (benchmark argument: the prime's bits), on the
// in-memory registry.
//
// Node: RequestNonce + ConfirmRegistration, the node's work only (the
//   client's signing and key derivation are outside the timing). The node
//   verifies two signatures (endorsement, DH value), draws x, computes g^x
//   and Y^x, stores the user, then verifies the nonce signature and stores
//   it again.
// Client: the client stand-in's share for the same exchange (y, g^y, three
//   RSA-2048 signatures counting the endorsement, (g^x)^y).
// Both: the whole exchange, as a gateway relaying in-process would see it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Fixture {
  explicit Fixture(std::int64_t bits)
      : permissioning(*rsa::GenerateKey(2048)),
        signer(client::NewPermissioningSigner(permissioning)),
        gateway(id::NewNodeFromBytes(Bytes(32, 1)).NewGateway().String()) {
    group = bits == 4096 ? cyclic::Modp4096() : cyclic::Modp2048();
    node.CmixGroup = group;
    node.Registry = &registry;
    node.PermissioningKey = permissioning.GetPublic();
    node.GatewayIdText = gateway;
    for (int i = 0; i < 4; ++i) clients.push_back(*client::Client::New());
  }
  rsa::PrivateKey permissioning;
  client::KeySigner signer;
  std::string gateway;
  cyclic::Group group;
  globals::UserMap registry;
  RegistrationSettings node;
  std::vector<client::Client> clients;
};

Result<NonceReply> Request(Fixture& f, const mixmessages::NonceRequest& r) {
  return RequestNonce(f.node, Span(r.salt()), r.clientrsapubkey(), Span(r.clientdhpubkey()),
                      Span(r.clientsignedbyserver().signature()), Span(r.requestsignature().signature()),
                      AuthOf(true, f.gateway));
}

Result<Bytes> Confirm(Fixture& f, const mixmessages::RequestRegistrationConfirmation& c) {
  return ConfirmRegistration(f.node, Span(c.userid()), Span(c.noncesignedbyclient().signature()),
                             AuthOf(true, f.gateway));
}

void BM_Node(benchmark::State& state) {
  Fixture f(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const client::Client& c = f.clients[i++ % f.clients.size()];
    auto pending = c.NewNonceRequest(f.group, f.signer);
    state.ResumeTiming();
    auto reply = Request(f, pending->Request);
    state.PauseTiming();
    if (!reply) {
      state.SkipWithError(reply.error().Text().c_str());
      break;
    }
    auto conf = c.NewConfirmation(reply->Nonce);
    state.ResumeTiming();
    auto done = Confirm(f, *conf);
    if (!done) {
      state.SkipWithError(done.error().Text().c_str());
      break;
    }
  }
  state.SetLabel("per client, node side");
}

void BM_Client(benchmark::State& state) {
  Fixture f(state.range(0));
  const client::Client& c = f.clients[0];
  auto pending = c.NewNonceRequest(f.group, f.signer);
  auto reply = Request(f, pending->Request);
  mixmessages::Nonce answer;
  answer.set_nonce(std::string(reply->Nonce.begin(), reply->Nonce.end()));
  answer.set_dhpubkey(std::string(reply->DHPubKey.begin(), reply->DHPubKey.end()));
  for (auto _ : state) {
    auto p = c.NewNonceRequest(f.group, f.signer);
    auto base = c.DeriveBaseKey(f.group, *p, answer);
    auto conf = c.NewConfirmation(reply->Nonce);
    benchmark::DoNotOptimize(base);
    benchmark::DoNotOptimize(conf);
  }
  state.SetLabel("per client, client side with the endorsement");
}

void BM_Both(benchmark::State& state) {
  Fixture f(state.range(0));
  client::Client::NonceCall requestNonce = [&](const mixmessages::NonceRequest& r) -> Result<mixmessages::Nonce> {
    auto reply = Request(f, r);
    if (!reply) return Fail(reply.error());
    mixmessages::Nonce n;
    n.set_nonce(std::string(reply->Nonce.begin(), reply->Nonce.end()));
    n.set_dhpubkey(std::string(reply->DHPubKey.begin(), reply->DHPubKey.end()));
    return n;
  };
  client::Client::ConfirmCall confirm =
      [&](const mixmessages::RequestRegistrationConfirmation& c) -> Result<mixmessages::RegistrationConfirmation> {
    auto done = Confirm(f, c);
    if (!done) return Fail(done.error());
    return mixmessages::RegistrationConfirmation{};
  };
  std::size_t i = 0;
  for (auto _ : state) {
    auto base = f.clients[i++ % f.clients.size()].Register(f.group, f.signer, requestNonce, confirm);
    if (!base) {
      state.SkipWithError(base.error().Text().c_str());
      break;
    }
  }
  state.SetLabel("per client, whole exchange");
}

BENCHMARK(BM_Node)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Client)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Both)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::io
