// The cost of one scrape of a node's /metrics: rendering a registry of the
// node's size (its gRPC methods by status code, seven phase histograms,
// the round and registration counters), reading the process figures from
// /proc, and the whole GET over loopback HTTP through the listener.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>

#include "primitives/metrics/metrics.h"
#include "server/internal/measure/monitor.h"
#include "server/observe/listener.h"

namespace corvane {
namespace {

// A registry shaped like a node's after some rounds.
metrics::Registry& nodeLike() {
  // The lambda runs on the first call only, and the registry is never deleted, so every benchmark
  // here works on one shared object and sees what the earlier ones left in it.
  static metrics::Registry* r = [] {
    auto* reg = new metrics::Registry();
    auto& calls = reg->Counters("corvane_grpc_calls_total", "calls", {"method", "code"});
    const char* methods[] = {"AskOnline",  "CreateNewRound", "PostNewBatch",     "FinishRealtime", "GetMeasure",
                             "PostPhase",  "StreamPostPhase", "PostRoundPublicKey", "RequestNonce",   "ConfirmRegistration",
                             "PostPrecompResult", "Poll",    "SendRoundTripPing", "RequestToken", "AuthenticateToken"};
    for (const char* m : methods) {
      // 15 methods times 2 codes gives 30 label pairs in this family, each at 1000.
      for (const char* c : {"OK", "UNKNOWN"}) calls.With({std::string("mixmessages.Node/") + m, c}).Inc(1000);
    }
    auto& phases = reg->Histograms("corvane_phase_duration_seconds", "phases", {"phase"});
    for (const char* p : {"PrecompGeneration", "PrecompShare", "PrecompDecrypt", "PrecompPermute", "PrecompReveal",
                          "RealDecrypt", "RealPermute"}) {
      // Observes 0 to 0.099 s in steps of 1 ms, so each phase holds 100 different values rather
      // than one repeated.
      for (int i = 0; i < 100; ++i) phases.With({p}).Observe(0.001 * i);
    }
    reg->Histograms("corvane_precomputation_duration_seconds", "p").With().Observe(1.5);
    reg->Histograms("corvane_realtime_duration_seconds", "r").With().Observe(0.2);
    reg->Counters("corvane_rounds_total", "r", {"outcome"}).With({"completed"}).Inc(100);
    reg->Counters("corvane_client_registrations_total", "c", {"step"}).With({"nonce"}).Inc(10);
    reg->Counters("corvane_client_registration_refusals_total", "c", {"step", "reason"}).With({"nonce", "bad_dh_key"});
    // Static, so that the returned handle outlives this lambda. The callback captures nothing and
    // reads the thread count each time it is called.
    static auto process = reg->AddCollector("corvane_process_threads", "t", metrics::Type::Gauge, [](metrics::Emitter& e) {
      e.Sample(static_cast<double>(measure::ReadProcessUsage().Threads));
    });
    return reg;
  }();
  return *r;
}

void BM_RenderNodeRegistry(benchmark::State& state) {
  auto& r = nodeLike();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = r.Render();
    // Overwritten on each pass, so the counter reports the size of the last rendering, not a sum.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderNodeRegistry);

void BM_ReadProcessUsage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(measure::ReadProcessUsage());
}
BENCHMARK(BM_ReadProcessUsage);

void BM_CountOneCall(benchmark::State& state) {
  // The family is looked up once, outside the loop, so the timing covers finding the label pair
  // and adding one. The pair already exists from nodeLike(), but its count stays raised for later
  // renderings.
  auto& c = nodeLike().Counters("corvane_grpc_calls_total", "calls", {"method", "code"});
  for (auto _ : state) c.With({"mixmessages.Node/PostPhase", "OK"}).Inc();
}
BENCHMARK(BM_CountOneCall);

void BM_ScrapeOverLoopback(benchmark::State& state) {
  observe::Settings s;
  // Port 0 lets the system pick a free port; the client below asks the listener which one it got.
  s.Address = *observe::ParseListenAddress("127.0.0.1:0");
  s.Registry = &nodeLike();
  auto l = observe::Listener::Start(std::move(s));
  if (!l) {
    state.SkipWithError(l.error().Text().c_str());
    return;
  }
  // Declared after the listener, so the client is destroyed first.
  httplib::Client c("127.0.0.1", (*l)->Port());
  // Argument 0 opens a connection for each GET, 1 reuses one across iterations.
  c.set_keep_alive(state.range(0) != 0);
  for (auto _ : state) {
    auto r = c.Get("/metrics");
    // A failed request carries no response, so r is tested before its status is read.
    if (!r || r->status != 200) {
      state.SkipWithError("scrape failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
}
BENCHMARK(BM_ScrapeOverLoopback)->Arg(0)->Arg(1)->ArgName("keepalive");

}  // namespace
}  // namespace corvane
