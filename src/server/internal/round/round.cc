/*
 * Builds a round and runs its phase states from one atomic counter. New gives the phases closures
 * over the shared counter and signal; a phase's transition moves the counter by compare-and-swap
 * and then notifies, which wakes threads blocked in HandleIncomingComm to test their phase again.
 * End uses the same signal to release them. The measurement fields are separate from this and have
 * their own mutex.
 */
#include "server/internal/round/round.h"

#include <algorithm>

#include <fmt/format.h>

#include "primitives/log/log.h"
#include "server/services/graph.h"

namespace corvane::round {

std::uint64_t StateSignal::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void StateSignal::Notify() {
  {
    // The count changes under the mutex, so a waiter cannot test the old value and then fall
    // asleep past this change.
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool StateSignal::WaitChange(std::uint64_t seen,
                             std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // Returns at once if the generation has already moved on from seen. The predicate is tested
  // again after a spurious wake-up and at the deadline, so a change that arrives just in time
  // still gives true.
  return cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
}

namespace {

// Phase 1 has offset 3: counter 2 gives -1, Initialized; 3 gives 0, Active; 4 gives 1, Computed; 5
// and above give Verified. The subtraction is signed because an unsigned one would wrap below the
// offset and read as Verified.
phase::State stateAt(std::uint32_t counter, std::uint32_t offset) {
  auto d = static_cast<std::int64_t>(counter) - static_cast<std::int64_t>(offset);
  if (d < 0) return phase::Initialized;
  if (d == 0) return phase::Active;
  if (d == 1) return phase::Computed;
  return phase::Verified;
}

}  // namespace

Result<std::shared_ptr<Round>> New(const cyclic::Group& grp, globals::UserRegistry* userDB,
                                   id::Round roundID,
                                   std::vector<std::shared_ptr<phase::Phase>> phases,
                                   phase::ResponseMap responses,
                                   std::shared_ptr<connect::Circuit> topology,
                                   const id::Node& nodeID, std::uint32_t batchSize,
                                   fastRNG::StreamGenerator* rngStreamGen,
                                   std::shared_ptr<gpumaths::StreamPool> streamPool,
                                   const std::string& localIP) {
  if (batchSize == 0) return Fail("Cannot make a round with a <=0 batch size");

  auto r = std::make_shared<Round>();
  r->id_ = roundID;
  r->grp_ = grp;
  r->roundMetrics_ = measure::NewRoundMetrics(roundID, batchSize);
  r->roundMetrics_.IP = localIP;
  r->streamPool_ = std::move(streamPool);

  std::uint32_t maxBatchSize = 0;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    auto& p = phases[i];
    // Build comes before the expanded batch size is read, and for all phases before the buffer is
    // made, since the buffer takes the largest of these sizes.
    p->GetGraph()->Build(batchSize);
    maxBatchSize = std::max(maxBatchSize, p->GetGraph()->GetExpandedBatchSize());

    auto offset = static_cast<std::uint32_t>(2 * i + 1);
    // Capture the shared state and not the round: the round owns its phases, so a shared pointer
    // back to it would form a cycle that is never freed.
    std::shared_ptr<Round::sharedState> st = r->state_;
    phase::Transition transition = [st, offset](phase::State from, phase::State to) {
      if (from >= to) {
        log::Errorf("Cannot increment backwards from {} to {}", from, to);
        return false;
      }
      // This must agree with stateAt. For phase 1 (offset 3), Active has to number 1 so that a
      // move to Computed expects counter 3 and stores 4.
      std::uint32_t expected = phase::Number(from) + offset - 1;
      // Succeeds only if the counter stands exactly at the from state. When two threads try the
      // same move, one wins and the other gets false without a notification.
      if (!st->counter.compare_exchange_strong(expected, phase::Number(to) + offset - 1)) {
        return false;
      }
      // Notify after the counter has moved, so that a woken waiter reads the new state.
      st->signal.Notify();
      return true;
    };
    phase::GetState getState = [st, offset]() { return stateAt(st->counter.load(), offset); };
    p->ConnectToRound(roundID, std::move(transition), std::move(getState));
  }

  if (maxBatchSize < batchSize) {
    log::Warn("Max batch size wasn't set. Phases may be set up incorrectly.");
    maxBatchSize = batchSize;
  }

  r->topology_ = std::move(topology);
  r->buffer_ = NewBuffer(grp, batchSize, maxBatchSize);
  r->buffer_->InitCryptoFields(grp);

  // Without a topology neither the last-node nor the first-node setup runs.
  if (r->topology_ && r->topology_->IsLastNode(nodeID)) r->buffer_->InitLastNode();
  // The first node's share step raises g: that runs while the nodes
  // generate.
  if (r->topology_ && r->topology_->IsFirstNode(nodeID)) r->buffer_->StartPowerOfG(grp);

  // A second loop, because linking needs the finished buffer. The graphs get raw pointers to the
  // buffer and stream pool, which the round keeps alive through its own shared pointers. If two
  // phases share a type, the later position is the one GetPhase finds.
  for (std::size_t i = 0; i < phases.size(); ++i) {
    phases[i]->GetGraph()->Link(r->grp_, r->buffer_.get(), userDB, rngStreamGen,
                                r->streamPool_.get());
    r->phaseMap_[phases[i]->GetType()] = i;
  }

  r->phases_ = std::move(phases);
  r->responses_ = std::move(responses);

  std::uint32_t expected = 0;
  // Moving from 0 to 1 makes phase 0 Active, and comes after the buffer and links are in place.
  // Until then stateAt reports Initialized for all phases. The swap fails if a transition has
  // already moved the counter.
  if (!r->state_->counter.compare_exchange_strong(expected, 1)) {
    log::Write(log::Level::Fatal, "phase state initialization failed");
  }

  r->batchSize_ = batchSize;
  return r;
}

measure::Time Round::GetTimeStart() const {
  std::lock_guard lock(metricsMu_);
  return roundMetrics_.StartTime;
}

Result<std::shared_ptr<phase::Phase>> Round::GetPhase(phase::Type type) const {
  auto it = phaseMap_.find(type);
  if (it != phaseMap_.end() && it->second < phases_.size() && phases_[it->second]) {
    return phases_[it->second];
  }
  return Fail(Errorf("Round {} missing phase type {}", String(), type));
}

phase::Type Round::GetCurrentPhaseType() const {
  // Counters 1 and 2 give type 0, 3 and 4 give type 1. This matches the phase at that position
  // only when phases are ordered by type number; GetCurrentPhase goes by position alone.
  return static_cast<phase::Type>((state_->counter.load() - 1) / 2);
}

std::shared_ptr<phase::Phase> Round::GetCurrentPhase() const {
  auto c = state_->counter.load();
  if (c == 0) return nullptr;
  // With seven phases, counters 13 and 14 give position 6, the last; 15 gives 7, which is out of
  // range and returns null.
  std::size_t pos = (c - 1) / 2;
  return pos < phases_.size() ? phases_[pos] : nullptr;
}

measure::Time Round::GetRTStart() const {
  std::lock_guard lock(metricsMu_);
  return rtStartTime_;
}

measure::Time Round::GetRTEnd() const {
  std::lock_guard lock(metricsMu_);
  return rtEndTime_;
}

std::string Round::GetRTPayload() const {
  std::lock_guard lock(metricsMu_);
  return roundMetrics_.RTPayload;
}

std::string Round::String() const {
  auto c = state_->counter.load();
  auto current = GetCurrentPhase();
  std::string phaseText = current ? current->String() : phase::String(GetCurrentPhaseType());
  return fmt::format("{} ({} - {})", id_, c, phaseText);
}

Result<std::shared_ptr<phase::Phase>> Round::HandleIncomingComm(
    const std::string& tag, std::chrono::nanoseconds limit) const {
  auto it = responses_.find(tag);
  // A tag stored with a null response is treated like an unknown tag.
  if (it == responses_.end() || !it->second) {
    return Fail(Errorf("The round does not have a response to the given input, Round: {}, Input: {}",
                       id_, tag));
  }
  const auto& response = *it->second;

  auto source = GetPhase(response.GetPhaseLookup());
  if (!source) {
    log::Fatalf("phase {} looked up up from response map does not exist in round",
                response.GetPhaseLookup());
  }
  const auto& p = *source;

  // One deadline covers the whole loop, so wake-ups for changes that do not help this waiter do
  // not extend its limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Read the generation before the state, so that a change between the
    // check and the wait still wakes this waiter.
    auto seen = state_->signal.Generation();
    // Tested before the state, so an ended round fails even if its phase is in an accepted state.
    if (state_->ended.load()) return Fail(Errorf("round {} was ended", id_));
    if (response.CheckState(p->GetState())) break;
    if (!state_->signal.WaitChange(seen, deadline)) {
      return Fail(Errorf("Time out on moving to phase {} state {}round {}", p->String(),
                         response.String(), id_));
    }
  }

  // The phase returned comes from the rule's return phase, which may differ from the one whose
  // state was awaited.
  auto target = GetPhase(response.GetReturnPhase());
  if (!target) log::Fatal("The requested phase could not be returned in the comm handler");
  return *target;
}

void Round::End() {
  // Set the flag before notifying: a woken waiter then sees it and fails instead of going back to
  // sleep.
  state_->ended.store(true);
  for (const auto& p : phases_) p->GetGraph()->Kill();
  state_->signal.Notify();
}

measure::RoundMetrics Round::GetMeasurements(const std::string& nodeID, int numNodes, int index,
                                             const measure::ResourceMetric& resource) const {
  measure::RoundMetrics out;
  {
    // Copy the record under the lock and fill in the rest on the copy, so the lock is not held
    // while the phases are asked for their measurements. The stored record stays unchanged.
    std::lock_guard lock(metricsMu_);
    out = roundMetrics_;
  }
  out.SetNodeID(nodeID);
  out.SetNumNodes(numNodes);
  out.SetIndex(index);
  out.SetResourceMetrics(resource);
  for (const auto& p : phases_) out.AddPhase(phase::String(p->GetType()), p->GetMeasure());
  out.EndTime = measure::Now();
  return out;
}

void Round::AddToDispatchDuration(measure::Duration d) {
  std::lock_guard lock(metricsMu_);
  roundMetrics_.DispatchDuration += d;
}

void Round::StartRoundTrip(const std::string& payload) {
  std::lock_guard lock(metricsMu_);
  rtStartTime_ = measure::Now();
  roundMetrics_.RTPayload = payload;
  // Stays set after a stop, so a further StopRoundTrip measures again from the same start; a new
  // StartRoundTrip replaces that start.
  rtStarted_ = true;
}

Status Round::StopRoundTrip() {
  double millis = 0;
  {
    std::lock_guard lock(metricsMu_);
    if (!rtStarted_) {
      return Fail("StopRoundTrip: failed to stop round trip: round trip was never started");
    }
    rtEndTime_ = measure::Now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rtEndTime_ - rtStartTime_);
    // Nanoseconds to milliseconds with the fraction kept: 2,500,000 ns gives 2.5.
    millis = static_cast<double>(ns.count()) / 1e6;
    roundMetrics_.RTDurationMilli = millis;
  }
  // Logged from the local copy, after the metrics lock is released.
  log::Infof("Round trip duration for round {}: {} ms", id_, millis);
  return Ok();
}

}  // namespace corvane::round
