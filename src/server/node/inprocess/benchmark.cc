#include "server/node/inprocess/benchmark.h"

#include <algorithm>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <sys/resource.h>

#include <fmt/format.h>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "primitives/log/log.h"
#include "server/globals/user.h"
#include "server/node/inprocess/clients.h"
#include "server/node/inprocess/network.h"

namespace corvane::inprocess {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process's resident set in bytes (0 when it cannot be read).
std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * 4096;
}

}  // namespace

Result<cyclic::Group> BenchmarkGroup(int bits) {
  if (bits == 2048) return cyclic::Modp2048();
  if (bits == 4096) return cyclic::Modp4096();
  return Fail(Errorf("group size must be 2048 or 4096 bits, not {}", bits));
}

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

double MeasureExpFixed256(const cyclic::Group& grp, int samples) {
  cyclic::Int base = grp.NewInt(1);
  grp.Random(base);
  const auto table = grp.NewFixedBase(base, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<cyclic::Int> exps;
  for (int i = 0; i < samples; ++i) {
    std::vector<std::uint8_t> e(32);
    if (auto n = csprng::NewSystemRNG()->Read(e); !n) log::Fatalf("Could not draw an exponent: {}", n.error().Text());
    e[0] |= 0x80;
    exps.push_back(grp.NewIntFromBytes(e));
  }
  cyclic::Int z = grp.NewInt(1);
  for (int i = 0; i < std::min(samples, 10); ++i) grp.ExpFixed(*table, exps[i], z);  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < samples; ++i) grp.ExpFixed(*table, exps[i], z);
  return seconds(Clock::now() - start) / samples;
}

double MeasureRootCoprime256(const cyclic::Group& grp, int samples) {
  cyclic::Int key = grp.NewInt(1);
  grp.FindSmallCoprimeInverse(key, 256);
  std::vector<cyclic::Int> bases;
  for (int i = 0; i < samples; ++i) {
    bases.push_back(grp.NewInt(1));
    grp.Random(bases.back());
  }
  cyclic::Int z = grp.NewInt(1);
  for (int i = 0; i < std::min(samples, 10); ++i) grp.RootCoprime(bases[i], key, z);  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < samples; ++i) grp.RootCoprime(bases[i], key, z);
  return seconds(Clock::now() - start) / samples;
}

namespace {

std::vector<cyclic::Int> exponents256(const cyclic::Group& grp, int n) {
  std::vector<cyclic::Int> exps;
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> e(32);
    if (auto r = csprng::NewSystemRNG()->Read(e); !r) log::Fatalf("Could not draw an exponent: {}", r.error().Text());
    e[0] |= 0x80;
    exps.push_back(grp.NewIntFromBytes(e));
  }
  return exps;
}

template <class T>
std::vector<const T*> pointers(const std::vector<T>& v) {
  std::vector<const T*> out;
  for (const auto& x : v) out.push_back(&x);
  return out;
}

template <class T>
std::vector<T*> pointers(std::vector<T>& v) {
  std::vector<T*> out;
  for (auto& x : v) out.push_back(&x);
  return out;
}

}  // namespace

double MeasureLanesFixed256(const cyclic::Group& grp, int calls) {
  cyclic::Int base = grp.NewInt(1);
  grp.Random(base);
  const auto table = grp.NewFixedBase(base, std::max(1u, std::thread::hardware_concurrency()));
  const std::vector<cyclic::Int> exps = exponents256(grp, mbmont::kLanes);
  std::vector<cyclic::Int> z;
  for (int i = 0; i < mbmont::kLanes; ++i) z.push_back(grp.NewInt(1));
  grp.ExpFixedEach(*table, pointers(exps), pointers(z));  // warm up (and the table's second layout)
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) grp.ExpFixedEach(*table, pointers(exps), pointers(z));
  return seconds(Clock::now() - start) / (calls * mbmont::kLanes);
}

double MeasureLanesRoot256(const cyclic::Group& grp, int calls) {
  cyclic::Int key = grp.NewInt(1);
  grp.FindSmallCoprimeInverse(key, 256);
  std::vector<cyclic::Int> bases, z;
  for (int i = 0; i < mbmont::kLanes; ++i) {
    bases.push_back(grp.NewInt(1));
    grp.Random(bases.back());
    z.push_back(grp.NewInt(1));
  }
  grp.RootCoprimeEach(pointers(bases), key, pointers(z));  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) grp.RootCoprimeEach(pointers(bases), key, pointers(z));
  return seconds(Clock::now() - start) / (calls * mbmont::kLanes);
}

double MeasureExp256Parallel(const cyclic::Group& grp, unsigned threads, int samplesPerThread) {
  std::vector<std::thread> workers;
  std::vector<double> perThread(threads, 0);
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { perThread[t] = MeasureExp256(grp, samplesPerThread); });
  }
  for (auto& w : workers) w.join();
  double sum = 0;
  for (double d : perThread) sum += d;
  return sum / threads;
}

std::vector<PhaseTiming> PhaseSpans(const std::vector<std::shared_ptr<round::Round>>& rounds) {
  std::vector<PhaseTiming> out;
  for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
    measure::Time start{}, end{};
    for (const auto& r : rounds) {
      if (!r) continue;
      auto p = r->GetPhase(static_cast<phase::Type>(t));
      if (!p) continue;
      for (const auto& ev : (*p)->GetMeasure().GetEvents()) {
        if (ev.Tag == "Receive First Slot" && (start == measure::Time{} || ev.Timestamp < start)) start = ev.Timestamp;
        if (ev.Tag == "Finish Last Slot" && ev.Timestamp > end) end = ev.Timestamp;
      }
    }
    PhaseTiming pt;
    pt.Type = static_cast<phase::Type>(t);
    if (start != measure::Time{} && end > start) pt.Span = end - start;
    out.push_back(pt);
  }
  return out;
}

std::uint64_t ElementBytesPerSlot(int primeBytes) {
  // Element buffers per slot: the round buffer's 14 (R, S, U, V, four
  // exponents, their four generator terms, two precomputation results) and
  // the working buffers of the streams: precomputation decrypt 4, permute
  // 4, reveal or strip 2, realtime decrypt 4, realtime permute or identify
  // 2. (The round key's fixed-base table is per round, not per slot.)
  const std::uint64_t elements = 14 + 4 + 4 + 2 + 4 + 2;
  // Each element: the GMP integer header (16 bytes) and its limbs, sized for
  // the prime plus one limb, with the allocator's 16-byte header.
  const std::uint64_t limbs = (static_cast<std::uint64_t>(primeBytes) + 7) / 8 + 1;
  const std::uint64_t perElement = 16 + 8 * limbs + 16;
  // Permuted reference lists: 4 in precomputation permute, 2 in realtime
  // permute or identify (the last node's kept keys are two of the four),
  // one element view (48 bytes) per entry; the permutation entry (4);
  // realtime sender, salt and code list (32 + 48 + 24).
  const std::uint64_t refs = 6 * 48 + 4 + 32 + 48 + 24;
  return elements * perElement + refs;
}

namespace {

// Process CPU time (every thread) in seconds.
double processCpuSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One exponentiation path: its network, clients and running sums.
struct path {
  cyclic::Group grp;
  mbmont::Arithmetic arithmetic = mbmont::Arithmetic::kScalar;
  std::unique_ptr<Network> net;
  std::vector<Client> clients;
  std::vector<double> phaseTotals = std::vector<double>(phase::NUM_PHASES, 0);
  double precomp = 0, realtime = 0, cpu = 0;
  double voluntarySwitches = 0, involuntarySwitches = 0;  // realtime, summed
  std::uint64_t measuredBytes = 0;
  std::uint32_t expanded = 0;
  std::vector<RoundSpan> spans;
};

// Each phase of round `rid` on each node: its first to its last event.
void collectSpans(Network& n, id::Round rid, std::vector<RoundSpan>& out) {
  for (int node = 0; node < n.Len(); ++node) {
    auto r = n.GetRound(node, rid);
    if (!r) continue;
    for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
      auto p = (*r)->GetPhase(static_cast<phase::Type>(t));
      if (!p) continue;
      RoundSpan s{node, rid, static_cast<phase::Type>(t), {}, {}};
      for (const auto& ev : (*p)->GetMeasure().GetEvents()) {
        if (s.Start == measure::Time{} || ev.Timestamp < s.Start) s.Start = ev.Timestamp;
        if (ev.Timestamp > s.End) s.End = ev.Timestamp;
      }
      if (s.Start != measure::Time{}) out.push_back(s);
    }
  }
}

void printTrace(Network& n, id::Round rid) {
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
        line += fmt::format(" [{} {:.1f}]", ev.Tag,
                            std::chrono::duration<double, std::milli>(ev.Timestamp - t0).count());
      }
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
}

// One message from each of the path's clients, a slot of the batch each.
Result<std::vector<::mixmessages::Slot>> clientBatch(const path& pa, const cyclic::Group& grp,
                                                     const BenchmarkConfig& cfg) {
  std::vector<::mixmessages::Slot> batch;
  batch.reserve(cfg.BatchSize);
  for (std::uint32_t i = 0; i < cfg.BatchSize; ++i) {
    std::vector<std::uint8_t> salt(32);
    if (auto r = csprng::NewSystemRNG()->Read(salt); !r) return Fail(r.error());
    cyclic::Int a = grp.NewInt(1), b = grp.NewInt(1);
    grp.Random(a);
    grp.Random(b);
    batch.push_back(BuildMessage(grp, pa.clients[i], salt, a, b));
  }
  return batch;
}

// One round's precomputation and realtime on the path's network.
Status runRound(path& pa, const cyclic::Group& grp, const BenchmarkConfig& cfg, id::Round rid, bool first) {
  Network& n = *pa.net;
  const std::uint64_t rssBefore = residentBytes();
  const double cpuBefore = processCpuSeconds();
  const auto start = Clock::now();
  if (auto st = n.Precompute(rid, cfg.BatchSize); !st) return Fail(st.error());
  pa.precomp += seconds(Clock::now() - start);
  pa.cpu += processCpuSeconds() - cpuBefore;
  const std::uint64_t rssAfter = residentBytes();
  if (first && rssAfter > rssBefore) {
    pa.measuredBytes = (rssAfter - rssBefore) / (static_cast<std::uint64_t>(cfg.BatchSize) * cfg.NumNodes);
  }

  // Messages are built before the clock starts: their cost is the
  // clients', not the nodes'.
  auto batch = clientBatch(pa, grp, cfg);
  if (!batch) return Fail(batch.error());
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto rtStart = Clock::now();
  auto done = n.Realtime(rid, *batch);
  if (!done) return Fail(done.error());
  pa.realtime += seconds(Clock::now() - rtStart);
  ::getrusage(RUSAGE_SELF, &after);
  pa.voluntarySwitches += static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
  pa.involuntarySwitches += static_cast<double>(after.ru_nivcsw - before.ru_nivcsw);

  for (const PhaseTiming& pt : n.PhaseTimings(rid)) pa.phaseTotals[phase::Number(pt.Type)] += seconds(pt.Span);
  if (std::getenv("CORVANE_BENCH_TRACE") != nullptr) printTrace(n, rid);
  collectSpans(n, rid, pa.spans);
  if (auto r = n.GetRound(0, rid)) pa.expanded = (*r)->GetBuffer()->GetExpandedBatchSize();
  n.Release(rid);
  return Ok();
}

PathReport summary(const path& pa, const BenchmarkConfig& cfg, double slotExpSeconds, unsigned cores) {
  const double iters = cfg.Iterations;
  PathReport r;
  r.PrecompSeconds = pa.precomp / iters;
  r.RealtimeSeconds = pa.realtime / iters;
  r.RealtimeVoluntarySwitches = pa.voluntarySwitches / iters;
  r.RealtimeInvoluntarySwitches = pa.involuntarySwitches / iters;
  for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
    r.PhaseSeconds.emplace_back(static_cast<phase::Type>(t), pa.phaseTotals[t] / iters);
  }
  const double slots = static_cast<double>(cfg.BatchSize) * cfg.NumNodes;
  r.CpuSecondsPerSlotPerNode = pa.cpu / iters / slots;
  r.SlotExpSeconds = slotExpSeconds;
  r.IdealPrecompSeconds = slots * slotExpSeconds / cores;
  r.PrecompRatio = r.IdealPrecompSeconds > 0 ? r.PrecompSeconds / r.IdealPrecompSeconds : 0;
  r.MeasuredBytesPerSlotPerNode = pa.measuredBytes;
  return r;
}

// The configuration's counts, each at least 1.
Status checkConfig(const BenchmarkConfig& cfg) {
  if (cfg.NumNodes < 1) return Fail("the benchmark needs at least one node");
  if (cfg.BatchSize < 1) return Fail("the benchmark needs a batch size of at least 1");
  if (cfg.Iterations < 1) return Fail("the benchmark needs at least one iteration");
  return Ok();
}

// The new path; with ComparePlain the plain one, on a handle of the same
// group whose exponentiations all use mpz_powm; with ComparePortable the
// new path on the portable arithmetic. Each on a network of its own, with
// BatchSize clients registered.
Result<std::vector<path>> newPaths(const cyclic::Group& grp, const BenchmarkConfig& cfg) {
  Options opts;
  opts.NumNodes = cfg.NumNodes;
  opts.PhaseTimeout = cfg.PhaseTimeout;
  opts.NewRegistry = [] { return std::make_unique<globals::UserMap>(); };
  std::vector<path> paths;
  auto add = [&](const cyclic::Group& g, mbmont::Arithmetic a) {
    paths.emplace_back();
    paths.back().grp = g;
    paths.back().arithmetic = a;
  };
  add(grp, cfg.Arithmetic);
  if (cfg.ComparePlain) add(grp.PlainExponentiation(), mbmont::Arithmetic::kScalar);
  if (cfg.ComparePortable) add(grp, mbmont::Arithmetic::kScalar);
  for (auto& pa : paths) {
    auto net = Network::New(pa.grp, opts);
    if (!net) return Fail(net.error());
    pa.net = std::move(*net);
    pa.clients = RegisterClients(*pa.net, cfg.BatchSize);
  }
  return paths;
}

// One exponentiation of each kind, alone and on rep.Cores threads; then
// selects the configured arithmetic and, where it has eight lanes, times
// its fixed-base exponentiation and root.
void measureExponentiations(BenchmarkReport& rep, const cyclic::Group& grp, const BenchmarkConfig& cfg) {
  rep.ExpSeconds = MeasureExp256(grp);
  rep.FixedExpSeconds = MeasureExpFixed256(grp);
  rep.RootSeconds = MeasureRootCoprime256(grp);
  rep.ExpParallelSeconds = MeasureExp256Parallel(grp, rep.Cores);
  rep.ParallelSpeedup = rep.ExpParallelSeconds > 0 ? rep.Cores * rep.ExpSeconds / rep.ExpParallelSeconds : 0;
  mbmont::Select(cfg.Arithmetic);
  rep.Arithmetic = mbmont::SelectedArithmetic();
  if (grp.LaneArithmetic()) {
    // The emulation is slow: fewer calls.
    const int calls = rep.Arithmetic == mbmont::Arithmetic::kIfma ? 50 : 2;
    rep.LaneFixedExpSeconds = MeasureLanesFixed256(grp, calls);
    rep.LaneRootSeconds = MeasureLanesRoot256(grp, calls);
  }
}

// The bytes of a fixed-base table of a random base.
std::uint64_t fixedBaseTableBytes(const cyclic::Group& grp) {
  cyclic::Int base = grp.NewInt(1);
  grp.Random(base);
  const auto table = grp.NewFixedBase(base);
  if (grp.LaneArithmetic()) {
    // Counted with the second layout the eight-lane arithmetic adds.
    cyclic::Int y = grp.NewInt(1), z = grp.NewInt(1);
    const cyclic::Int* ys[] = {&y};
    cyclic::Int* zs[] = {&z};
    grp.ExpFixedEach(*table, ys, zs);
  }
  return table->Bytes();
}

// Every iteration's round on every path, each on its path's arithmetic.
Status runRounds(std::vector<path>& paths, const BenchmarkConfig& cfg) {
  for (std::uint32_t it = 0; it < cfg.Iterations; ++it) {
    const id::Round rid = it + 1;
    // Alternate which path goes first, so that a drift of the machine's
    // load falls on both alike.
    for (std::size_t k = 0; k < paths.size(); ++k) {
      const std::size_t i = (k + it) % paths.size();
      mbmont::Select(paths[i].arithmetic);
      if (auto st = runRound(paths[i], paths[i].grp, cfg, rid, it == 0); !st) return Fail(st.error());
    }
  }
  return Ok();
}

// The paths' figures into rep, each against its own per-slot cost of
// exponentiation.
void summarize(BenchmarkReport& rep, std::vector<path>& paths, const BenchmarkConfig& cfg) {
  const std::size_t plainPath = cfg.ComparePlain ? 1 : 0;
  const std::size_t portablePath = cfg.ComparePortable ? paths.size() - 1 : 0;
  // The new path: 4 fixed-base exponentiations of g and 4 of the round key
  // (decrypt and permute), 2 roots (reveal). The plain path: 10 mpz_powm.
  // On the eight-lane arithmetic the same counts at its own cost.
  const double portableSlot = 8 * rep.FixedExpSeconds + 2 * rep.RootSeconds;
  const double newSlot = rep.LaneFixedExpSeconds > 0 ? 8 * rep.LaneFixedExpSeconds + 2 * rep.LaneRootSeconds
                                                     : portableSlot;
  const double plainSlot = static_cast<double>(rep.ExpsPerSlotPerNode) * rep.ExpSeconds;
  rep.NewPath = summary(paths[0], cfg, newSlot, rep.Cores);
  rep.ExpandedBatchSize = paths[0].expanded;
  if (cfg.ComparePlain) rep.Plain = summary(paths[plainPath], cfg, plainSlot, rep.Cores);
  if (cfg.ComparePortable) rep.Portable = summary(paths[portablePath], cfg, portableSlot, rep.Cores);
  rep.Spans = std::move(paths[0].spans);
  const double parallelIdeal = static_cast<double>(rep.ExpsPerSlotPerNode) * cfg.BatchSize * cfg.NumNodes *
                               rep.ExpParallelSeconds / rep.Cores;
  rep.PrecompParallelRatio = parallelIdeal > 0 ? rep.NewPath.PrecompSeconds / parallelIdeal : 0;
}

}  // namespace

Result<BenchmarkReport> RunBenchmark(const BenchmarkConfig& cfg) {
  if (auto st = checkConfig(cfg); !st) return Fail(st.error());
  auto grp = BenchmarkGroup(cfg.GroupBits);
  if (!grp) return Fail(grp.error());
  auto paths = newPaths(*grp, cfg);
  if (!paths) return Fail(paths.error());
  // The process's selection, restored at the end.
  struct restore {
    mbmont::Arithmetic before = mbmont::SelectedArithmetic();
    ~restore() { mbmont::Select(before); }
  } restoreSelection;

  BenchmarkReport rep;
  rep.ExpsPerSlotPerNode = kPrecompExpsPerSlot;
  rep.Cores = std::min<unsigned>((*paths)[0].net->Generator().GetDefaultNumTh(),
                                 std::max(1u, std::thread::hardware_concurrency()));
  measureExponentiations(rep, *grp, cfg);
  rep.BytesPerSlotPerNode = ElementBytesPerSlot(grp->PrimeBytesLen());
  rep.TableBytes = fixedBaseTableBytes(*grp);
  if (auto st = runRounds(*paths, cfg); !st) return Fail(st.error());
  summarize(rep, *paths, cfg);
  return rep;
}

}  // namespace corvane::inprocess
