/*
 * Implements Phase as a thin object that passes slots and chunks to its graph, leaves its state to
 * functions supplied by the round, and uses atomic counters for steps that must happen once. A
 * phase comes from New and must go through ConnectToRound before its state can move; it is then
 * queued, fed through Input and Send, and closed with UpdateFinalStates. RefuseEnded turns a
 * killed graph into an error for whoever passes the output on.
 */
#include "server/internal/phase/phase.h"

#include <atomic>

#include <fmt/format.h>

#include "primitives/log/log.h"
#include "server/internal/phase/report.h"
#include "server/services/graph.h"

namespace corvane::phase {

namespace {

class phaseImpl final : public Phase, public std::enable_shared_from_this<phaseImpl> {
 public:
  explicit phaseImpl(Definition def)
      : graph_(std::move(def.Graph)),
        tYpe_(def.Type),
        transmissionHandler_(std::move(def.TransmissionHandler)),
        timeout_(def.Timeout),
        verification_(def.DoVerification) {}

  // The exchange from 0 to 1 succeeds for one caller only, even when several race. The flag is not
  // put back when Send fails, so a phase refused by a closed queue still counts as queued.
  bool AttemptToQueue(Queue<std::shared_ptr<Phase>>& queue) override {
    std::uint32_t expected = 0;
    if (!queued_.compare_exchange_strong(expected, 1)) return false;
    return queue.Send(shared_from_this());
  }

  bool Cmp(const Phase& other) const override {
    return roundID_ == other.GetRoundID() && tYpe_ == other.GetType();
  }

  void ConnectToRound(id::Round roundID, Transition transition, phase::GetState getState) override {
    std::uint32_t before = connected_.fetch_add(1);
    if (before == 0) {
      roundID_ = roundID;
      transitionToState_ = std::move(transition);
      getState_ = std::move(getState);
      return;
    }
    // The first connection is kept: a second call logs numset=2 with the round already connected,
    // not the one it asked for.
    log::Write(log::Level::Fatal, fmt::format("Cannot connect phase {} to round {}: numset={}",
                                              tYpe_, roundID_, before + 1));
  }

  std::shared_ptr<services::Graph> GetGraph() const override { return graph_; }
  measure::Metrics GetMeasure() const override { return metrics_; }
  id::Round GetRoundID() const override { return roundID_; }

  State GetState() const override { return getState_ ? getState_() : Initialized; }

  std::chrono::nanoseconds GetTimeout() const override { return timeout_; }
  Transmit GetTransmissionHandler() const override { return transmissionHandler_; }
  Type GetType() const override { return tYpe_; }

  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override {
    return graph_->GetStream()->Input(index, slot);
  }

  bool IsQueued() const override { return queued_.load() == 1; }

  void Measure(std::string_view tag) override {
    auto t = metrics_.Measure(tag);
    std::chrono::nanoseconds delta{0};
    auto events = metrics_.GetEvents();
    if (events.size() >= 2) {
      // The time between the last two recorded events, so 250ms when they are stamped 10.00 s and
      // 10.25 s; a lone event reports 0.
      delta = events[events.size() - 1].Timestamp - events[events.size() - 2].Timestamp;
    }
    log::Debug(MeasurementReport(roundID_, tYpe_, tag, t, delta));
  }

  void Send(services::Chunk chunk) override {
    graph_->Send(chunk, nullptr);
    // fetch_add returns the count before the addition, so just one of several concurrent senders
    // sees 0 and records the tag.
    if (numSentChunks_.fetch_add(1) == 0) Measure("Receive First Slot");
  }

  std::string String() const override {
    return fmt::format("phase.phase{{roundID: {}, phaseType: {}}}", roundID_, tYpe_);
  }

  void UpdateFinalStates() override {
    if (verification_) {
      // The second move is tried only if the first fails: one call takes Active to Computed, the
      // next Computed to Verified, and a third is fatal.
      if (!transition(Active, Computed) && !transition(Computed, Verified)) {
        log::Fatalf("phase {} of round {} at incorrect stateto be transitioned to Computed or Verified",
                    tYpe_, roundID_);
      }
      return;
    }
    if (!transition(Active, Verified)) {
      log::Fatalf("phase {} of round {} at incorrect stateto be transitioned to Computed", tYpe_,
                  roundID_);
    }
  }

 private:
  // An unconnected phase can make no move, so UpdateFinalStates ends in its fatal branch.
  bool transition(State from, State to) {
    return transitionToState_ ? transitionToState_(from, to) : false;
  }

  std::shared_ptr<services::Graph> graph_;
  Type tYpe_;
  Transmit transmissionHandler_;
  std::chrono::nanoseconds timeout_;
  id::Round roundID_ = 0;
  std::atomic<std::uint32_t> connected_{0};
  Transition transitionToState_;
  phase::GetState getState_;
  std::atomic<std::uint32_t> queued_{0};
  bool verification_;
  measure::Metrics metrics_;
  std::atomic<std::uint32_t> numSentChunks_{0};
};

}  // namespace

std::shared_ptr<Phase> New(Definition def) { return std::make_shared<phaseImpl>(std::move(def)); }

Status RefuseEnded(const Phase& p, id::Round roundID) {
  if (!p.GetGraph()->Killed()) return Ok();
  return Fail(Errorf("round {} was ended before phase \"{}\" completed", roundID, p.GetType()));
}

}  // namespace corvane::phase
