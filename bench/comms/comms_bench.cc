// The node's comms over loopback: the token handshake, unary PostPhase and
// StreamPostPhase of slots the size of the 4096-bit group's (two 512-byte
// payloads, salt and sender), each over TLS and over plaintext.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "comms/node/comms.h"
#include "testing/certs.h"

namespace corvane::nodecomms {
namespace {

connect::Timing timing() {
  connect::Timing t;
  t.ShutdownWait = std::chrono::milliseconds(0);
  t.ShutdownGrace = std::chrono::seconds(1);
  return t;
}

std::shared_ptr<Implementation> sink() {
  auto impl = NewImplementation();
  impl->Functions.AskOnline = [](const CallEnded&, bool) { return Ok(); };
  impl->Functions.PostPhase = [](const mixmessages::Batch&, const Auth& a) -> Status {
    if (!a.IsAuthenticated) return Fail(Error::New("Failed to authenticate"));
    return Ok();
  };
  impl->Functions.StreamPostPhase = [](PostPhaseStream& s, const Auth& a) -> Status {
    if (!a.IsAuthenticated) return Fail(Error::New("Failed to authenticate"));
    mixmessages::Slot slot;
    while (s.Recv(slot)) {
    }
    s.SendAndClose(mixmessages::Ack());
    return Ok();
  };
  return impl;
}

// Two nodes, A sending to B, over TLS or plaintext.
struct Pair {
  explicit Pair(bool tls) {
    auto ia = testing::MakeTestIdentity("a.corvane.test");
    auto ib = testing::MakeTestIdentity("b.corvane.test");
    a = std::make_unique<Comms>(sink(), timing());
    b = std::make_unique<Comms>(sink(), timing());
    if (!tls) {
      a->DisableAuth();
      b->DisableAuth();
    }
    (void)a->Start("A", "127.0.0.1:0", tls ? ia.CertPem : "", tls ? ia.KeyPem : "");
    (void)b->Start("B", "127.0.0.1:0", tls ? ib.CertPem : "", tls ? ib.KeyPem : "");
    hostB = *a->AddHost("B", "127.0.0.1:" + std::to_string(b->GetListeningPort()), tls ? ib.CertPem : "", false, true);
    (void)b->AddHost("A", "127.0.0.1:" + std::to_string(a->GetListeningPort()), tls ? ia.CertPem : "", false, true);
    (void)a->SendAskOnline(hostB);
  }
  std::unique_ptr<Comms> a, b;
  std::shared_ptr<connect::Host> hostB;
};

Pair& pair(bool tls) {
  static Pair withTLS(true), plain(false);
  return tls ? withTLS : plain;
}

mixmessages::Batch batchOf(int slots) {
  mixmessages::Batch batch;
  batch.mutable_round()->set_id(1);
  batch.set_fromphase(5);
  for (int i = 0; i < slots; ++i) {
    auto* s = batch.add_slots();
    s->set_index(static_cast<std::uint32_t>(i));
    s->set_payloada(std::string(512, static_cast<char>(i)));
    s->set_payloadb(std::string(512, static_cast<char>(i + 1)));
    s->set_salt(std::string(32, 's'));
    s->set_senderid(std::string(32, 'u'));
  }
  return batch;
}

// The handshake (RequestToken, sign, AuthenticateToken, verify) on a live
// connection, then an AskOnline. Over plaintext auth checking is off, so
// nothing is signed or verified.
void BM_Handshake(benchmark::State& state) {
  auto& p = pair(state.range(0) != 0);
  for (auto _ : state) {
    p.hostB->DropTransmissionToken(p.hostB->GetTransmissionToken());
    if (!p.a->SendAskOnline(p.hostB)) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_Handshake)->Arg(1)->Arg(0)->ArgName("tls")->Unit(benchmark::kMicrosecond)->UseRealTime();

// An AskOnline on a live, authenticated connection: what the handshake
// figure contains besides the handshake.
void BM_AskOnline(benchmark::State& state) {
  auto& p = pair(state.range(0) != 0);
  for (auto _ : state) {
    if (!p.a->SendAskOnline(p.hostB)) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_AskOnline)->Arg(1)->Arg(0)->ArgName("tls")->Unit(benchmark::kMicrosecond)->UseRealTime();

// A new TLS connection and the handshake, as after Disconnect.
void BM_DialAndHandshake(benchmark::State& state) {
  auto& p = pair(true);
  for (auto _ : state) {
    p.hostB->Disconnect();
    if (!p.a->SendAskOnline(p.hostB)) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_DialAndHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PostPhase(benchmark::State& state) {
  auto& p = pair(state.range(1) != 0);
  const auto batch = batchOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!p.a->SendPostPhase(p.hostB, batch)) state.SkipWithError("call failed");
  }
  state.counters["per_slot"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(batch.ByteSizeLong()));
}
BENCHMARK(BM_PostPhase)
    ->ArgsProduct({{100, 1000}, {1, 0}})
    ->ArgNames({"slots", "tls"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One slot per write; with buffering every write but the last carries the
// buffer hint, so gRPC sends slots in larger frames.
void BM_StreamPostPhase(benchmark::State& state) {
  auto& p = pair(state.range(2) != 0);
  const bool buffered = state.range(1) != 0;
  const auto batch = batchOf(static_cast<int>(state.range(0)));
  mixmessages::BatchInfo info;
  info.mutable_round()->set_id(1);
  info.set_fromphase(5);
  info.set_batchsize(static_cast<std::uint32_t>(batch.slots_size()));
  for (auto _ : state) {
    auto s = p.a->GetPostPhaseStreamClient(p.hostB, info);
    if (!s) {
      state.SkipWithError("open failed");
      break;
    }
    for (int i = 0; i < batch.slots_size(); ++i) (*s)->Send(batch.slots(i), buffered && i + 1 < batch.slots_size());
    if (!(*s)->Close()) state.SkipWithError("stream failed");
  }
  state.counters["per_slot"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamPostPhase)
    ->ArgsProduct({{1000}, {0, 1}, {1, 0}})
    ->ArgNames({"slots", "buffered", "tls"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane::nodecomms
