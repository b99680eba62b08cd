/*
 * Registers the node with the permissioning server and then keeps polling it on a task thread.
 * Each poll reports one activity, the hashes of the network definitions held and a pending round
 * error; the answer brings new definitions and round updates, which are applied in that order.
 * Round updates drive the state machine: they queue the round's info and then move the node to
 * PRECOMPUTING, or start a thread that moves it to REALTIME at the scheduled time. An error from a
 * poll travels up as a Status and ends in a fatal log, unless the node is already stopping.
 */
#include "server/permissioning/permissioning.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

#include "comms/connect/circuit.h"
#include "comms/mixmessages/signable.h"
#include "crypto/csprng/csprng.h"
#include "crypto/signature/signature.h"
#include "primitives/log/log.h"
#include "primitives/states/round.h"
#include "primitives/utils/duration.h"
#include "primitives/utils/times.h"

namespace corvane::permissioning {

using current::Activity;

// Splits at the last colon and checks only the port. The host is passed on as it stands:
// "[::1]:443" gives "[::1]" with its brackets, and an empty host is accepted.
Result<std::pair<std::string, std::uint32_t>> SplitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("Address {:?} has no port", address));
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole port text must be consumed, so "443a" is refused although its digits parse.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return Fail(Errorf("Address {:?} has no valid port: {:?}", address, portText));
  }
  return std::pair{host, port};
}

// Both addresses are split before the message is filled, so a bad one fails with an error naming
// which of the two it was.
Result<mixmessages::NodeRegistration> BuildNodeRegistration(const internal::Definition& def) {
  auto gw = SplitAddress(def.Gateway.Address);
  if (!gw) return Fail(Wrap(gw.error(), "Invalid gateway address"));
  auto self = SplitAddress(def.PublicAddress);
  if (!self) return Fail(Wrap(self.error(), "Invalid node address"));
  mixmessages::NodeRegistration reg;
  auto idBytes = def.ID.Bytes();
  reg.set_id(std::string(idBytes.begin(), idBytes.end()));
  reg.set_servertlscert(std::string(def.TlsCert.begin(), def.TlsCert.end()));
  reg.set_serveraddress(self->first);
  reg.set_serverport(self->second);
  reg.set_gatewaytlscert(std::string(def.Gateway.TlsCert.begin(), def.Gateway.TlsCert.end()));
  reg.set_gatewayaddress(gw->first);
  reg.set_gatewayport(gw->second);
  reg.set_registrationcode(def.Permissioning.RegistrationCode);
  return reg;
}

Status RegisterNode(const internal::Definition& def, nodecomms::Comms& comms, const nodecomms::HostPtr& host) {
  auto reg = BuildNodeRegistration(def);
  if (!reg) return Fail(reg.error());
  if (auto st = comms.SendNodeRegistration(host, *reg); !st) {
    return Fail(Errorf("Unable to send Node registration: {}", st.error().Full()));
  }
  return Ok();
}

// Finds the node's own entry by ID and returns its certificate with its gateway's. Nodes and
// gateways are parallel lists: the gateway of node i is entry i, so a gateway list too short for
// that position is an error of its own.
Result<SelfCerts> FindSelfInNdf(const internal::Definition& def, const ndf::NetworkDefinition& full) {
  log::Info("Installing FullNDF now...");
  auto want = def.ID.Bytes();
  if (full.Nodes) {
    for (std::size_t i = 0; i < full.Nodes->size(); ++i) {
      const auto& n = (*full.Nodes)[i];
      // Entries without an ID are passed over but still count as positions, which keeps i valid as
      // an index into the gateways.
      if (!n.ID || *n.ID != want) continue;
      if (!full.Gateways || full.Gateways->size() <= i) {
        return Fail(Errorf("The network definition lists this node at position {} but has no gateway there", i));
      }
      return SelfCerts{n.TlsCertificate, (*full.Gateways)[i].TlsCertificate};
    }
  }
  return Fail("Failed to find node in ndf, maybe node registration failed?");
}

// The text and a fresh 32-byte nonce are set before signing, since the signature is made from the
// message as it stands at that moment. Changing the message after Sign would leave the signature
// out of step with it.
Result<mixmessages::RoundError> SignedRoundError(const std::string& text, const rsa::PrivateKey& key) {
  mixmessages::RoundError e;
  e.set_error(text);
  csprng::SystemRNG rng;
  auto nonce = csprng::Generate(32, rng);
  if (!nonce) return Fail(nonce.error());
  e.mutable_signature()->set_nonce(std::string(nonce->begin(), nonce->end()));
  if (auto st = signature::Sign(mixmessages::Signable(e), key, rng); !st) return Fail(st.error());
  return e;
}

// Builds one poll from the consensus state, the given activity and the optional error, and sends
// it. It applies nothing from the answer; Poll does that.
Result<mixmessages::PermissionPollResponse> PollPermissioning(const nodecomms::HostPtr& host,
                                                              internal::Instance& instance, Activity activity,
                                                              const std::optional<std::string>& roundError) {
  auto& consensus = instance.GetConsensus();
  mixmessages::PermissioningPoll poll;
  if (auto* full = consensus.GetFullNdf()) {
    auto h = full->GetHash();
    poll.mutable_full()->set_hash(std::string(h.begin(), h.end()));
  } else {
    // Calling the mutable accessor is enough to make the field present, so with no definition held
    // the server gets an empty hash message instead of an absent one.
    poll.mutable_full();
  }
  if (auto* partial = consensus.GetPartialNdf()) {
    auto h = partial->GetHash();
    poll.mutable_partial()->set_hash(std::string(h.begin(), h.end()));
  } else {
    poll.mutable_partial();
  }
  auto last = consensus.GetLastUpdateID();
  // A negative ID, cast directly to unsigned, would become a huge number, so it is sent as 0.
  poll.set_lastupdate(last < 0 ? 0 : static_cast<std::uint64_t>(last));
  poll.set_activity(static_cast<std::uint32_t>(activity));
  if (roundError) {
    auto e = SignedRoundError(*roundError, instance.GetDefinition().PrivateKey);
    if (e) {
      *poll.mutable_error() = std::move(*e);
    } else {
      // A signing failure does not fail the poll: the activity and hashes still go out, without
      // the error.
      log::Errorf("Could not sign the round error for the permissioning server: {}", e.error().Text());
    }
  }
  auto comms = instance.GetNetwork();
  auto resp = comms->SendPoll(host, poll);
  if (!resp) return Fail(Errorf("Issue polling permissioning: {}", resp.error().Full()));
  return std::move(*resp);
}

// Applies whichever definitions the answer carries, full before partial. Connections are updated
// last, once both are in place, and not at all when neither came. A failure returns at once, and
// what was applied before it stays applied.
Status UpdateNDf(const mixmessages::PermissionPollResponse& response, internal::Instance& instance) {
  auto& consensus = instance.GetConsensus();
  if (response.has_fullndf()) {
    if (auto st = consensus.UpdateFullNdf(response.fullndf()); !st) {
      return Fail(Errorf("Could not update full ndf: {}", st.error().Full()));
    }
  }
  if (response.has_partialndf()) {
    if (auto st = consensus.UpdatePartialNdf(response.partialndf()); !st) {
      return Fail(Errorf("Could not update partial ndf: {}", st.error().Full()));
    }
  }
  if (response.has_fullndf() || response.has_partialndf()) {
    if (auto st = consensus.UpdateNodeConnections(); !st) {
      return Fail(Errorf("Could not update node connections: {}", st.error().Full()));
    }
  }
  return Ok();
}

namespace {

// Timestamps[3] as a point in time; a value past what the clock holds is
// the clock's maximum.
internal::Timing::Clock::time_point realtimeStart(std::uint64_t seconds) {
  using Clock = internal::Timing::Clock;
  // The largest whole second the clock's duration can hold; for a 64-bit count of nanoseconds that
  // is 9223372036. Without this bound, the conversion from seconds to the clock's unit below could
  // overflow.
  constexpr auto maxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
  if (seconds >= maxSeconds) return Clock::time_point::max();
  return Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Body of the thread UpdateRounds starts for a REALTIME update. It holds the info by shared
// pointer, as the response it was copied from may be gone by the time the wait ends.
void realtimeStartThread(internal::Instance& instance, std::shared_ptr<const mixmessages::RoundInfo> info) {
  const auto& timing = instance.GetTiming();
  auto now = timing.Now();
  // Fewer than four timestamps: no start time was given, start at once.
  auto t = info->timestamps_size() > 3 ? realtimeStart(info->timestamps(3)) : now;
  log::Infof("told to sleep for duration: {}", info->timestamps_size() > 3 ? info->timestamps(3) : 0);
  // A start time already past skips the sleep, so a late update starts realtime at once.
  if (t > now) {
    auto wait = t - now;
    log::Infof("Sleeping for {} ms for realtime start",
               std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    // False means the tasks are stopping, and the thread ends without touching the state machine.
    if (!instance.GetTasks().SleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(wait))) return;
  }
  auto moved = instance.GetStateMachine().Update(Activity::REALTIME);
  // Checked before the result is judged, so that a move that fails because the node is shutting
  // down is not logged as fatal.
  if (instance.GetTasks().Stopping()) return;
  if (!moved) log::Fatalf("Cannot move to realtime state: {}", moved.error().Full());
  if (!*moved) log::Fatalf("Cannot move to realtime state: {}", "the change was refused");
}

// How far the permissioning server's clock may be from this node's before
// the node says so: its realtime starts are scheduled by that clock.
constexpr std::chrono::seconds kClockDifferenceWarning{30};
// Shared by the whole process, so a lasting difference is logged once rather than on each round
// update.
std::atomic<bool> clockWarned{false};

// Compares the time the permissioning server gave the update's state
// (Timestamps[state], whole seconds) with this node's clock, and logs a
// WARN naming the difference when it passes kClockDifferenceWarning (once
// until the clocks agree again).
void checkClock(const internal::Instance& instance, const mixmessages::RoundInfo& info) {
  // The state number doubles as the index of its timestamp. It comes from the update, so it is
  // checked against the list's size before use; a zero stamp counts as not given.
  const auto state = info.state();
  if (state >= static_cast<std::uint32_t>(info.timestamps_size()) || info.timestamps(state) == 0) return;
  // Past the year 9999 is as far as it matters; the cap keeps the sums
  // below in range whatever the update carries.
  constexpr std::uint64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  const auto theirs = static_cast<std::int64_t>(std::min<std::uint64_t>(info.timestamps(state), kLastSecond));
  const auto ours = std::chrono::duration_cast<std::chrono::seconds>(instance.GetTiming().Now().time_since_epoch()).count();
  // Positive when this node is ahead: ours 1045 and theirs 1000 give 45, past the 30 s limit, so
  // the warning says "ahead of" and "early".
  const std::int64_t diff = ours - theirs;
  // The stamp is cut to whole seconds and the update a poll old.
  if (std::chrono::seconds(diff < 0 ? -diff : diff) <= kClockDifferenceWarning) {
    clockWarned.store(false);
    return;
  }
  // The exchange sets the flag and returns its old value, so just the first update past the limit
  // goes on to log.
  if (clockWarned.exchange(true)) return;
  using std::chrono::seconds;
  log::Warnf("This node's clock is {} s {} the permissioning server's: {}; realtime starts it schedules come {} here",
             diff < 0 ? -diff : diff, diff < 0 ? "behind" : "ahead of",
             utils::TimesText(fmt::format("round {} entered {} by its clock at", info.id(),
                                          states::String(static_cast<states::Round>(state))),
                              std::chrono::sys_seconds(seconds(theirs)), std::chrono::sys_seconds(seconds(ours)),
                              fmt::format("up to {} apart counts as in step",
                                          utils::DurationString(kClockDifferenceWarning))),
             diff < 0 ? "late" : "early");
}

// Blocks the calling thread for up to StateWait. A wait that ends in another activity becomes an
// error naming both.
Status waitFor(internal::Instance& instance, Activity wanted) {
  auto r = instance.GetStateMachine().WaitFor(instance.GetTiming().StateWait, {wanted});
  if (!r.status) return Fail(r.status.error());
  if (r.activity != wanted) {
    return Fail(Errorf("activity is {}, not {}", current::String(r.activity), current::String(wanted)));
  }
  return Ok();
}

}  // namespace

// Handles the updates in the order given and runs on the polling thread, so a wait for a state
// here also delays the next poll. The first failure returns, leaving the later updates of that
// response unhandled.
Status UpdateRounds(const mixmessages::PermissionPollResponse& response, internal::Instance& instance) {
  auto& consensus = instance.GetConsensus();
  for (const auto& update : response.updates()) {
    // A shared copy, because the queues and the realtime thread take the info beyond this loop.
    auto info = std::make_shared<mixmessages::RoundInfo>(update);
    // Comes before the membership check below, so consensus also learns of rounds this node takes
    // no part in.
    if (auto st = consensus.RoundUpdate(*info); !st) {
      return Fail(Errorf("Unable to update for round {}: {}", info->id(), st.error().Full()));
    }
    std::vector<std::string> topology(info->topology().begin(), info->topology().end());
    auto circuit = connect::NewCircuitChecked(topology);
    if (!circuit) return Fail(Errorf("Unable to convert topology into a node list: {}", circuit.error().Full()));
    // A negative location means this node is not in the round's circuit.
    if ((*circuit)->GetNodeLocation(instance.GetID()) < 0) continue;
    // A round announced before this process came onto the network ran, or
    // is under way, without it: it is stored and changes nothing here.
    if (info->id() <= instance.GetProgress().HistoryMark.load()) {
      log::Debugf("Round {} ({}) was announced before this node started; it is not joined", info->id(),
                 states::String(static_cast<states::Round>(info->state())));
      continue;
    }
    // Placed after the history check, because the stamp of an old round would look like a large
    // clock difference.
    checkClock(instance, *info);

    switch (info->state()) {
      // These three ask for no change of activity here.
      case static_cast<std::uint32_t>(states::PENDING):
      case static_cast<std::uint32_t>(states::STANDBY):
      case static_cast<std::uint32_t>(states::COMPLETED):
        break;
      case static_cast<std::uint32_t>(states::PRECOMPUTING): {
        // The previous round may still be finishing on this node, so the update waits for WAITING
        // instead of failing at once.
        if (auto st = waitFor(instance, Activity::WAITING); !st) {
          return Fail(Errorf("Cannot start precomputing when not in waiting state: {}", st.error().Full()));
        }
        // The info is queued before the move, so it is already there when the activity becomes
        // PRECOMPUTING.
        if (auto st = instance.GetQueues().CreateRound.Send(info); !st) {
          return Fail(Errorf("Unable to send to CreateRoundQueue: {}", st.error().Full()));
        }
        auto moved = instance.GetStateMachine().Update(Activity::PRECOMPUTING);
        // Update can fail in two ways: with an error, or by returning false for a refused change.
        // Both must be checked, since a refused change carries no error text.
        if (!moved) return Fail(Errorf("Cannot move to precomputing state: {}", moved.error().Full()));
        if (!*moved) return Fail(Errorf("Cannot move to precomputing state: {}", "the change was refused"));
        break;
      }
      case static_cast<std::uint32_t>(states::REALTIME): {
        if (auto st = waitFor(instance, Activity::STANDBY); !st) {
          return Fail(Errorf("Cannot start realtime when not in standby state: {}", st.error().Full()));
        }
        if (auto st = instance.GetQueues().Realtime.Send(info); !st) {
          return Fail(Errorf("Unable to send to RealtimeRoundQueue: {}", st.error().Full()));
        }
        // The start may lie well ahead, and sleeping here would hold up polling, so a task thread
        // does the waiting. The info is captured by value to keep it alive; the instance is
        // captured by reference and must outlive the task.
        instance.GetTasks().Go([&instance, info] { realtimeStartThread(instance, info); });
        break;
      }
      // Takes every state not listed above. Unless this node has a round error of its own, the
      // result is an error, which the polling thread logs as fatal.
      default:
        // A failed round names its causes as the nodes reported them.
        for (const auto& e : info->errors()) log::Errorf("Round {} failed: {}", info->id(), e.error());
        // This node reported the failure itself and is stopping on it.
        if (instance.GetRoundErrors().Has()) break;
        return Fail("Round in unknown state");
    }
  }
  return Ok();
}

// Picks the activity for one poll. A buffered change goes first, one per call, so that states
// passed through quickly are still reported; the machine's current activity serves when the buffer
// is empty.
Result<Activity> ActivityToReport(state::Machine& machine) {
  Activity activity;
  if (auto buffered = machine.GetBuffer()->TryReceive()) {
    activity = *buffered;
  } else {
    activity = machine.Get();
  }
  // Only this thread moves the node out of COMPLETED, so the check and the
  // move cannot be overtaken by another move to WAITING.
  if (activity == Activity::COMPLETED && machine.Get() == Activity::COMPLETED) {
    auto moved = machine.Update(Activity::WAITING);
    if (!moved) return Fail(Errorf("Could not transition to WAITING state: {}", moved.error().Text()));
    if (!*moved) return Fail(Errorf("Could not transition to WAITING state: {}", "the change was refused"));
  }
  return activity;
}

// One full exchange with the server. Definitions are applied before round updates, so the
// connections are up to date before a round that may need them starts.
Status Poll(internal::Instance& instance, std::optional<Activity>* reported) {
  auto comms = instance.GetNetwork();
  auto host = comms->GetHost(network::kPermissioningId);
  if (!host) return Fail("Could not get permissioning host");

  auto activity = ActivityToReport(instance.GetStateMachine());
  if (!activity) return Fail(activity.error());
  // Written before sending, so it holds the activity chosen for this poll even if the poll then
  // fails.
  if (reported != nullptr) *reported = *activity;
  const auto roundError = instance.GetRoundErrors().Pending();
  auto resp = PollPermissioning(host, instance, *activity, roundError);
  if (!resp) return Fail(resp.error());
  // Reached only after the server answered; a failed poll returns above without marking the error
  // as sent.
  if (roundError) instance.GetRoundErrors().Sent();
  if (auto st = UpdateNDf(*resp, instance); !st) return Fail(Wrap(st.error(), "Failed to update the NDFs"));
  return UpdateRounds(*resp, instance);
}

// The thread first waits for NOT_STARTED, hooks the state machine, moves the node to WAITING, and
// then polls until the tasks stop.
void StartPollingThread(internal::Instance& instance) {
  instance.GetTasks().Go([&instance] {
    auto& machine = instance.GetStateMachine();
    auto& tasks = instance.GetTasks();
    const auto& timing = instance.GetTiming();
    auto w = machine.WaitFor(timing.PollStartWait, {Activity::NOT_STARTED});
    // Waits that were ended, rather than timed out, mean a shutdown, so the thread leaves quietly.
    if (!w.status && machine.WaitsEnded()) return;
    if (!w.status || w.activity != Activity::NOT_STARTED) {
      log::Fatalf("Server never transitioned to {} state: {}", current::String(Activity::NOT_STARTED),
                  w.status ? std::string("reached ") + current::String(w.activity) : w.status.error().Full());
    }
    // A change of the activity wakes this thread, which then polls at
    // once instead of at the next tick.
    machine.OnChange([&tasks] { tasks.Nudge(); });
    // Clears the hook on every way out of the thread, so the machine does not go on calling it
    // after polling has ended.
    struct Unhook {
      state::Machine& m;
      ~Unhook() { m.OnChange({}); }
    } unhook{machine};
    auto moved = machine.Update(Activity::WAITING);
    if (!moved || !*moved) {
      log::Fatalf("Unable to transition to {} state: {}", current::String(Activity::WAITING),
                  moved ? std::string("the change was refused") : moved.error().Full());
    }
    const auto period = timing.PollPeriod;
    auto next = std::chrono::steady_clock::now() + period;
    // Empty until the first poll, so it differs from any activity and the first poll goes out
    // without waiting for a tick.
    std::optional<Activity> reported;
    for (;;) {
      // Something to report that the server has not seen (a buffered
      // change, or the current activity when it differs from the last
      // report: a move to ERROR is not buffered) is reported at once;
      // otherwise the poll waits for the tick, woken by each change to
      // look again.
      for (;;) {
        if (machine.GetBuffer()->Len() > 0 || reported != machine.Get()) break;
        if (std::chrono::steady_clock::now() >= next) break;
        // True means nudged or due, and the loop looks again; false means the tasks are stopping.
        if (!tasks.SleepUntilNudged(next)) return;
      }
      if (tasks.Stopping()) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        // With a period of 1 s, next at 10 s and now at 13.5 s, next becomes 11 and then 13:
        // already past, so one poll follows at once, and the one after is due at 14. A poll sent
        // early, before next, leaves the schedule alone.
        next += period;
        // Ticks that passed during a poll are not stored beyond one: the
        // next poll follows at once, then the schedule resumes.
        if (now > next) next += ((now - next) / period) * period;
      }
      auto st = Poll(instance, &reported);
      // Checked before the status, because a poll cut short by a shutdown may fail and must not be
      // logged as fatal.
      if (tasks.Stopping()) return;
      if (!st) log::Fatalf("Received error polling for permisioning: {}", st.error().Full());
      instance.GetProgress().MarkPollAnswered();
    }
  });
}

}  // namespace corvane::permissioning
