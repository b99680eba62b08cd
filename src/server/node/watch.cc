#include "server/node/watch.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "primitives/log/log.h"
#include "primitives/utils/duration.h"
#include "server/internal/round/round.h"

namespace corvane::node {

using current::Activity;

namespace {

// What the watch saw of the node's current round at one look.
struct seenRound {
  Activity activity = Activity::NOT_STARTED;
  id::Round round = 0;
  std::uint32_t counter = 0;
  std::chrono::steady_clock::time_point since;

  bool Same(const seenRound& o) const { return activity == o.activity && round == o.round && counter == o.counter; }
};

// The round the node works on, while it is PRECOMPUTING or in REALTIME
// and the round is held; nothing otherwise.
std::optional<seenRound> look(internal::Instance& instance, std::shared_ptr<round::Round>& r) {
  const Activity a = instance.GetStateMachine().Get();
  if (a != Activity::PRECOMPUTING && a != Activity::REALTIME) return std::nullopt;
  const id::Round roundID = instance.GetProgress().CurrentRound.load();
  auto held = instance.GetRoundManager().GetRound(roundID);
  if (!held) return std::nullopt;
  r = *held;
  return seenRound{a, roundID, r->GetStateCounter(), std::chrono::steady_clock::now()};
}

// Names the phase that waited and the peer it waited for, logs it and
// reports it as the round's error.
void failStalledRound(internal::Instance& instance, round::Round& r, id::Round roundID,
                      std::chrono::steady_clock::duration waited) {
  auto p = r.GetCurrentPhase();
  const phase::Type type = p->GetType();
  const std::string awaited =
      internal::AwaitedPeer(*r.GetTopology(), instance.GetID(), type, p->GetState(), instance.GetGatewayIdText());
  const std::string text = fmt::format(
      "[{}]: RID {} Phase \"{}\" ({}) has waited {} for {}", instance.String(), roundID, phase::String(type),
      phase::String(p->GetState()),
      utils::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(waited)),
      awaited.empty() ? std::string("its input") : awaited);
  log::Errorf("{}", text);
  instance.RoundFailed(roundID, text);
}

}  // namespace

void StartRoundWatch(internal::Instance& instance) {
  instance.GetTasks().Go([&instance] {
    auto& tasks = instance.GetTasks();
    const auto& timing = instance.GetTiming();
    std::optional<seenRound> seen;
    while (tasks.SleepFor(timing.RoundWatchPeriod)) {
      std::shared_ptr<round::Round> r;
      const auto now = look(instance, r);
      if (!now || !seen || !seen->Same(*now)) {
        seen = now;
        continue;
      }
      const auto limit = timing.RoundInputWait + timing.RoundInputWaitPerNode * r->GetTopology()->Len();
      if (now->since - seen->since < limit) continue;
      failStalledRound(instance, *r, now->round, now->since - seen->since);
      if (tasks.Stopping()) return;
      log::Stop(log::Level::Error, "A round has failed killing node");
    }
  });
}

}  // namespace corvane::node
