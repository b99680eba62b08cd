#include "server/node/round_metrics.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "primitives/metrics/metrics.h"

namespace corvane::node {
namespace {

using current::Activity;
using Clock = std::chrono::steady_clock;

struct RoundFigures {
  metrics::Family<metrics::Counter>& rounds = metrics::Default().Counters(
      "corvane_rounds_total", "Rounds this node took part in, by outcome", {"outcome"});
  metrics::Counter& completed = rounds.With({"completed"});
  metrics::Counter& failed = rounds.With({"failed"});
  metrics::Histogram& precomp = metrics::Default()
                                    .Histograms("corvane_precomputation_duration_seconds",
                                                "Precomputation of a round on this node, PRECOMPUTING to STANDBY")
                                    .With();
  metrics::Histogram& realtime = metrics::Default()
                                     .Histograms("corvane_realtime_duration_seconds",
                                                 "Realtime of a round on this node, REALTIME to COMPLETED")
                                     .With();
  metrics::Counter& slots =
      metrics::Default().Counters("corvane_realtime_slots_total", "Slots of the realtime batches this node completed").With();
  metrics::Gauge& lastRound =
      metrics::Default().Gauges("corvane_last_round_id", "The identifier of the last round made on this node").With();

  std::mutex mu;
  bool inRound = false;
  std::optional<Clock::time_point> precompStart;
  std::optional<Clock::time_point> realtimeStart;
  std::uint32_t batchSize = 0;
};

RoundFigures& figures() {
  static RoundFigures* f = new RoundFigures();  // never destroyed: counted from any thread until exit
  return *f;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void entered(Activity to) {
  RoundFigures& f = figures();
  std::lock_guard lock(f.mu);
  switch (to) {
    case Activity::PRECOMPUTING:
      f.inRound = true;
      f.precompStart = Clock::now();
      f.realtimeStart.reset();
      f.batchSize = 0;
      break;
    case Activity::STANDBY:
      if (f.precompStart) f.precomp.Observe(secondsSince(*f.precompStart));
      f.precompStart.reset();
      break;
    case Activity::REALTIME:
      f.realtimeStart = Clock::now();
      break;
    case Activity::COMPLETED:
      if (f.realtimeStart) f.realtime.Observe(secondsSince(*f.realtimeStart));
      f.realtimeStart.reset();
      if (f.inRound) {
        f.completed.Inc();
        f.slots.Inc(f.batchSize);
      }
      f.inRound = false;
      break;
    case Activity::WAITING:
    case Activity::ERROR:
      if (f.inRound) f.failed.Inc();
      f.inRound = false;
      f.precompStart.reset();
      f.realtimeStart.reset();
      break;
    default:
      break;
  }
}

}  // namespace

void NoteRoundCreated(std::uint64_t roundID, std::uint32_t batchSize) {
  RoundFigures& f = figures();
  f.lastRound.Set(static_cast<double>(roundID));
  std::lock_guard lock(f.mu);
  f.batchSize = batchSize;
}

state::Changes ObserveRounds(state::Changes changes) {
  (void)figures();  // the families exist (at zero) from start-up on
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto to = static_cast<Activity>(i);
    changes[i] = [to, handler = std::move(changes[i])](Activity from) -> Status {
      entered(to);
      return handler ? handler(from) : Ok();
    };
  }
  return changes;
}

}  // namespace corvane::node
