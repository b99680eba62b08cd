/*
 * Files round updates in a ring under their UpdateID, so several updates of one round can be held
 * side by side, and serves a single update or those newer than a given ID.
 */
#include "comms/network/dataStructures/updates.h"

#include <utility>

namespace corvane::dataStructures {

Updates::Updates()
    : updates_(
          kCapacity, [](const mixmessages::RoundInfo& r) { return static_cast<std::int64_t>(r.updateid()); },
          Describe) {}

Status Updates::AddRound(RoundInfoPtr info) {
  if (auto st = CheckTrackable(info, info ? info->updateid() : 0, "UpdateID"); !st) return st;
  // The test passes only for an empty slot, so a repeated UpdateID does not replace the stored
  // update.
  return updates_.UpsertById(std::move(info), [](const RoundInfoPtr& stored, const RoundInfoPtr&) { return !stored; });
}

Result<RoundInfoPtr> Updates::GetUpdate(std::int64_t id) const {
  auto got = updates_.GetById(id);
  if (!got) return Fail(Wrapf(got.error(), "Failed to get update with id {}", id));
  if (!*got) return Fail(Wrapf(Errorf("no update is stored under id {}", id), "Failed to get update with id {}", id));
  return *got;
}

std::vector<RoundInfoPtr> Updates::GetUpdates(std::int64_t id) const {
  std::vector<RoundInfoPtr> out;
  auto got = updates_.GetNewerById(id);
  // A ring error gives an empty list, the same as nothing newer.
  if (!got) return out;
  for (auto& u : *got) {
    if (u) out.push_back(std::move(u));
  }
  return out;
}

std::int64_t Updates::GetLastUpdateID() const { return updates_.GetNewestId(); }

}  // namespace corvane::dataStructures
