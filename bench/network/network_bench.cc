// Round update verification by the network instance: RoundUpdate of a
// signed RoundInfo (signature check with the "Permissioning" host's key,
// then the update and round stores) with topologies of 3 and 100 nodes
// (benchmark argument), and the signature check alone. The key is the
// 2048-bit test key of tests/crypto/signature/testdata.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comms/connect/comms.h"
#include "comms/mixmessages/signable.h"
#include "comms/network/instance.h"
#include "crypto/csprng/csprng.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/signature/signature.h"
#include "primitives/id/id.h"

namespace corvane {
namespace {

std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/crypto/signature/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Updates signed in advance, one update identifier each.
constexpr int kPool = 256;

// Makes kPool updates whose round and update identifiers both run from 1 to 256 in rising order.
// RSA signing costs far more than verifying, so it is done here, ahead of the timed loops.
std::vector<mixmessages::RoundInfo> SignedUpdates(std::int64_t nodes) {
  auto key = rsa::LoadPrivateKeyFromPem(Testdata("rsa_pkcs1.pem"));
  auto rng = csprng::NewSystemRNG();
  std::vector<mixmessages::RoundInfo> out;
  for (int u = 1; u <= kPool; ++u) {
    mixmessages::RoundInfo r;
    r.set_id(static_cast<std::uint64_t>(u));
    r.set_updateid(static_cast<std::uint64_t>(u));
    r.set_state(1);
    r.set_batchsize(32);
    for (std::int64_t i = 0; i < nodes; ++i) {
      // Each node id is one byte value repeated 32 times, so ids stay distinct for up to 256
      // nodes; the largest topology here uses 0 to 99.
      r.add_topology(id::NewNodeFromBytes(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i))).String());
    }
    r.add_timestamps(1700000000);
    r.add_timestamps(1700000000);
    // Signing comes after the identifiers, topology and timestamps are filled in, because a change
    // to signed content afterwards would make verification fail.
    r.mutable_signature()->set_nonce(std::string(32, 'n'));
    (void)signature::Sign(mixmessages::Signable(r), *key, *rng);
    out.push_back(std::move(r));
  }
  return out;
}

// Returns an instance that has seen no updates. The certificate given to the permissioning host
// has to belong to the private key used in SignedUpdates, or RoundUpdate would reject the pool's
// signatures.
std::unique_ptr<network::Instance> NewBenchInstance() {
  auto comms = std::make_shared<connect::ProtoComms>();
  (void)comms->AddHost(network::kPermissioningId, "127.0.0.1:1", Testdata("rsa_cert.pem"), true, false);
  ndf::NetworkDefinition d;
  d.CMIX = {"17", "", "5"};
  return std::move(*network::NewInstance(comms, nullptr, &d));
}

// Each update is given to an instance only once, in rising order. When the pool is used up, a new
// instance takes over and the pool starts again: 1,000 iterations need three replacements, before
// iterations 257, 513 and 769.
void BM_RoundUpdate(benchmark::State& state) {
  const auto updates = SignedUpdates(state.range(0));
  auto inst = NewBenchInstance();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == updates.size()) {
      // Building the replacement instance parses a certificate, so the clock is stopped around it.
      state.PauseTiming();
      inst = NewBenchInstance();
      next = 0;
      state.ResumeTiming();
    }
    if (!inst->RoundUpdate(updates[next++])) state.SkipWithError("RoundUpdate failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundUpdate)->Arg(3)->Arg(100);

// Verification here uses just the message and the key, with no instance to remember earlier
// updates, so the pool can simply wrap around: iteration 257 checks the first update again.
void BM_VerifyRoundInfo(benchmark::State& state) {
  auto updates = SignedUpdates(state.range(0));
  auto key = rsa::LoadPublicKeyFromPem(Testdata("rsa_public.pem"));
  std::size_t next = 0;
  for (auto _ : state) {
    auto& u = updates[next++ % updates.size()];
    if (!signature::Verify(mixmessages::Signable(u), *key)) state.SkipWithError("Verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyRoundInfo)->Arg(3)->Arg(100);

}  // namespace
}  // namespace corvane
