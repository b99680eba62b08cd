// The round updates the permissioning server announced: the last 10000,
// indexed by UpdateID. An update identifier is stored once; a second update
// with the same identifier is refused.
//
// Thread safety: safe from any thread (the ring buffer's lock); writers are
// the permissioning poll, readers the request handlers.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "comms/network/dataStructures/roundinfo.h"
#include "primitives/ring/ring.h"

namespace corvane::dataStructures {

class Updates {
 public:
  static constexpr int kCapacity = 10000;

  Updates();

  // Stores the update under its UpdateID, only into an empty slot. Errors:
  // the ring's ("... id is older than first tracked", "... comp function
  // returned false" for an identifier already stored), a null update, an
  // UpdateID beyond kMaxTrackedID.
  Status AddRound(RoundInfoPtr info);
  // The update with that UpdateID. Errors are wrapped as "Failed to get
  // update with id %d": an identifier outside the tracked ones, or a
  // skipped one.
  Result<RoundInfoPtr> GetUpdate(std::int64_t id) const;
  // Every stored update with an UpdateID above `id`, oldest first; skipped
  // identifiers are left out; an empty list on any error.
  std::vector<RoundInfoPtr> GetUpdates(std::int64_t id) const;
  // The newest UpdateID; -1 when none is stored.
  std::int64_t GetLastUpdateID() const;

 private:
  ring::Buff<mixmessages::RoundInfo> updates_;
};

}  // namespace corvane::dataStructures
