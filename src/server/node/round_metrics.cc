/*
 * Counts and times a node's rounds by watching its activity changes. ObserveRounds wraps every
 * handler of the state table, and each wrapper reports the activity being entered to `entered`
 * before running the original handler. A Progress object shared by the wrappers of one table
 * remembers whether a round is open and when its phases began. The figures themselves are one set
 * for the whole process, so several nodes in it add to the same counters.
 */
#include "server/node/round_metrics.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "primitives/metrics/metrics.h"

namespace corvane::node {
namespace {

using current::Activity;
using Clock = std::chrono::steady_clock;

// References to metrics held by the default registry, looked up once. `rounds` has to be declared
// before `completed` and `failed`, because members are initialized in declaration order and those
// two are taken from it.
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
};

// One node's progress through its round (one per handler table, so that
// several nodes in one process each keep their own).
struct Progress {
  // Guards the fields below, which all wrappers of one table share.
  std::mutex mu;
  // True from PRECOMPUTING until the round is counted, so that each round is counted once, as
  // completed or as failed.
  bool inRound = false;
  std::optional<Clock::time_point> precompStart;
  std::optional<Clock::time_point> realtimeStart;
};

RoundFigures& figures() {
  static RoundFigures* f = new RoundFigures();  // never destroyed: counted from any thread until exit
  return *f;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void entered(Progress& p, Activity to, std::uint32_t batchSize) {
  RoundFigures& f = figures();
  std::lock_guard lock(p.mu);
  switch (to) {
    case Activity::PRECOMPUTING:
      p.inRound = true;
      p.precompStart = Clock::now();
      p.realtimeStart.reset();
      break;
    case Activity::STANDBY:
      // Without a PRECOMPUTING before it there is no start time, and entering STANDBY records
      // nothing.
      if (p.precompStart) f.precomp.Observe(secondsSince(*p.precompStart));
      p.precompStart.reset();
      break;
    case Activity::REALTIME:
      p.realtimeStart = Clock::now();
      break;
    case Activity::COMPLETED:
      if (p.realtimeStart) f.realtime.Observe(secondsSince(*p.realtimeStart));
      p.realtimeStart.reset();
      if (p.inRound) {
        f.completed.Inc();
        f.slots.Inc(batchSize);
      }
      p.inRound = false;
      break;
    // Either state fails a round that is still open. WAITING after COMPLETED counts nothing, as
    // the flag is already cleared, and ERROR followed by WAITING counts one failure, not two.
    case Activity::WAITING:
    case Activity::ERROR:
      if (p.inRound) f.failed.Inc();
      p.inRound = false;
      p.precompStart.reset();
      p.realtimeStart.reset();
      break;
    default:
      break;
  }
}

}  // namespace

void NoteRoundCreated(std::uint64_t roundID) { figures().lastRound.Set(static_cast<double>(roundID)); }

state::Changes ObserveRounds(state::Changes changes, std::function<std::uint32_t()> batchSize) {
  (void)figures();  // the families exist (at zero) from start-up on
  auto progress = std::make_shared<Progress>();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto to = static_cast<Activity>(i);
    // The init capture moves the original handler out before the assignment overwrites its slot.
    // The array index is the activity being entered, so the table must be ordered by Activity
    // value.
    changes[i] = [to, progress, batchSize, handler = std::move(changes[i])](Activity from) -> Status {
      // The batch size is asked for on COMPLETED alone, and before `entered` takes its lock.
      // Recording comes ahead of the handler, so its running time is not part of the duration just
      // closed and its failure does not undo the count.
      entered(*progress, to, to == Activity::COMPLETED && batchSize ? batchSize() : 0);
      // An empty slot becomes a wrapper that returns Ok, so after wrapping no entry of the table
      // is empty.
      return handler ? handler(from) : Ok();
    };
  }
  return changes;
}

}  // namespace corvane::node
