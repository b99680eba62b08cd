// The node's time limits in one record, so that tests can shorten them.
// The defaults are the node's own values; a running node never changes
// them. The comms' own limits (token lifetime, call deadline, the graceful
// stop of the server) sit in `Comms`.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "comms/connect/timing.h"

namespace corvane::internal {

struct Timing {
  using Clock = std::chrono::system_clock;

  // The NOT_STARTED handler's pause after restarting the comms, before the
  // permissioning poll starts.
  std::chrono::nanoseconds NotStartedPause{std::chrono::seconds(10)};
  // The permissioning poll period; the NOT_STARTED handler also pauses this
  // long between its attempts to get the first network definition.
  std::chrono::nanoseconds PollPeriod{std::chrono::milliseconds(50)};
  // How long the polling thread waits for NOT_STARTED before it moves to
  // WAITING.
  std::chrono::nanoseconds PollStartWait{std::chrono::seconds(1)};
  // How long a round update waits for the activity it needs (WAITING for
  // PRECOMPUTING, STANDBY for REALTIME).
  std::chrono::nanoseconds StateWait{std::chrono::milliseconds(250)};
  // A unary phase batch: the wait for WAITING (its outcome ignored), then
  // for PRECOMPUTING or REALTIME; a stream waits for its round's activity.
  std::chrono::nanoseconds PhaseWaitingWait{std::chrono::seconds(5)};
  std::chrono::nanoseconds PhaseActivityWait{std::chrono::seconds(3)};
  // The round key and precomputed values wait for PRECOMPUTING.
  std::chrono::nanoseconds BroadcastWait{std::chrono::milliseconds(250)};
  // How often AskOnline looks at the online flag.
  std::chrono::nanoseconds AskOnlineCheck{std::chrono::milliseconds(250)};
  // How long a round may go without any change of its phases' states
  // while the node is PRECOMPUTING or in REALTIME: RoundInputWait plus
  // RoundInputWaitPerNode for every node of the round (a phase waits for
  // the nodes before it, each allowed the 5 s phase limit). A round that
  // stays still that long waits for a peer that is gone, stopped or cut
  // off: it has failed (node::StartRoundWatch). 3 nodes: 25 s.
  std::chrono::nanoseconds RoundInputWait{std::chrono::seconds(10)};
  std::chrono::nanoseconds RoundInputWaitPerNode{std::chrono::seconds(5)};
  // How often the round watch looks.
  std::chrono::nanoseconds RoundWatchPeriod{std::chrono::milliseconds(100)};
  // How long a failed round's error may take to reach the permissioning
  // server (on the next poll) before the node stops without it.
  std::chrono::nanoseconds RoundErrorReportWait{std::chrono::seconds(2)};
  // How long a finished round's buffers are kept.
  std::chrono::nanoseconds BufferRelease{std::chrono::seconds(60)};
  // How long a measurement request waits for the round's metrics.
  std::chrono::nanoseconds GetMeasureWait{std::chrono::milliseconds(500)};
  // The registration nonce's time to live, in seconds.
  std::uint32_t NonceTTLSeconds = 180;
  // When set, replaces the definition's gateway connection timeout (the
  // wait for the gateway's first poll).
  std::optional<std::chrono::nanoseconds> GatewayConnTimeout;
  // While the NOT_STARTED handler waits for the gateway's first poll, a
  // line says so this often.
  std::chrono::nanoseconds GatewayWaitReport{std::chrono::seconds(30)};
  // The clock realtime start times (Timestamps[3]) are judged by, and
  // registration nonces issued and checked by.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };
  // The comms' limits.
  connect::Timing Comms;
};

// `now + d` without overflow: a sum past what the clock holds is the
// clock's maximum.
template <typename TimePoint, typename Rep, typename Period>
TimePoint SaturatingAdd(TimePoint now, std::chrono::duration<Rep, Period> d) {
  using Dur = typename TimePoint::duration;
  if (d <= std::chrono::duration<Rep, Period>::zero()) return now;
  auto room = TimePoint::max() - now;
  if (std::chrono::duration_cast<std::chrono::duration<long double, typename Dur::period>>(d).count() >=
      static_cast<long double>(room.count())) {
    return TimePoint::max();
  }
  return now + std::chrono::duration_cast<Dur>(d);
}

}  // namespace corvane::internal
