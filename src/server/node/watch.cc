#include "server/node/watch.h"

#include <fmt/format.h>

#include "primitives/log/log.h"
#include "primitives/utils/duration.h"

namespace corvane::node {

using current::Activity;

void StartRoundWatch(internal::Instance& instance) {
  instance.GetTasks().Go([&instance] {
    auto& tasks = instance.GetTasks();
    const auto& timing = instance.GetTiming();
    struct Seen {
      Activity activity = Activity::NOT_STARTED;
      id::Round round = 0;
      std::uint32_t counter = 0;
      std::chrono::steady_clock::time_point since;
    };
    std::optional<Seen> seen;
    while (tasks.SleepFor(timing.RoundWatchPeriod)) {
      const Activity a = instance.GetStateMachine().Get();
      if (a != Activity::PRECOMPUTING && a != Activity::REALTIME) {
        seen.reset();
        continue;
      }
      const id::Round roundID = instance.GetCurrentRound();
      auto r = instance.GetRoundManager().GetRound(roundID);
      if (!r) {
        seen.reset();
        continue;
      }
      const std::uint32_t counter = (*r)->GetStateCounter();
      const auto now = std::chrono::steady_clock::now();
      if (!seen || seen->activity != a || seen->round != roundID || seen->counter != counter) {
        seen = Seen{a, roundID, counter, now};
        continue;
      }
      const auto limit = timing.RoundInputWait + timing.RoundInputWaitPerNode * (*r)->GetTopology()->Len();
      if (now - seen->since < limit) continue;

      auto p = (*r)->GetCurrentPhase();
      const phase::Type type = p->GetType();
      const std::string awaited = internal::AwaitedPeer(*(*r)->GetTopology(), instance.GetID(), type,
                                                        p->GetState(), instance.GetGatewayIdText());
      const std::string text = fmt::format(
          "[{}]: RID {} Phase \"{}\" ({}) has waited {} for {}", instance.String(), roundID, phase::String(type),
          phase::String(p->GetState()),
          utils::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seen->since)),
          awaited.empty() ? std::string("its input") : awaited);
      log::Errorf("{}", text);
      instance.RoundFailed(roundID, text);
      if (tasks.Stopping()) return;
      log::Stop(log::Level::Error, "A round has failed killing node");
    }
  });
}

}  // namespace corvane::node
