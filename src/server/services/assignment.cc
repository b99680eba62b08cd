#include "server/services/assignment.h"

#include <algorithm>

namespace corvane::services {

Result<bool> assignment::Enqueue(std::uint32_t weight, std::uint32_t maxCount) {
  std::uint32_t c = count.fetch_add(weight, std::memory_order_acq_rel) + weight;
  if (c > maxCount) {
    // Take the contribution back: an overflowing range must not leave the
    // assignment unable to complete.
    count.fetch_sub(weight, std::memory_order_acq_rel);
    return Fail(Errorf("assignment size overflow, Expected: <={}, Got: {} from Weight: {}", maxCount,
                       c, weight));
  }
  return c == maxCount;
}

assignmentList::assignmentList(std::uint32_t batchSize, std::uint32_t numSlots,
                               std::uint32_t maxCount, std::uint32_t threshold)
    : assignments(numSlots == 0 ? 0 : batchSize / numSlots),
      numSlots(numSlots),
      maxCount(maxCount),
      threshold(threshold),
      waiting(assignments.size()) {
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    assignments[i].start = static_cast<std::uint32_t>(i) * numSlots;
  }
}

std::optional<std::uint32_t> assignmentList::HeldSize() const {
  std::lock_guard lock(mu);
  return heldSize;
}

Result<std::vector<Chunk>> assignmentList::PrimeOutputs(Chunk chunk) {
  const std::uint64_t total = static_cast<std::uint64_t>(numSlots) * assignments.size();
  if (chunk.Begin() > chunk.End() || chunk.End() > total) {
    return Fail(Errorf("chunk [{}, {}) is outside the batch of {} slots", chunk.Begin(),
                       chunk.End(), total));
  }

  std::lock_guard lock(mu);

  // Check the whole chunk before counting any of it, so that a range that
  // overflows one assignment leaves every assignment as it was. All
  // contributions to this list are made under the lock, so the check holds.
  for (std::uint32_t p = chunk.Begin(), remaining = chunk.Len(); remaining > 0;) {
    std::uint32_t i = p / numSlots;
    std::uint32_t take = std::min(numSlots * (i + 1) - p, remaining);
    std::uint32_t c = assignments[i].count.load(std::memory_order_relaxed);
    if (static_cast<std::uint64_t>(c) + take > maxCount) {
      return Fail(Errorf("assignment size overflow, Expected: <={}, Got: {} from Weight: {}",
                         maxCount, static_cast<std::uint64_t>(c) + take, take));
    }
    remaining -= take;
    p += take;
  }

  std::vector<Chunk> ready;
  for (std::uint32_t p = chunk.Begin(), remaining = chunk.Len(); remaining > 0;) {
    std::uint32_t i = p / numSlots;
    std::uint32_t take = std::min(numSlots * (i + 1) - p, remaining);
    auto complete = assignments[i].Enqueue(take, maxCount);
    if (!complete) return Fail(complete.error());  // not reached: checked above
    if (*complete) ready.push_back(assignments[i].GetChunk(numSlots));
    remaining -= take;
    p += take;
  }

  // Hold completed assignments back until the threshold is reached. The
  // lock makes the reservation, the store and the release one step, so the
  // held set is released exactly once, by the call that fills its last
  // position, and never before every position is written.
  const auto k = static_cast<std::uint32_t>(ready.size());
  const std::uint32_t old = waitingIndex.fetch_add(k, std::memory_order_relaxed);
  if (old * numSlots >= threshold) return ready;

  std::copy(ready.begin(), ready.end(), waiting.begin() + old);
  if ((old + k) * numSlots >= threshold) heldSize = old + k;
  const std::uint32_t filled = waitingAdded.fetch_add(k, std::memory_order_relaxed) + k;
  if (!heldSize || filled != *heldSize || released) return std::vector<Chunk>{};
  released = true;
  return std::vector<Chunk>(waiting.begin(), waiting.begin() + *heldSize);
}

Result<bool> assignmentList::DenoteCompleted(std::uint32_t n) {
  const std::uint64_t c =
      static_cast<std::uint64_t>(completed.fetch_add(n, std::memory_order_acq_rel)) + n;
  if (c > assignments.size()) {
    completed.fetch_sub(n, std::memory_order_acq_rel);
    return Fail(Errorf("completed more assignments then possible: {} > {}", c, assignments.size()));
  }
  return c == assignments.size();
}

}  // namespace corvane::services
