// A round's batch of the local network and its check: one message per slot
// from the registered clients, and the sent payloads looked for among what
// came out of the last node; the gaps from the rounds' metrics files.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "comms/mixmessages/mixmessages.h"
#include "crypto/cyclic/group.h"
#include "tools/client/registered.h"
#include "tools/localnet/runner.h"

namespace corvane::localrun {

struct NodeRun;

// The payload pairs sent, as numbers' bytes (see NumberText).
using SentPayloads = std::multiset<std::pair<std::string, std::string>>;

// A round's batch, built before the round's first node asks for it.
struct PreparedBatch {
  std::vector<mixmessages::Slot> slots;
  SentPayloads sent;
  std::string error;  // empty: built
};

// `batch` messages, one per slot in the round's topology order, the
// clients taking turns, each payload a random element of the group; the
// slots are built on a few threads.
PreparedBatch PrepareBatch(std::uint64_t round, std::uint32_t batch, const std::vector<std::string>& topology,
                           const std::vector<client::Registered>& clients, const cyclic::Group& group);

// The row's delivered and lost counts: the sent payload pairs found among
// the completed batch's.
void CountDelivered(RoundRow& row, const SentPayloads& sent, const std::vector<mixmessages::Slot>& done);

// Each row's gap from precomputation done to the first node's realtime
// start, from the metrics file the round's first node writes once the
// round is done (waited for a little while).
void ReadGaps(std::vector<RoundRow>& rows, const std::vector<NodeRun>& nodes);

}  // namespace corvane::localrun
