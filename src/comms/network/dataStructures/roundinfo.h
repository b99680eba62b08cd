// What the two round stores share: the stored form of a round update and the
// checks that turn its unsigned wire identifiers into ring identifiers.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "base/error.h"
#include "comms/mixmessages/mixmessages.h"

namespace corvane::dataStructures {

// A received round update. Stored and handed out as shared, immutable values:
// readers keep theirs however long they need.
using RoundInfoPtr = std::shared_ptr<const mixmessages::RoundInfo>;

// The largest identifier the stores track (the ring's identifiers are
// signed, -1 standing for an empty slot).
inline constexpr std::uint64_t kMaxTrackedID = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The update's fields with their names, as error messages show it.
std::string Describe(const mixmessages::RoundInfo& info);

// Refuses a null update and a wire identifier (`what` names the field) the
// ring cannot track.
Status CheckTrackable(const RoundInfoPtr& info, std::uint64_t id, std::string_view what);

}  // namespace corvane::dataStructures
