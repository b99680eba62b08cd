// The round manager: the rounds this node takes part in, by round id.
//
// Safe for concurrent use from any thread (a reader-writer lock guards the
// map; the rounds themselves are thread-safe). HandleIncomingComm blocks as
// Round::HandleIncomingComm does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "primitives/id/id.h"
#include "server/internal/phase/phase.h"
#include "server/internal/round/round.h"

namespace corvane::round {

// Hands the pages of freed memory back to the system (glibc's malloc_trim:
// every arena, not only the top of each). A released round frees a few
// MiB of short-lived numbers scattered between longer-lived allocations;
// malloc keeps those pages, so without this the node's resident memory
// climbs by part of a round's data each round though its heap does not.
// Called once per released round; a no-op on other C libraries.
void ReturnFreedMemory();
// Caps glibc's malloc arenas at kMallocArenas for the process (unless
// MALLOC_ARENA_MAX is set in the environment, which then holds). By
// default every new thread that meets a busy arena may get one of its
// own, up to eight per core; the node starts short-lived threads for every
// round, and each arena keeps pages the trim above cannot hand back while
// a few live allocations sit in them, so the resident memory rises round
// after round though the heap in use stays the same. Called once at
// start-up, before the node's threads.
inline constexpr int kMallocArenas = 2;
void LimitMallocArenas();

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores the round under its id, replacing any round of that id.
  void AddRound(std::shared_ptr<Round> r);
  // "Could not find Round ID: <id>" when there is none.
  Result<std::shared_ptr<Round>> GetRound(id::Round roundID) const;
  // A type number below 0 or above 8 gives "Invalid phase Type Number: <n>";
  // otherwise the round's phase of that type.
  Result<std::shared_ptr<phase::Phase>> GetPhase(id::Round roundID, std::int32_t phaseType) const;
  void DeleteRound(id::Round roundID);
  // Gives up every round held (Round::End), for a node that stops: no
  // phase goes on and no caller waits for one. The rounds stay stored.
  void EndAll();

  // The round and the phase that a message with `tag` feeds (see
  // Round::HandleIncomingComm), or the first error met.
  Result<std::pair<std::shared_ptr<Round>, std::shared_ptr<phase::Phase>>> HandleIncomingComm(
      id::Round roundID, const std::string& tag) const {
    return HandleIncomingComm(roundID, tag, kIncomingCommTimeout);
  }
  Result<std::pair<std::shared_ptr<Round>, std::shared_ptr<phase::Phase>>> HandleIncomingComm(
      id::Round roundID, const std::string& tag, std::chrono::nanoseconds limit) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<id::Round, std::shared_ptr<Round>> roundMap_;
};

// A round and the phase it is at, as a transmission handler starts from.
struct RoundAtPhase {
  std::shared_ptr<Round> At;
  std::shared_ptr<phase::Phase> Current;
};

// Which text a missing round gets: the unary transmission of a phase's
// output says "Received completed batch for round N that doesn't exist",
// the others "Could not retrieve round N from manager".
enum class MissingRound { CompletedBatch, Other };

// The round `roundID` of `manager` and its current phase; "Round N has no
// current phase" when it has none.
Result<RoundAtPhase> CurrentPhase(const Manager& manager, id::Round roundID, MissingRound missing);

}  // namespace corvane::round
