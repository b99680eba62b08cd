// The node's rounds as its operator's monitoring sees them, taken from the
// activity changes (every round passes PRECOMPUTING, STANDBY, REALTIME,
// COMPLETED; a round that does not is failed):
//   corvane_rounds_total{outcome="completed"|"failed"}
//   corvane_precomputation_duration_seconds  PRECOMPUTING to STANDBY
//   corvane_realtime_duration_seconds        REALTIME to COMPLETED
//   corvane_realtime_slots_total             slots of completed realtimes
//   corvane_last_round_id                    the last round made here
#pragma once

#include <cstdint>
#include <functional>

#include "server/internal/state/machine.h"

namespace corvane::node {

// The handler table with every entry (empty ones too) wrapped so that each
// change is counted before its handler runs. A round counts as failed when
// the node enters ERROR or WAITING while one is under way (that is, after
// PRECOMPUTING and before COMPLETED).
// `batchSize` gives the batch size of the round that completes (asked on
// entering COMPLETED; empty counts no slots).
state::Changes ObserveRounds(state::Changes changes, std::function<std::uint32_t()> batchSize = {});

// The round this node just made (the PRECOMPUTING handler calls it once the
// round exists).
void NoteRoundCreated(std::uint64_t roundID);

}  // namespace corvane::node
