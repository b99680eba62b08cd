// Module: one vertex of a graph, applying one cryptographic operation
// (its Cryptop, through its adapter) to whole assignments of a batch on its
// own worker threads.
//
// A module definition is a package-level value written with designated
// initialisers, e.g.
//   const services::Module ModuleGenerate{.Adapt = generate, .Cryptop = &op,
//                                         .InputSize = 0, .Name = "Generate"};
// Definitions are never added to a graph: a graph initialiser wires copies
// made with DeepCopy. The fields after the declaration part are the graph's
// own state, set by Graph (wiring and Build) and the worker threads; callers
// only read them. Every field has a default member initialiser so that a
// definition may leave any of them out.
//
// Thread safety: the declaration fields and the wiring are set on one thread
// before Run; afterwards the work list and the input queue are safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "server/services/assignment.h"
#include "server/services/chunk.h"
#include "server/services/stream.h"

namespace corvane::cryptops {
class Cryptop;
}

namespace corvane::services {

// A module's work function: converts the stream and the cryptop to the
// kinds it works on (ErrTypeAssert when either is of another kind) and
// applies the operation to every index of the chunk.
using adapter = std::function<Status(Stream& stream, const cryptops::Cryptop* cryptop, Chunk chunk)>;

// Called when a module or the graph input fails; for the graph input the
// module name is "input".
using ErrorCallback =
    std::function<void(const std::string& graphName, const std::string& moduleName, const Error& err)>;

// Records a timestamped event (used by the graph input).
using Measure = std::function<void(const std::string& tag)>;

// A bounded FIFO of chunks; capacity 0 hands each chunk directly from a
// sender to a waiting receiver.
using IO_Notify = Queue<Chunk>;

// InputSize values with a meaning of their own.
inline constexpr std::uint32_t AutoInputSize = 0;  // derived from the cryptop
inline constexpr std::uint32_t InputIsBatchSize = 0xFFFFFFFFu;  // whole batch
// NumThreads 0: the generator's default.
inline constexpr std::uint8_t AutoNumThreads = 0;

// The input side of a module.
struct moduleInput {
  // Makes a new queue of that capacity and marks it open.
  void open(std::uint32_t capacity);
  // Closes the queue if this call swaps the open flag from 1 to 0, so the
  // queue is closed exactly once whichever threads race for it; true for
  // the call that closed it.
  bool closeInput();

  std::unique_ptr<IO_Notify> input;
  std::atomic<std::uint32_t> isOpen{0};
};

struct Module {
  // --- Declaration (what a definition sets) ---
  adapter Adapt{};
  const cryptops::Cryptop* Cryptop = nullptr;
  // Slots per assignment; AutoInputSize or InputIsBatchSize as above.
  std::uint32_t InputSize = 0;
  // Fraction (0.0 to 1.0) of the expanded batch whose assignments must be
  // complete before this module is handed any of them.
  float StartThreshold = 0;
  std::string Name{};
  std::uint8_t NumThreads = 0;
  // When non-zero: the module runs at most one worker per this many
  // assignments of the expanded batch (at least one worker). For modules
  // whose work per assignment is a few modular products: on a small batch
  // every worker beyond that only waits for a chunk, and each chunk handed
  // to a waiting worker costs a thread wake-up.
  std::uint32_t ChunksPerThread = 0;

  // --- Graph state ---
  services::moduleInput in{};
  std::uint64_t id = 0;
  // Edges in the order they were added; the graph owns every module.
  std::vector<Module*> inputModules{};
  std::vector<Module*> outputModules{};
  std::unique_ptr<services::assignmentList> workList{};
  bool used = false;
  bool copy = false;

  // A fresh copy holding only the declaration fields, marked as a copy.
  // Stops the process with "cannot copy a module which is in use" when this
  // module has been added to a graph.
  std::shared_ptr<Module> DeepCopy() const;

  std::uint64_t GetID() const { return id; }

  // Fills NumThreads and InputSize from the defaults; stops the process with
  // "Module %s cannot have an input size less than %v" when the input size
  // is below the minimum.
  void checkParameters(std::uint32_t minInputSize, std::uint8_t defaultNumThreads);
  // Makes the work list for an expanded batch of n slots and applies
  // ChunksPerThread to NumThreads; stops the process on a start threshold
  // outside [0, 1] or an input size that does not divide n.
  void buildAssignments(std::uint32_t n);
};

}  // namespace corvane::services
