// Group arithmetic beside raw GMP on the same numbers, for the 2048-bit and
// 4096-bit RFC 3526 groups (benchmark argument: the prime's bits). Each
// Group operation has a Raw twin doing the same GMP calls on mpz_t values,
// so the wrapper's cost is the difference of the two figures.
//
// ExpFixedWidth (arguments: bits, width) is the measurement behind the
// fixed-base widths of FixedBaseWidth; FixedBaseBuild the cost of a table
// on one and on all threads; ExpSecret, RawExpSec and RawExp the three
// candidates for a secret exponent with a variable base (OpenSSL's
// constant-time exponentiation, GMP's mpz_powm_sec, and the plain
// mpz_powm); the Full variants the share step's full-size exponent.
//
// The Layout pair compares the buffer layout in use (one array of Ints, each
// with its own limbs) with one shared limb block of fixed stride read through
// mpz_roinit_n views, whose results must be copied back into the block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "crypto/cyclic/group.h"
#include "crypto/cyclic/modp.h"

namespace corvane::cyclic {
namespace {

Group GroupOf(std::int64_t bits) { return bits == 4096 ? Modp4096() : Modp2048(); }

// The operands: random elements x, y, a 256-bit exponent, and a full-size
// y whose inverse modulo p - 1 has 256 bits (the round key Z of the node).
struct Fixture {
  explicit Fixture(std::int64_t bits)
      : g(GroupOf(bits)),
        x(g.NewInt(1)),
        y(g.NewInt(1)),
        exp256(g.NewInt(1)),
        smallInv(g.NewInt(1)),
        z(g.NewInt(1)) {
    g.Random(x);
    g.Random(y);
    std::vector<std::uint8_t> e(32, 0xA5);
    e[0] = 0xC3;  // a full 256-bit exponent
    g.SetBytes(exp256, e);
    g.FindSmallCoprimeInverse(smallInv, 256);
    mpz_inits(rz, rtmp, rinv, nullptr);
    mpz_realloc2(rz, static_cast<mp_bitcnt_t>(bits) + 64);
    mpz_realloc2(rtmp, 2 * static_cast<mp_bitcnt_t>(bits) + 64);
    p = g.GetP();
    pm1 = g.GetPSub1().GetLargeInt();
    gen = g.GetG();
  }
  ~Fixture() { mpz_clears(rz, rtmp, rinv, nullptr); }

  Group g;
  Int x, y, exp256, smallInv, z;
  large::Int p, pm1, gen;
  mpz_t rz, rtmp, rinv;
};

void Exp(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) f.g.Exp(f.x, f.exp256, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
}
void RawExp(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) mpz_powm(f.rz, f.x.Value().BigInt(), f.exp256.Value().BigInt(), f.p.BigInt());
  benchmark::DoNotOptimize(f.rz);
}

void ExpG(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) f.g.ExpG(f.exp256, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
}
void RawExpG(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) mpz_powm(f.rz, f.gen.BigInt(), f.exp256.Value().BigInt(), f.p.BigInt());
  benchmark::DoNotOptimize(f.rz);
}

void RootCoprime(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) f.g.RootCoprime(f.x, f.smallInv, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
}
void RawRootCoprime(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) {
    mpz_invert(f.rinv, f.smallInv.Value().BigInt(), f.pm1.BigInt());
    mpz_powm(f.rz, f.x.Value().BigInt(), f.rinv, f.p.BigInt());
  }
  benchmark::DoNotOptimize(f.rz);
}

void Mul(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) f.g.Mul(f.x, f.y, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
}
void RawMul(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) {
    mpz_mul(f.rtmp, f.x.Value().BigInt(), f.y.Value().BigInt());
    mpz_mod(f.rz, f.rtmp, f.p.BigInt());
  }
  benchmark::DoNotOptimize(f.rz);
}

void Inverse(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) f.g.Inverse(f.x, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
}
void RawInverse(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) mpz_invert(f.rz, f.x.Value().BigInt(), f.p.BigInt());
  benchmark::DoNotOptimize(f.rz);
}

void ExpSecret(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) f.g.ExpSecret(f.x, f.exp256, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
}
void RawExpSec(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) mpz_powm_sec(f.rz, f.x.Value().BigInt(), f.exp256.Value().BigInt(), f.p.BigInt());
  benchmark::DoNotOptimize(f.rz);
}

// The share step: a full-size secret exponent.
void ExpSecretFull(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) f.g.ExpSecret(f.x, f.smallInv, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
}
void RawExpSecFull(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) mpz_powm_sec(f.rz, f.x.Value().BigInt(), f.smallInv.Value().BigInt(), f.p.BigInt());
  benchmark::DoNotOptimize(f.rz);
}
void RawExpFull(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) mpz_powm(f.rz, f.x.Value().BigInt(), f.smallInv.Value().BigInt(), f.p.BigInt());
  benchmark::DoNotOptimize(f.rz);
}

// A fixed-base exponentiation with a table of the given width; the table's
// bytes are reported as a counter.
void ExpFixedWidth(benchmark::State& st) {
  Fixture f(st.range(0));
  const auto table = f.g.NewFixedBaseWidth(f.y, static_cast<int>(st.range(1)), std::thread::hardware_concurrency());
  for (auto _ : st) f.g.ExpFixed(*table, f.exp256, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
  st.counters["table_bytes"] = static_cast<double>(table->Bytes());
}

// Building a table of the default width on 1 thread or on all.
void FixedBaseBuild(benchmark::State& st) {
  Fixture f(st.range(0));
  const unsigned threads = st.range(1) == 0 ? std::thread::hardware_concurrency() : 1u;
  for (auto _ : st) benchmark::DoNotOptimize(f.g.NewFixedBase(f.y, threads));
}

// Many threads sharing one table (as the graph workers do), against as
// many threads each on mpz_powm and on ExpSecret: whether the table scans
// scale with the cores or hit the shared cache's bandwidth.
std::shared_ptr<const FixedBase> sharedTable;
void ExpFixedThreads(benchmark::State& st) {
  Fixture f(st.range(0));
  if (st.thread_index() == 0) sharedTable = f.g.NewFixedBase(f.y, 1);
  // The other threads wait for the table at the start barrier of the loop.
  for (auto _ : st) f.g.ExpFixed(*sharedTable, f.exp256, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
}
void RawExpThreads(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) mpz_powm(f.rz, f.x.Value().BigInt(), f.exp256.Value().BigInt(), f.p.BigInt());
  benchmark::DoNotOptimize(f.rz);
}
void ExpSecretThreads(benchmark::State& st) {
  Fixture f(st.range(0));
  for (auto _ : st) f.g.ExpSecret(f.x, f.exp256, f.z);
  benchmark::DoNotOptimize(f.z.Value().BigInt());
}
BENCHMARK(ExpFixedThreads)->Arg(4096)->ThreadRange(1, 16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RawExpThreads)->Arg(4096)->ThreadRange(1, 16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ExpSecretThreads)->Arg(4096)->ThreadRange(1, 16)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(ExpSecret)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawExpSec)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(ExpSecretFull)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(RawExpSecFull)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(RawExpFull)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(ExpFixedWidth)->ArgsProduct({{2048, 4096}, {4, 5, 6, 7, 8}})->Unit(benchmark::kMicrosecond);
BENCHMARK(FixedBaseBuild)->ArgsProduct({{2048, 4096}, {0, 1}})->Unit(benchmark::kMillisecond);

constexpr std::uint32_t kSlots = 1024;

// Mul over a whole buffer: z[i] = x[i] * y[i] mod p.
void LayoutIntBuffer(benchmark::State& st) {
  Fixture f(st.range(0));
  IntBuffer xs = f.g.NewIntBuffer(kSlots, &f.x), ys = f.g.NewIntBuffer(kSlots, &f.y),
            zs = f.g.NewIntBuffer(kSlots, nullptr);
  for (auto _ : st) {
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      Int z = zs.Get(i);
      f.g.Mul(xs.Get(i), ys.Get(i), z);
    }
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * kSlots);
}
void LayoutLimbBlock(benchmark::State& st) {
  Fixture f(st.range(0));
  const std::size_t stride = mpz_size(f.p.BigInt());
  std::vector<mp_limb_t> xs(kSlots * stride), ys(kSlots * stride), zs(kSlots * stride);
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    mpz_export(&xs[i * stride], nullptr, -1, sizeof(mp_limb_t), 0, 0, f.x.Value().BigInt());
    mpz_export(&ys[i * stride], nullptr, -1, sizeof(mp_limb_t), 0, 0, f.y.Value().BigInt());
  }
  for (auto _ : st) {
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      mpz_t xv, yv;
      mpz_roinit_n(xv, &xs[i * stride], static_cast<mp_size_t>(stride));
      mpz_roinit_n(yv, &ys[i * stride], static_cast<mp_size_t>(stride));
      mpz_mul(f.rtmp, xv, yv);
      mpz_mod(f.rz, f.rtmp, f.p.BigInt());
      // The result has to be copied back into the block.
      std::size_t n = mpz_size(f.rz);
      std::memcpy(&zs[i * stride], mpz_limbs_read(f.rz), n * sizeof(mp_limb_t));
      std::memset(&zs[i * stride + n], 0, (stride - n) * sizeof(mp_limb_t));
    }
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * kSlots);
}

#define CYCLIC_PAIR(name)                                   \
  BENCHMARK(name)->Arg(2048)->Arg(4096)->Unit(benchmark::kNanosecond); \
  BENCHMARK(Raw##name)->Arg(2048)->Arg(4096)->Unit(benchmark::kNanosecond)

CYCLIC_PAIR(Exp);
CYCLIC_PAIR(ExpG);
CYCLIC_PAIR(RootCoprime);
CYCLIC_PAIR(Mul);
CYCLIC_PAIR(Inverse);
BENCHMARK(LayoutIntBuffer)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(LayoutLimbBlock)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::cyclic
