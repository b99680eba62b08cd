// The network definition document at network sizes of 3, 100 and 1,000
// nodes (benchmark argument): decoding a signed document text, verifying
// the NDF message's signature, hashing the document, and the whole
// signature-checked update a permissioning poll performs. Each node and
// gateway carries a 2048-bit RSA certificate (the test certificate), the
// groups are the RFC 3526 2048-bit texts.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "comms/mixmessages/signable.h"
#include "comms/network/dataStructures/ndf.h"
#include "comms/network/securedndf.h"
#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/signature/signature.h"
#include "primitives/ndf/ndf.h"

namespace corvane {
namespace {

// A file that can't be opened yields an empty string instead of an error, so a wrong path first
// shows up where the text is parsed.
std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/crypto/signature/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds one network in three forms, so that each benchmark times only its own step: the struct
// for hashing, its text for decoding, and the signed message for verifying and updating.
// Generating and signing happen in the constructor, before the timed loops.
struct Fixture {
  explicit Fixture(std::int64_t nodes) {
    const std::string cert = Testdata("rsa_cert.pem");
    ndf::NetworkDefinition d;
    d.Timestamp = ndf::TimeFromSys(std::chrono::system_clock::now());
    d.Gateways.emplace();
    d.Nodes.emplace();
    for (std::int64_t i = 0; i < nodes; ++i) {
      std::vector<std::uint8_t> id(32, static_cast<std::uint8_t>(i));
      // The low byte of i fills the id and the high byte replaces its first byte, which keeps ids
      // distinct up to 65,536 nodes. Node 300 gets a 1 followed by 31 bytes of 44; without this
      // line it would share its id with node 44.
      id[0] = static_cast<std::uint8_t>(i >> 8);
      // Dividing by 256 and taking the remainder keeps both octets within 0 to 255: node 300 ends
      // in 1 and 44.
      d.Nodes->push_back(ndf::Node{id, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":11420",
                                   cert});
      d.Gateways->push_back(ndf::Gateway{"gw" + std::to_string(i) + ".example:8443", cert});
    }
    d.Registration = {"perm.example:18000", cert};
    const auto g = cyclic::Modp2048();
    d.CMIX = {g.GetP().TextVerbose(16, 0), "", g.GetG().TextVerbose(16, 0)};
    d.E2E = d.CMIX;
    document = d;
    // The marshalled document and a fixed second line form one string. The same string goes into
    // the message, so the decoding and verifying figures refer to the same number of bytes.
    text = *d.Marshal() + "\n" + "c2lnbmF0dXJlIGxpbmU=\n";
    message.set_ndf(text);
    message.mutable_signature()->set_nonce(std::string(32, '\x07'));
    key = *rsa::LoadPrivateKeyFromPem(Testdata("rsa_pkcs1.pem"));
    // Derived from the signing key itself, so it matches the signature made below.
    pub = key.GetPublic();
    auto rng = csprng::NewSystemRNG();
    (void)signature::Sign(mixmessages::Signable(message), key, *rng);
  }
  ndf::NetworkDefinition document;
  std::string text;
  mixmessages::NDF message;
  rsa::PrivateKey key;
  rsa::PublicKey pub;
};

void BM_DecodeNDF(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    auto d = ndf::DecodeNDF(f.text);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  // Reporting bytes gives a throughput that can be compared across node counts, since the text
  // grows with each node's two certificates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

// The Signable wrapper is built inside the loop, so its cost is part of the figure.
void BM_VerifyNDF(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    auto st = signature::Verify(mixmessages::Signable(f.message), f.pub);
    if (!st) state.SkipWithError("verify failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void BM_GenerateNDFHash(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    auto h = dataStructures::GenerateNDFHash(f.document);
    benchmark::DoNotOptimize(h);
  }
}

// One holder, started from an empty definition, lives through the loop. Only the first iteration
// replaces that empty definition; later ones deliver the same message again.
void BM_SecuredNdfUpdate(benchmark::State& state) {
  Fixture f(state.range(0));
  auto holder = network::NewSecuredNdf(ndf::NetworkDefinition{});
  for (auto _ : state) {
    auto st = (*holder)->Update(f.message, &f.pub);
    if (!st) state.SkipWithError("update failed");
  }
}

BENCHMARK(BM_DecodeNDF)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyNDF)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateNDFHash)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecuredNdfUpdate)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
