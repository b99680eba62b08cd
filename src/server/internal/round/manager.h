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

}  // namespace corvane::round
