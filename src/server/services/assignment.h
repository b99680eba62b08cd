// The work list of one module: its batch cut into assignments (aligned
// ranges of `numSlots` slots) that fill up as ranges arrive from the
// graph input or from the modules in front, and the start threshold that
// holds completed assignments back until enough of the batch is complete.
//
// Thread safety: every operation may be called by many threads at once.
// An assignmentList is made once by Graph::Build and not moved afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "server/services/chunk.h"

namespace corvane::services {

// One unit of work of one module: [start, start + numSlots).
class assignment {
 public:
  assignment() = default;
  explicit assignment(std::uint32_t start) : start(start) {}
  assignment(const assignment&) = delete;
  assignment& operator=(const assignment&) = delete;

  // Adds `weight` slot contributions. Complete when the count reaches
  // `maxCount` exactly; a count that would pass it is the error "assignment
  // size overflow, Expected: <=%v, Got: %v from Weight: %v" and the
  // contribution is not kept, so the assignment stays as it was.
  Result<bool> Enqueue(std::uint32_t weight, std::uint32_t maxCount);

  // The chunk [start, start + n).
  Chunk GetChunk(std::uint32_t n) const { return Chunk(start, start + n); }

  std::uint32_t start = 0;
  std::atomic<std::uint32_t> count{0};
};

class assignmentList {
 public:
  // An empty list (no assignments).
  assignmentList() = default;
  // The list of a module over an expanded batch of `batchSize` slots:
  // batchSize / numSlots assignments (batchSize must be a multiple of
  // numSlots), each complete at `maxCount` contributions, holding completed
  // assignments back until `threshold` slots are complete.
  assignmentList(std::uint32_t batchSize, std::uint32_t numSlots, std::uint32_t maxCount,
                 std::uint32_t threshold);
  assignmentList(const assignmentList&) = delete;
  assignmentList& operator=(const assignmentList&) = delete;

  // Accounts for the slots of `chunk` and returns the assignments that may
  // now be handed to the module, as chunks. Assignments completed before the
  // threshold is reached are held and released exactly once, all together,
  // by the call that completes the held set. A chunk outside the batch, or
  // one that would overflow any assignment it touches, is an error and
  // changes nothing.
  Result<std::vector<Chunk>> PrimeOutputs(Chunk chunk);

  // Records that `n` more assignments have been handed to the module; true
  // once all of them have been. More than there are is the error
  // "completed more assignments then possible: %d > %d" (not counted).
  Result<bool> DenoteCompleted(std::uint32_t n);

  std::size_t NumAssignments() const { return assignments.size(); }
  const assignment& Get(std::size_t i) const { return assignments[i]; }
  std::uint32_t NumSlots() const { return numSlots; }
  std::uint32_t MaxCount() const { return maxCount; }
  std::uint32_t Threshold() const { return threshold; }
  std::uint32_t Completed() const { return completed.load(); }
  // The size of the held set once fixed, in assignments.
  std::optional<std::uint32_t> HeldSize() const;

 private:
  std::vector<assignment> assignments;
  std::atomic<std::uint32_t> waitingIndex{0};
  std::atomic<std::uint32_t> waitingAdded{0};
  std::atomic<std::uint32_t> completed{0};
  std::uint32_t numSlots = 0;
  std::uint32_t maxCount = 0;
  std::uint32_t threshold = 0;
  std::vector<Chunk> waiting;
  std::optional<std::uint32_t> heldSize;  // guarded by mu
  bool released = false;                  // guarded by mu
  // Serialises PrimeOutputs: the overflow check of a whole chunk against
  // all its assignments, and the hold-and-release of completed ones.
  mutable std::mutex mu;
};

}  // namespace corvane::services
