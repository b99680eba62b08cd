// The holder of a group that is set once from its JSON text (the "Cmix" or
// "E2e" member of a network definition document).
//
// The first text is kept as given and its group built from it. Later
// texts are accepted when they give the same prime and generator (however
// written: "0x", blanks, line breaks, case of the hex digits, any small
// prime), and refused otherwise: the node cannot follow a change of group
// without a restart.
//
// Thread safety: every operation may be called from any thread (a
// reader-writer lock of its own).
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/cyclic/group.h"

namespace corvane::dataStructures {

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Sets the group from its JSON text, once.
  //   - Unset: the text is stored, read as an ndf.Group ("Unable to update
  //     group: Unable to marshal new group: ..." when it is not one) and
  //     the group built from its prime and generator (group texts, see
  //     cyclic::ParseGroupNumber; "Unable to update group: ..." when either is
  //     not hexadecimal). On either error the text stays stored and the
  //     group absent.
  //   - Set: the same text, or one of the same prime and generator, is
  //     accepted with no change; any other gives "Attempt to modify an
  //     already initialized group".
  Status Update(std::string_view text);

  // The group; absent until a text gave one.
  std::optional<cyclic::Group> Get() const;
  // The stored text; empty until set.
  std::string GetString() const;

 private:
  mutable std::shared_mutex mu_;
  std::string groupString_;
  std::optional<cyclic::Group> cyclicGroup_;
};

}  // namespace corvane::dataStructures
