#include "comms/network/dataStructures/group.h"

#include <mutex>

#include "crypto/cyclic/text.h"
#include "primitives/ndf/ndf.h"

namespace corvane::dataStructures {

namespace {

// The group a text describes, with the message of the step that failed.
Result<cyclic::Group> groupOf(std::string_view text) {
  auto g = ndf::UnmarshalGroup(text);
  if (!g) return Fail(Wrap(g.error(), "Unable to marshal new group"));
  return cyclic::NewGroupFromText(g->Prime, g->Generator);
}

}  // namespace

Status Group::Update(std::string_view text) {
  std::unique_lock lock(mu_);
  if (!groupString_.empty()) {
    if (text == groupString_) return Ok();
    // Another text of the same numbers is the same group. Compared by the
    // fingerprint of (p, g) and then by value, so a fingerprint collision
    // cannot pass a different group.
    if (cyclicGroup_) {
      auto other = groupOf(text);
      if (other && other->GetFingerprint() == cyclicGroup_->GetFingerprint() &&
          other->GetP().Cmp(cyclicGroup_->GetP()) == 0 && other->GetG().Cmp(cyclicGroup_->GetG()) == 0) {
        return Ok();
      }
    }
    return Fail("Attempt to modify an already initialized group");
  }
  groupString_ = std::string(text);
  auto g = groupOf(text);
  if (!g) return Fail(Wrap(g.error(), "Unable to update group"));
  cyclicGroup_ = std::move(*g);
  return Ok();
}

std::optional<cyclic::Group> Group::Get() const {
  std::shared_lock lock(mu_);
  return cyclicGroup_;
}

std::string Group::GetString() const {
  std::shared_lock lock(mu_);
  return groupString_;
}

}  // namespace corvane::dataStructures
