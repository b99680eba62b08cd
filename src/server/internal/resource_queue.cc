#include "server/internal/resource_queue.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "primitives/metrics/metrics.h"
#include "server/internal/phase/report.h"
#include "server/services/graph.h"

namespace corvane::internal {
namespace {

// How long each phase ran on this node, from the queue's start of it to
// its completion signal.
metrics::Family<metrics::Histogram>& phaseDurations() {
  static auto& f = metrics::Default().Histograms("corvane_phase_duration_seconds",
                                                 "Time from a phase's start on this node to its completion",
                                                 {"phase"});
  return f;
}

}  // namespace

ResourceQueue::ResourceQueue(std::size_t phaseQueueCapacity) : phaseQueue_(phaseQueueCapacity) {}

ResourceQueue::~ResourceQueue() {
  Kill();
  for (const services::Task& t : transmitters_) t.Wait();
}

void ResourceQueue::DenotePhaseCompletion(std::shared_ptr<phase::Phase> p) {
  finishChan_.Send(std::move(p));
}

void ResourceQueue::Start(ResourceQueueInstance& instance) {
  std::call_once(started_, [&] { thread_ = std::thread([this, &instance] { run(instance); }); });
}

void ResourceQueue::Kill() {
  // Closing both queues wakes the thread wherever it waits; the flag tells
  // it to end rather than run what is still queued. The running phase's
  // graph is ended too, so its transmission handler is not left waiting in
  // GetOutput for output that will never come.
  killed_.store(true);
  phaseQueue_.Close();
  finishChan_.Close();
  {
    std::lock_guard lock(activeMu_);
    if (activePhase_) activePhase_->GetGraph()->Kill();
  }
  std::lock_guard lock(joinMu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ResourceQueue::run(ResourceQueueInstance& instance) {
  while (true) {
    auto next = phaseQueue_.Receive();
    if (!next || killed_.load()) return;
    if (!*next) continue;
    reapTransmitters();
    runPhase(instance, *next);
    if (killed_.load()) return;
  }
}

void ResourceQueue::reapTransmitters() {
  std::erase_if(transmitters_, [](const services::Task& t) { return t.Done(); });
}

void ResourceQueue::runPhase(ResourceQueueInstance& instance, const std::shared_ptr<phase::Phase>& p) {
  const auto roundID = p->GetRoundID();
  const auto type = p->GetType();
  auto graph = p->GetGraph();
  {
    // A handler of an ended phase that returned after its phase was given
    // up may have left a signal; it belongs to no phase that runs now.
    std::lock_guard lock(activeMu_);
    activePhase_ = p;
    while (finishChan_.TryReceive()) {
    }
  }
  if (killed_.load()) graph->Kill();

  p->Measure("Active");
  const auto startedAt = std::chrono::steady_clock::now();
  log::Infof("[{}]: RID {} Beginning execution of Phase \"{}\"", instance.String(), roundID, type);

  // The chunk source: the call that finds the graph's output exhausted marks
  // the phase's final states and signals completion, exactly once even if
  // the handler asks again.
  auto delivered = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto exhausted = std::make_shared<std::atomic<bool>>(false);
  phase::GetChunk getChunk = [this, p, graph, delivered,
                              exhausted]() -> std::optional<services::Chunk> {
    if (delivered->fetch_add(1) == 0) p->Measure("Finish First Slot");
    if (exhausted->load()) return std::nullopt;
    auto [chunk, ok] = graph->GetOutput();
    if (ok) return chunk;
    // An ended graph's output is incomplete: the phase is not complete.
    if (graph->Killed()) return std::nullopt;
    if (exhausted->exchange(true)) return std::nullopt;
    p->UpdateFinalStates();
    DenotePhaseCompletion(p);
    p->Measure("Finish Last Slot");
    return std::nullopt;
  };
  phase::GetMessage getMessage = [stream = graph->GetStream()](std::uint32_t index) {
    return stream->Output(index);
  };

  auto handler = p->GetTransmissionHandler();
  auto transmission = [this, p, graph, exhausted, roundID, type, handler, getChunk = std::move(getChunk),
                       getMessage = std::move(getMessage), &instance] {
    p->Measure("Transmit Header/Start Transmitter");
    Status st = handler ? handler(roundID, &instance, getChunk, getMessage)
                        : Fail("the phase has no transmission handler");
    if (graph->Killed()) {
      // The phase was given up while it ran; whatever the handler made of
      // its cut-off output is not the node's failure. The queue's thread
      // learns here that the handler is done.
      if (!st) {
        log::Warnf("[{}]: RID {} Transmission Handler for ended phase {} returned: {}", instance.String(), roundID,
                   type, st.error().Text());
      }
      std::lock_guard lock(activeMu_);
      if (activePhase_ == p && !exhausted->exchange(true)) finishChan_.TrySend(p);
      return;
    }
    if (!st) {
      instance.RoundFailed(roundID, fmt::format("[{}]: RID {} Transmission Handler for phase {} errored: {}",
                                                instance.GetID(), roundID, phase::String(type), st.error().Text()));
      log::Fatalf("Transmission Handler for phase {} of round {} errored: {}", type, roundID,
                  st.error().Full());
    }
  };
  transmitters_.push_back(services::threadPool::Default().Go(std::move(transmission)));

  graph->Run();

  auto deadline = std::chrono::steady_clock::now() + p->GetTimeout();
  while (true) {
    auto remaining = deadline - std::chrono::steady_clock::now();
    std::optional<std::shared_ptr<phase::Phase>> finished;
    if (remaining > std::chrono::steady_clock::duration::zero()) {
      finished = finishChan_.ReceiveFor(remaining);
    } else {
      finished = finishChan_.TryReceive();
    }
    if (killed_.load()) return;
    if (graph->Killed()) {
      // Given up (its round ended): not a completion, and not a time-out
      // that stops the node.
      log::Warnf("[{}]: RID {} Phase \"{}\" was ended before it completed", instance.String(), roundID, type);
      return;
    }
    if (!finished) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      const std::string timedOut =
          fmt::format("[{}]: RID {} Graph {} of phase {} has timed out", instance.GetID(), roundID, graph->GetName(),
                      phase::String(type));
      // A store of the node that does not answer holds the phase up
      // whatever its peers do: it is the cause, not the peer awaited.
      const std::string heldUp = instance.HeldUpBy(type);
      if (!heldUp.empty()) {
        const std::string text = timedOut + ": " + heldUp;
        log::Errorf("{}", text);
        instance.RoundFailed(roundID, text);
        log::Stop(log::Level::Error, "A round has failed killing node");
      }
      log::Errorf("{}", timedOut);
      const std::string awaited = instance.Awaited(roundID, type);
      if (!awaited.empty()) log::Errorf("[{}]: RID {} phase {} waited for {}", instance.GetID(), roundID, type, awaited);
      instance.RoundFailed(roundID, awaited.empty() ? timedOut : timedOut + " waiting for " + awaited);
      log::Stop(log::Level::Error, "A round has failed killing node");
    }
    const auto& f = *finished;
    if (!f || !f->Cmp(*activePhase_)) {
      log::Fatalf(
          "INCORRECT PHASE RECIEVED phase {} of round {} is currently running, a completion signal "
          "of {}  cannot be processed",
          type, roundID, f ? phase::String(f->GetType()) : std::string("<none>"));
    }
    phaseDurations()
        .With({phase::String(type)})
        .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count());
    auto [adapt, outMod] = graph->GetMetrics();
    if (auto r = instance.GetRoundManager().GetRound(roundID)) (*r)->AddToDispatchDuration(adapt + outMod);
    log::Infof("[{}]: RID {} Finishing execution of Phase \"{}\" -- Adapt: {}, outMod: {}",
               instance.GetID(), roundID, type, phase::FormatDuration(adapt),
               phase::FormatDuration(outMod));
    return;
  }
}

}  // namespace corvane::internal
