/*
 * Finds rounds by id for callers on many threads. A lookup copies the shared pointer under the
 * shared lock and lets the lock go before the round is used, so a handler waiting inside a round
 * does not hold up AddRound or DeleteRound. Failures travel up as error results, with CurrentPhase
 * adding its own text. Two process-wide helpers tune glibc's malloc and do nothing in other
 * builds.
 */
#include "server/internal/round/manager.h"

#include <cstdlib>
#include <mutex>
#include <vector>

// Under AddressSanitizer and ThreadSanitizer the sanitizer's allocator
// serves every allocation and glibc's arenas are never set up: trimming
// them means nothing there, and malloc_trim was seen to fault walking them
// from the buffer-release timer. The glibc tuning is for the node's own
// builds only.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define CORVANE_GLIBC_MALLOC 1
#include <malloc.h>
#endif

namespace corvane::round {

void ReturnFreedMemory() {
#if defined(CORVANE_GLIBC_MALLOC)
  malloc_trim(0);
#endif
}

void LimitMallocArenas() {
#if defined(CORVANE_GLIBC_MALLOC)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void Manager::AddRound(std::shared_ptr<Round> r) {
  // Read the id first: r is empty once it has been moved into the map.
  auto roundID = r->GetID();
  std::unique_lock lock(mu_);
  roundMap_[roundID] = std::move(r);
}

Result<std::shared_ptr<Round>> Manager::GetRound(id::Round roundID) const {
  std::shared_lock lock(mu_);
  auto it = roundMap_.find(roundID);
  if (it == roundMap_.end()) return Fail(Errorf("Could not find Round ID: {}", roundID));
  return it->second;
}

Result<std::shared_ptr<phase::Phase>> Manager::GetPhase(id::Round roundID,
                                                        std::int32_t phaseType) const {
  // The range check comes before the cast to phase::Type. 9 stops here, while 8 passes and fails
  // in the round if it has no such phase.
  if (phaseType < 0 || phaseType > 8) {
    return Fail(Errorf("Invalid phase Type Number: {}", phaseType));
  }
  auto r = GetRound(roundID);
  if (!r) return Fail(r.error());
  return (*r)->GetPhase(static_cast<phase::Type>(phaseType));
}

void Manager::DeleteRound(id::Round roundID) {
  std::unique_lock lock(mu_);
  // Drops only the map's reference; a handler still holding the round keeps it alive. An unknown
  // id changes nothing.
  roundMap_.erase(roundID);
}

void Manager::EndAll() {
  // Copy the pointers so that End, which kills graphs, runs without the map lock. A round added
  // after the copy is not ended by this call.
  std::vector<std::shared_ptr<Round>> rounds;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, r] : roundMap_) rounds.push_back(r);
  }
  for (const auto& r : rounds) r->End();
}

Result<std::pair<std::shared_ptr<Round>, std::shared_ptr<phase::Phase>>> Manager::HandleIncomingComm(
    id::Round roundID, const std::string& tag, std::chrono::nanoseconds limit) const {
  auto r = GetRound(roundID);
  if (!r) return Fail(r.error());
  auto p = (*r)->HandleIncomingComm(tag, limit);
  if (!p) return Fail(p.error());
  return std::make_pair(*r, *p);
}

Result<RoundAtPhase> CurrentPhase(const Manager& manager, id::Round roundID, MissingRound missing) {
  auto r = manager.GetRound(roundID);
  if (!r) {
    if (missing == MissingRound::CompletedBatch) {
      return Fail(Errorf("Received completed batch for round {} that doesn't exist: {}", roundID, r.error().Text()));
    }
    return Fail(Errorf("Could not retrieve round {} from manager  {}", roundID, r.error().Text()));
  }
  // Null once the round's counter has passed its last phase.
  auto p = (*r)->GetCurrentPhase();
  if (!p) return Fail(Errorf("Round {} has no current phase", roundID));
  return RoundAtPhase{*r, std::move(p)};
}

}  // namespace corvane::round
