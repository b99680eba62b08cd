// Throughput of the random streams, the per-slot draws of precomputation
// generation and the per-user key derivation of realtime decryption.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/cmix/cmix.h"
#include "crypto/cryptops/cryptops.h"
#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/fastrng/fastrng.h"

namespace corvane {
namespace {

const cyclic::Group& groupFor(std::int64_t bits) {
  static const cyclic::Group g2048 = cyclic::Modp2048();
  static const cyclic::Group g4096 = cyclic::Modp4096();
  return bits == 2048 ? g2048 : g4096;
}

// Bytes per second of one stream at the node's default scaling factor, per
// read size. With several threads each thread takes its own stream from the
// pool, as the generation workers do.
void BM_StreamRead(benchmark::State& state) {
  static auto gen = fastRNG::NewStreamGenerator(10000, 16, csprng::NewSystemRNG);
  fastRNG::Stream& s = gen->GetStream();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto n = s.Read(buf);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf.data());
  }
  gen->Close(s);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StreamRead)->Arg(16)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_StreamRead)->Arg(64 << 10)->Threads(2)->UseRealTime();

// The system source, for comparison.
void BM_SystemRead(benchmark::State& state) {
  csprng::SystemRNG rng;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(rng.Read(buf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SystemRead)->Arg(64 << 10);

// One slot of precomputation generation: the "Generate" operation drawing a
// 256-bit exponent and a full-length key below p from one stream.
void BM_GenerateSlot(benchmark::State& state) {
  const cyclic::Group& g = groupFor(state.range(0));
  auto gen = fastRNG::NewStreamGenerator(10000, 1, csprng::NewSystemRNG);
  fastRNG::Stream& s = gen->GetStream();
  cyclic::Int key = g.NewInt(1), exponent = g.NewInt(1);
  for (auto _ : state) {
    auto st = cryptops::Generate(g, key, exponent, s);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GenerateSlot)->Arg(2048)->Arg(4096);

// The same two draws straight through csprng.GenerateInGroup, without
// setting the elements.
void BM_GenerateInGroupSlot(benchmark::State& state) {
  const cyclic::Group& g = groupFor(state.range(0));
  const std::vector<std::uint8_t> p = g.GetPBytes();
  auto gen = fastRNG::NewStreamGenerator(10000, 1, csprng::NewSystemRNG);
  fastRNG::Stream& s = gen->GetStream();
  for (auto _ : state) {
    benchmark::DoNotOptimize(csprng::GenerateInGroup(p, 32, s));
    benchmark::DoNotOptimize(csprng::GenerateInGroup(p, p.size(), s));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GenerateInGroupSlot)->Arg(2048)->Arg(4096);

// One per-user key of realtime decryption.
void BM_NodeKeyGen(benchmark::State& state) {
  const cyclic::Group& g = groupFor(state.range(0));
  cyclic::Int base = g.NewInt(1);
  g.Random(base);
  std::vector<std::uint8_t> salt(32, 7);
  cyclic::Int key = g.NewInt(1);
  for (auto _ : state) {
    cmix::NodeKeyGen(g, salt, base, key);
    ++salt[0];
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_NodeKeyGen)->Arg(2048)->Arg(4096);

// One KMAC check with a reused hash state.
void BM_VerifyKMAC(benchmark::State& state) {
  const cyclic::Group& g = groupFor(2048);
  cyclic::Int base = g.NewInt(1);
  g.Random(base);
  std::vector<std::uint8_t> salt(32, 7);
  auto h = *hash::NewCMixHash();
  std::vector<std::uint8_t> kmac = cmix::GenerateKMAC(salt, base, *h);
  for (auto _ : state) benchmark::DoNotOptimize(cmix::VerifyKMAC(kmac, salt, base, *h));
}
BENCHMARK(BM_VerifyKMAC);

}  // namespace
}  // namespace corvane
