/*
 * Files round updates in a ring under their round ID, after checks that keep unsigned wire numbers
 * within the ring's signed range. Describe and CheckTrackable also serve the store that files
 * updates by UpdateID.
 */
#include "comms/network/dataStructures/round.h"

#include <utility>

#include "comms/mixmessages/text.h"

namespace corvane::dataStructures {

std::string Describe(const mixmessages::RoundInfo& info) {
  return "{" + mixmessages::CompactTextString(info) + "}";
}

Status CheckTrackable(const RoundInfoPtr& info, std::uint64_t id, std::string_view what) {
  // Null is tested first because Describe below dereferences the pointer.
  if (!info) return Fail("Did not upsert an empty round update");
  if (id > kMaxTrackedID) {
    return Fail(Errorf("Did not upsert value {}; {} {} is beyond the largest tracked id {}", Describe(*info), what, id,
                       kMaxTrackedID));
  }
  return Ok();
}

Data::Data()
    : rounds_(
          kCapacity, [](const mixmessages::RoundInfo& r) { return static_cast<std::int64_t>(r.id()); }, Describe) {}

Status Data::UpsertRound(RoundInfoPtr info) {
  if (auto st = CheckTrackable(info, info ? info->id() : 0, "ID"); !st) return st;
  // With UpdateID 5 stored, 7 replaces it, while 5 or 4 is refused.
  return rounds_.UpsertById(std::move(info), [](const RoundInfoPtr& stored, const RoundInfoPtr& incoming) {
    return !stored || stored->updateid() < incoming->updateid();
  });
}

Result<RoundInfoPtr> Data::GetRound(id::Round id) const {
  auto wrap = [id](const Error& e) { return Fail(Wrapf(e, "Failed to get update with id {}", id)); };
  if (id > kMaxTrackedID) return wrap(Errorf("requested id {} is beyond the largest tracked id {}", id, kMaxTrackedID));
  auto got = rounds_.GetById(static_cast<std::int64_t>(id));
  if (!got) return wrap(got.error());
  // The ring can succeed with a null pointer for an ID that was skipped, so success alone does not
  // mean a round was found.
  if (!*got) return wrap(Errorf("no round is stored under id {}", id));
  return *got;
}

std::int64_t Data::GetLastRoundID() const { return rounds_.GetNewestId(); }

}  // namespace corvane::dataStructures
