// The newest information about each announced round: the last 1000 rounds,
// indexed by round ID. A round's entry is replaced only by an update with a
// larger UpdateID.
//
// Thread safety: safe from any thread (the ring buffer's lock); writers are
// the permissioning poll, readers the request handlers.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "comms/network/dataStructures/roundinfo.h"
#include "primitives/id/id.h"
#include "primitives/ring/ring.h"

namespace corvane::dataStructures {

class Data {
 public:
  static constexpr int kCapacity = 1000;

  Data();

  // Stores the round under its ID when the slot is empty or holds an update
  // with a smaller UpdateID. Errors: the ring's ("... id is older than first
  // tracked", "... comp function returned false"), a null update, an ID
  // beyond kMaxTrackedID.
  Status UpsertRound(RoundInfoPtr info);
  // The round's newest update. Errors are wrapped as "Failed to get update
  // with id %d": an ID outside the tracked ones, or a skipped ID.
  Result<RoundInfoPtr> GetRound(id::Round id) const;
  // The newest round ID; -1 when none is stored.
  std::int64_t GetLastRoundID() const;

 private:
  ring::Buff<mixmessages::RoundInfo> rounds_;
};

}  // namespace corvane::dataStructures
