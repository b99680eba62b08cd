// A round: one run of the cMix protocol by an ordered set of nodes.
//
// A round owns its phases (in protocol order), the round buffer, its
// topology, the response table and its measurements. The states of all its
// phases are one counter: phase i (offset o = 2i + 1) is Initialized while
// the counter is below o, Active at o, Computed at o + 1 and Verified from
// o + 2 on, so the move that verifies phase i is the move that activates
// phase i + 1. The counter starts at 1 (phase 0 Active) and only moves
// forward, by compare-and-swap.
//
// Rounds are shared (std::shared_ptr) by the round manager and the handlers
// working on them; every operation is safe from any thread. HandleIncomingComm
// blocks until the named phase is in an accepted state or its time limit
// passes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "comms/connect/circuit.h"
#include "crypto/cyclic/group.h"
#include "primitives/id/id.h"
#include "server/internal/measure/measure.h"
#include "server/internal/phase/phase.h"
#include "server/internal/phase/response.h"
#include "server/internal/round/buffer.h"

namespace corvane::globals {
class UserRegistry;
}
namespace corvane::fastRNG {
class StreamGenerator;
}
namespace corvane::gpumaths {
class StreamPool;
}

namespace corvane::round {

// How long HandleIncomingComm waits for a phase to reach an accepted state.
inline constexpr std::chrono::seconds kIncomingCommTimeout{15};

// Wakes every waiter of a round when one of its phase states changes.
// Notify never waits for a waiter.
class StateSignal {
 public:
  // The number of changes so far.
  std::uint64_t Generation() const;
  void Notify();
  // Waits until a change after `seen` or the deadline; false on the deadline.
  bool WaitChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

class Round {
 public:
  // Use New.
  Round() = default;
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  id::Round GetID() const { return id_; }
  std::uint32_t GetBatchSize() const { return batchSize_; }
  const std::shared_ptr<Buffer>& GetBuffer() const { return buffer_; }
  const std::shared_ptr<connect::Circuit>& GetTopology() const { return topology_; }
  // When the round was made on this node.
  measure::Time GetTimeStart() const;

  // The phase of that type, or "Round <round text> missing phase type <type>".
  Result<std::shared_ptr<phase::Phase>> GetPhase(phase::Type type) const;
  // (counter - 1) / 2: the type of the phase at that position. Past the last
  // phase this names no phase of the round (PhaseError for seven phases).
  phase::Type GetCurrentPhaseType() const;
  // The phase at the current position; null once the counter has passed the
  // last phase.
  std::shared_ptr<phase::Phase> GetCurrentPhase() const;
  // The value of the phase state counter.
  std::uint32_t GetStateCounter() const { return state_->counter.load(); }

  // One place: given when the round's measurements are complete.
  corvane::Queue<std::monostate>& GetMeasurementsReadyChan() { return metricsReadyChan_; }

  measure::Time GetRTStart() const;
  measure::Time GetRTEnd() const;
  std::string GetRTPayload() const;

  // "<id> (<counter> - <current phase text>)"; past the last phase the
  // current phase text is the type name of GetCurrentPhaseType().
  std::string String() const;

  // Finds the phase that a message with `tag` feeds, after waiting (at most
  // `limit`) until the phase the tag's rule checks is in an accepted state.
  // Errors: no rule for the tag; the time limit; the round ended. A rule that names a phase
  // the round lacks stops the process.
  Result<std::shared_ptr<phase::Phase>> HandleIncomingComm(const std::string& tag) const {
    return HandleIncomingComm(tag, kIncomingCommTimeout);
  }
  Result<std::shared_ptr<phase::Phase>> HandleIncomingComm(const std::string& tag,
                                                           std::chrono::nanoseconds limit) const;

  // Gives the round up: every graph of its phases is ended (Graph::Kill),
  // and HandleIncomingComm, waiting or called later, fails with "round %d
  // was ended" instead of waiting for a state the round will not reach.
  void End();
  bool IsEnded() const { return state_->ended.load(); }

  // A copy of the round's record with NodeID, NumNodes, Index and the
  // resource sample set, one entry per phase in round order and EndTime now.
  measure::RoundMetrics GetMeasurements(const std::string& nodeID, int numNodes, int index,
                                        const measure::ResourceMetric& resource) const;
  void AddToDispatchDuration(measure::Duration d);

  void StartRoundTrip(const std::string& payload);
  // Error when no round trip was started.
  Status StopRoundTrip();

 private:
  friend Result<std::shared_ptr<Round>> New(
      const cyclic::Group& grp, globals::UserRegistry* userDB, id::Round roundID,
      std::vector<std::shared_ptr<phase::Phase>> phases, phase::ResponseMap responses,
      std::shared_ptr<connect::Circuit> topology, const id::Node& nodeID, std::uint32_t batchSize,
      fastRNG::StreamGenerator* rngStreamGen, std::shared_ptr<gpumaths::StreamPool> streamPool,
      const std::string& localIP);

  // The counter and the change signal, shared with the phases' state
  // functions so that a phase never refers back to its round.
  struct sharedState {
    std::atomic<std::uint32_t> counter{0};
    std::atomic<bool> ended{false};
    StateSignal signal;
  };

  id::Round id_ = 0;
  cyclic::Group grp_;
  std::shared_ptr<Buffer> buffer_;
  std::uint32_t batchSize_ = 0;
  std::shared_ptr<connect::Circuit> topology_;
  std::shared_ptr<sharedState> state_ = std::make_shared<sharedState>();
  std::unordered_map<phase::Type, std::size_t> phaseMap_;
  std::vector<std::shared_ptr<phase::Phase>> phases_;
  phase::ResponseMap responses_;
  corvane::Queue<std::monostate> metricsReadyChan_{1};
  std::shared_ptr<gpumaths::StreamPool> streamPool_;

  // Guards the round's record and the round-trip fields.
  mutable std::mutex metricsMu_;
  measure::RoundMetrics roundMetrics_;
  bool rtStarted_ = false;
  measure::Time rtStartTime_{};
  measure::Time rtEndTime_{};
};

// Makes a round from its phases (called when the node starts precomputing):
// builds every phase's graph for batchSize, sizes the buffer to the largest
// expanded batch size, connects each phase to the round, draws the round's
// secrets, prepares the last node's key lists, and links every graph with
// the group and these source values, in this order, each as a pointer in a
// std::any: Buffer*, globals::UserRegistry*, fastRNG::StreamGenerator*,
// gpumaths::StreamPool* (null: no accelerator). The registry and the stream
// generator must outlive the round. Error: batchSize 0.
Result<std::shared_ptr<Round>> New(const cyclic::Group& grp, globals::UserRegistry* userDB,
                                   id::Round roundID,
                                   std::vector<std::shared_ptr<phase::Phase>> phases,
                                   phase::ResponseMap responses,
                                   std::shared_ptr<connect::Circuit> topology,
                                   const id::Node& nodeID, std::uint32_t batchSize,
                                   fastRNG::StreamGenerator* rngStreamGen,
                                   std::shared_ptr<gpumaths::StreamPool> streamPool,
                                   const std::string& localIP);

}  // namespace corvane::round
