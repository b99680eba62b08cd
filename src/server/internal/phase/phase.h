// A phase: one step of the cMix protocol inside one round.
//
// A phase wraps the graph that does the step's arithmetic, its type, the
// handler that transmits its output to the next node, its time limit and
// whether its result must be verified before the round moves on. The round
// owns the phase states: it connects each phase to itself once
// (ConnectToRound) and supplies the functions that read and move them.
//
// Phases are shared (std::shared_ptr) by their round, the resource queue and
// the handlers of incoming messages. AttemptToQueue, Send, Input, GetState
// and Measure may be called from any thread while the graph runs; the
// counters are atomic and the event record has its own lock. ConnectToRound
// is called by the round before the phase is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/queue.h"
#include "primitives/id/id.h"
#include "server/internal/measure/measure.h"
#include "server/internal/phase/type.h"
#include "server/services/chunk.h"

namespace mixmessages {
class Slot;
}
namespace corvane::services {
class Graph;
}

namespace corvane::phase {

// Moves the phase from `from` to `to` if and only if it is in `from` now;
// reports whether it did. Supplied by the round.
using Transition = std::function<bool(State from, State to)>;
// The phase's current state. Supplied by the round.
using GetState = std::function<State()>;

// The next finished output range of the phase's graph; nothing once the
// graph has delivered all of it (the call that finds the end also marks the
// phase finished).
using GetChunk = std::function<std::optional<services::Chunk>()>;
// The outgoing wire slot for one slot index.
using GetMessage = std::function<::mixmessages::Slot(std::uint32_t index)>;

// The server instance as seen by transmission handlers: an opaque,
// non-owning reference that a handler converts (dynamic_cast) to the
// instance type it works with, and refuses when it is of another kind. The
// node's server instance derives from it, and so may an in-process test
// driver. It outlives every round.
class GenericInstance {
 public:
  virtual ~GenericInstance() = default;
};

// A transmission handler: sends the phase's output to the next node. Runs on
// its own thread beside the phase's graph; an error stops the node.
using Transmit = std::function<Status(id::Round roundID, GenericInstance* instance,
                                      const GetChunk& getChunk, const GetMessage& getMessage)>;

// What a phase is made from.
struct Definition {
  std::shared_ptr<services::Graph> Graph;
  phase::Type Type = PrecompGeneration;
  Transmit TransmissionHandler;
  std::chrono::nanoseconds Timeout{0};
  bool DoVerification = false;
};

class Phase {
 public:
  virtual ~Phase() = default;

  // Hands the phase to the resource queue exactly once: the first call puts
  // it on `queue` (waiting for room) and returns true; every later call
  // returns false at once. False as well when the queue is closed.
  virtual bool AttemptToQueue(Queue<std::shared_ptr<Phase>>& queue) = 0;
  // Same round and same type.
  virtual bool Cmp(const Phase& other) const = 0;
  // Called once by the round; a second call is logged at FATAL (without
  // stopping) and ignored.
  virtual void ConnectToRound(id::Round roundID, Transition transition, phase::GetState getState) = 0;
  virtual std::shared_ptr<services::Graph> GetGraph() const = 0;
  // A copy of the phase's event record.
  virtual measure::Metrics GetMeasure() const = 0;
  virtual id::Round GetRoundID() const = 0;
  // Initialized for a phase not yet connected to a round.
  virtual State GetState() const = 0;
  virtual std::chrono::nanoseconds GetTimeout() const = 0;
  virtual Transmit GetTransmissionHandler() const = 0;
  virtual phase::Type GetType() const = 0;
  // Passes the slot to the graph stream's Input; its error is returned as is.
  virtual Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) = 0;
  virtual bool IsQueued() const = 0;
  // Records the tag in the event record and logs the measurement report at
  // DEBUG.
  virtual void Measure(std::string_view tag) = 0;
  // Feeds a range whose slots the stream already holds into the graph; the
  // first send of the phase records "Receive First Slot".
  virtual void Send(services::Chunk chunk) = 0;
  // "phase.phase{roundID: <id>, phaseType: <type>}"
  virtual std::string String() const = 0;
  // Marks the end of the phase's output: with verification Active ->
  // Computed, else Computed -> Verified; without verification Active ->
  // Verified. Stops the process when no such move is possible.
  virtual void UpdateFinalStates() = 0;
};

// A phase of the definition, not connected to any round.
std::shared_ptr<Phase> New(Definition def);

// Fails when the phase's graph was ended while it ran (its round given up,
// the node stopping): its output is then incomplete and a transmission
// handler must not pass it on as the phase's result.
Status RefuseEnded(const Phase& p, id::Round roundID);

}  // namespace corvane::phase
