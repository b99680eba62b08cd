/*
 * Times whole rounds on an in-process network and sets the result against what this machine's
 * exponentiation speed would allow. RunBenchmark checks the configuration, builds the network and
 * measures exponentiation, first on one thread and then on several, before any round runs. Each
 * iteration then precomputes a round, builds a fresh batch off the clock, runs realtime, collects
 * the phase timings and releases the round. Totals are summed over the iterations and averaged at
 * the end, where the exponentiation times give the ideal durations and ratios. A failing round
 * ends the run with an error instead of a partial report.
 */
#include "server/node/localnet/benchmark.h"

#include <algorithm>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "primitives/log/log.h"
#include "server/globals/user.h"
#include "server/node/localnet/clients.h"
#include "server/node/localnet/localnet.h"

namespace corvane::localnet {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process's resident set in bytes (0 when it cannot be read).
std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // The second field of statm counts resident pages, converted here at 4096 bytes a page: 1000
  // pages give 4096000 bytes.
  return resident * 4096;
}

}  // namespace

Result<cyclic::Group> BenchmarkGroup(int bits) {
  if (bits == 2048) return cyclic::Modp2048();
  if (bits == 4096) return cyclic::Modp4096();
  return Fail(Errorf("group size must be 2048 or 4096 bits, not {}", bits));
}

// All bases and exponents are drawn before the clock starts, so the timed loop holds nothing but
// Exp calls. The result is a mean over `samples`, which must therefore be above zero.
double MeasureExp256(const cyclic::Group& grp, int samples) {
  std::vector<cyclic::Int> bases, exps;
  for (int i = 0; i < samples; ++i) {
    bases.push_back(grp.NewInt(1));
    grp.Random(bases.back());
    std::vector<std::uint8_t> e(32);
    if (auto n = csprng::NewSystemRNG()->Read(e); !n) log::Fatalf("Could not draw an exponent: {}", n.error().Text());
    e[0] |= 0x80;  // a full 256-bit exponent
    exps.push_back(grp.NewIntFromBytes(e));
  }
  cyclic::Int z = grp.NewInt(1);
  for (int i = 0; i < std::min(samples, 10); ++i) grp.Exp(bases[i], exps[i], z);  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < samples; ++i) grp.Exp(bases[i], exps[i], z);
  return seconds(Clock::now() - start) / samples;
}

// Each worker runs the whole of MeasureExp256 with inputs of its own and shares just the const
// group. The per-thread means are then averaged, so the result is the time one thread needs per
// exponentiation under load, not the time divided by the thread count.
double MeasureExp256Parallel(const cyclic::Group& grp, unsigned threads, int samplesPerThread) {
  std::vector<std::thread> workers;
  std::vector<double> perThread(threads, 0);
  for (unsigned t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop goes on changing it while workers run. Each worker
    // writes its own element of a vector sized beforehand, so no lock is needed, and the joins
    // below come before the first read.
    workers.emplace_back([&, t] { perThread[t] = MeasureExp256(grp, samplesPerThread); });
  }
  for (auto& w : workers) w.join();
  double sum = 0;
  for (double d : perThread) sum += d;
  return sum / threads;
}

std::uint64_t ElementBytesPerSlot(int primeBytes) {
  // Element buffers per slot: the round buffer's 10 (R, S, U, V, four
  // exponents, two precomputation results) and the working buffers of the
  // streams: precomputation decrypt 4, permute 4, reveal or strip 2,
  // realtime decrypt 4, realtime permute or identify 2.
  const std::uint64_t elements = 10 + 4 + 4 + 2 + 4 + 2;
  // Each element: the GMP integer header (16 bytes) and its limbs, sized for
  // the prime plus one limb, with the allocator's 16-byte header.
  const std::uint64_t limbs = (static_cast<std::uint64_t>(primeBytes) + 7) / 8 + 1;
  // For a 4096-bit prime, primeBytes is 512: limbs is 519 / 8 + 1 = 65 and an element takes 16 +
  // 520 + 16 = 552 bytes.
  const std::uint64_t perElement = 16 + 8 * limbs + 16;
  // Permuted reference lists: 4 in precomputation permute, 2 in realtime
  // permute or identify (the last node's kept keys are two of the four),
  // one element view (48 bytes) per entry; the permutation entry (4);
  // realtime sender, salt and code list (32 + 48 + 24).
  const std::uint64_t refs = 6 * 48 + 4 + 32 + 48 + 24;
  // With the 512-byte prime this is 26 * 552 + 396 = 14748 bytes per slot per node. The element
  // and reference counts mirror the buffers the streams allocate, so a change to those buffers has
  // to be carried over here.
  return elements * perElement + refs;
}

Result<BenchmarkReport> RunBenchmark(const BenchmarkConfig& cfg) {
  // Besides rejecting pointless runs, these checks keep the divisors used further down (nodes
  // times batch size, and iterations) from being zero.
  if (cfg.NumNodes < 1) return Fail("the benchmark needs at least one node");
  if (cfg.BatchSize < 1) return Fail("the benchmark needs a batch size of at least 1");
  if (cfg.Iterations < 1) return Fail("the benchmark needs at least one iteration");
  auto grp = BenchmarkGroup(cfg.GroupBits);
  if (!grp) return Fail(grp.error());

  Options opts;
  opts.NumNodes = cfg.NumNodes;
  opts.PhaseTimeout = cfg.PhaseTimeout;
  opts.NewRegistry = [] { return std::make_unique<globals::UserMap>(); };
  auto net = Network::New(*grp, opts);
  if (!net) return Fail(net.error());
  // This reference points into what `net` owns, so `net` has to stay alive for the rest of the
  // function.
  Network& n = **net;

  BenchmarkReport rep;
  rep.ExpsPerSlotPerNode = kPrecompExpsPerSlot;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The smaller
  // of the two numbers is taken because threads beyond the hardware's add no arithmetic capacity.
  rep.Cores = std::min<unsigned>(n.Generator().GetDefaultNumTh(), std::max(1u, std::thread::hardware_concurrency()));
  rep.ExpSeconds = MeasureExp256(*grp);
  rep.ExpParallelSeconds = MeasureExp256Parallel(*grp, rep.Cores);
  // With 8 cores, 2 ms alone and 4 ms under load, the speed-up is 8 * 2 / 4 = 4: the eight threads
  // together do the work of four unloaded ones.
  rep.ParallelSpeedup = rep.ExpParallelSeconds > 0 ? rep.Cores * rep.ExpSeconds / rep.ExpParallelSeconds : 0;
  rep.BytesPerSlotPerNode = ElementBytesPerSlot(grp->PrimeBytesLen());

  // One client per slot, so that clients[i] exists for every slot index of the batches built
  // below.
  auto clients = RegisterClients(n, cfg.BatchSize);
  std::vector<double> phaseTotals(phase::NUM_PHASES, 0);
  double precompTotal = 0, realtimeTotal = 0;
  for (std::uint32_t it = 0; it < cfg.Iterations; ++it) {
    const id::Round rid = it + 1;
    const std::uint64_t rssBefore = residentBytes();
    const auto start = Clock::now();
    if (auto st = n.Precompute(rid, cfg.BatchSize); !st) return Fail(st.error());
    precompTotal += seconds(Clock::now() - start);
    const std::uint64_t rssAfter = residentBytes();
    // Only the first round is used, since later ones can reuse memory the process kept from it and
    // would show too little growth. The comparison also keeps the unsigned subtraction from
    // wrapping when the resident set shrank or the second reading failed and gave 0.
    if (it == 0 && rssAfter > rssBefore) {
      // The cast makes the product 64-bit before it can overflow 32 bits. Growth of 30000000 bytes
      // with 1000 slots and 2 nodes gives 15000.
      rep.MeasuredBytesPerSlotPerNode = (rssAfter - rssBefore) / (static_cast<std::uint64_t>(cfg.BatchSize) * cfg.NumNodes);
    }

    // Messages are built before the clock starts: their cost is the
    // clients', not the nodes'.
    std::vector<::mixmessages::Slot> batch;
    batch.reserve(cfg.BatchSize);
    for (std::uint32_t i = 0; i < cfg.BatchSize; ++i) {
      std::vector<std::uint8_t> salt(32);
      if (auto r = csprng::NewSystemRNG()->Read(salt); !r) return Fail(r.error());
      cyclic::Int a = grp->NewInt(1), b = grp->NewInt(1);
      grp->Random(a);
      grp->Random(b);
      batch.push_back(BuildMessage(*grp, clients[i], salt, a, b));
    }
    const auto rtStart = Clock::now();
    auto done = n.Realtime(rid, batch);
    if (!done) return Fail(done.error());
    realtimeTotal += seconds(Clock::now() - rtStart);

    // Summed here by phase number and divided by the iteration count after the loop, so
    // phaseTotals must keep one entry per phase type.
    for (const PhaseTiming& pt : n.PhaseTimings(rid)) phaseTotals[phase::Number(pt.Type)] += seconds(pt.Span);
    // Setting this variable, to whatever value, prints each round's phase events to stderr. A
    // first pass over all nodes and phases finds the earliest timestamp, and a second prints every
    // event in milliseconds after it, so the lines of different nodes share one time axis.
    if (std::getenv("CORVANE_BENCH_TRACE") != nullptr) {
      measure::Time t0{};
      for (int node = 0; node < n.Len(); ++node) {
        for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
          auto p = (*n.GetRound(node, rid))->GetPhase(static_cast<phase::Type>(t));
          for (const auto& ev : (*p)->GetMeasure().GetEvents()) {
            if (t0 == measure::Time{} || ev.Timestamp < t0) t0 = ev.Timestamp;
          }
        }
      }
      for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
        for (int node = 0; node < n.Len(); ++node) {
          auto p = (*n.GetRound(node, rid))->GetPhase(static_cast<phase::Type>(t));
          std::string line = fmt::format("{} node {}:", phase::String(static_cast<phase::Type>(t)), node);
          for (const auto& ev : (*p)->GetMeasure().GetEvents()) {
            line += fmt::format(" [{} {:.1f}]", ev.Tag, std::chrono::duration<double, std::milli>(ev.Timestamp - t0).count());
          }
          std::fprintf(stderr, "%s\n", line.c_str());
        }
      }
    }
    if (auto r = n.GetRound(0, rid)) rep.ExpandedBatchSize = (*r)->GetBuffer()->GetExpandedBatchSize();
    // Release comes last because the timings, the trace and the expanded batch size above are all
    // read from the round.
    n.Release(rid);
  }
  const double iters = cfg.Iterations;
  rep.PrecompSeconds = precompTotal / iters;
  rep.RealtimeSeconds = realtimeTotal / iters;
  for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
    rep.PhaseSeconds.emplace_back(static_cast<phase::Type>(t), phaseTotals[t] / iters);
  }
  // The node count multiplies the work because all nodes share this machine's cores. If a slot
  // cost 10 exponentiations per node, 1000 slots on 3 nodes at 2 ms over 8 cores would give 10 *
  // 1000 * 3 * 0.002 / 8 = 7.5 s, and a measured 15 s a ratio of 2.
  rep.IdealPrecompSeconds = static_cast<double>(rep.ExpsPerSlotPerNode) * cfg.BatchSize * cfg.NumNodes *
                            rep.ExpSeconds / rep.Cores;
  rep.PrecompRatio = rep.IdealPrecompSeconds > 0 ? rep.PrecompSeconds / rep.IdealPrecompSeconds : 0;
  // The same formula with the loaded exponentiation time. At 4 ms instead of 2 ms the example
  // above gives 15 s and a ratio of 1, meaning the arithmetic alone accounts for the measured
  // time.
  const double parallelIdeal = static_cast<double>(rep.ExpsPerSlotPerNode) * cfg.BatchSize * cfg.NumNodes *
                               rep.ExpParallelSeconds / rep.Cores;
  rep.PrecompParallelRatio = parallelIdeal > 0 ? rep.PrecompSeconds / parallelIdeal : 0;
  return rep;
}

}  // namespace corvane::localnet
