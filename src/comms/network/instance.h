// The node's view of the network as the permissioning server describes it:
// the partial and full network definition documents, the cMix and
// end-to-end groups taken from them, the round updates announced so far and
// the newest information about each round.
//
// Every document and every round update from outside is verified against
// the RSA key of the "Permissioning" host before it is stored. The instance
// also adds a connection host for every node and gateway a document names
// (never replacing one already present).
//
// Thread safety: every operation may be called from any thread. The
// documents, groups and round stores have locks of their own; writers (new
// documents, round updates, hosts) are serialised by one writer lock, so a
// check-then-add of a host cannot race another. The comms object is held as
// a shared pointer that SetProtoComms replaces atomically: a call that
// already took the old one finishes with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "comms/connect/comms.h"
#include "comms/mixmessages/mixmessages.h"
#include "comms/network/dataStructures/group.h"
#include "comms/network/dataStructures/round.h"
#include "comms/network/dataStructures/roundinfo.h"
#include "comms/network/dataStructures/updates.h"
#include "comms/network/securedndf.h"
#include "crypto/cyclic/group.h"
#include "primitives/id/id.h"
#include "primitives/ndf/ndf.h"

namespace corvane::network {

// The identifier of the permissioning server's host.
inline constexpr const char* kPermissioningId = "Permissioning";
std::string GetPermissioningId();

class Instance {
 public:
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Verifies the message with the "Permissioning" host's key and stores it
  // as the new partial (full) document, then sets the groups from it.
  // Errors, each leaving the previous document and groups in place:
  //   - "Cannot update the partial ndf when it is nil" (full: "... the full
  //     ndf ...") when the instance was made without that document;
  //   - "Could not get permissioning Public Keyfor NDF partial verification"
  //     (full: "... for full NDF verification") when there is no
  //     "Permissioning" host or it has no key;
  //   - "Could not validate NDF: ..." for a signature that does not verify,
  //     "Could not decode the NDF: ..." for a text that does not decode;
  //   - "Unable to update cmix group: ..." / "Unable to update e2e group:
  //     ..." for a document whose group differs from the one held (the
  //     document is then not stored either).
  Status UpdatePartialNdf(const mixmessages::NDF& message);
  Status UpdateFullNdf(const mixmessages::NDF& message);

  // Verifies the round update with the "Permissioning" host's key, then
  // stores it in the update store and then the round store. Errors:
  // "Could not get permissioning Public Keyfor round info verification",
  // "Could not validate the roundInfo signature: {...}: <cause>", an ID or
  // UpdateID beyond the tracked range (refused before anything is stored),
  // an UpdateID already stored ("... comp function returned false") or
  // older than the oldest tracked one; then the round store's errors (a
  // round already held with a larger or equal UpdateID).
  Status RoundUpdate(const mixmessages::RoundInfo& info);

  // Null when the instance was made without that document.
  const SecuredNdf* GetPartialNdf() const { return partial_.get(); }
  const SecuredNdf* GetFullNdf() const { return full_.get(); }

  // The groups; absent until set.
  std::optional<cyclic::Group> GetCmixGroup() const { return cmixGroup_.Get(); }
  std::optional<cyclic::Group> GetE2EGroup() const { return e2eGroup_.Get(); }
  // The JSON texts the groups were set from; empty until set.
  std::string GetCmixGroupString() const { return cmixGroup_.GetString(); }
  std::string GetE2EGroupString() const { return e2eGroup_.GetString(); }

  // Forwarded to the round stores.
  Result<dataStructures::RoundInfoPtr> GetRound(id::Round id) const { return roundData_.GetRound(id); }
  Result<dataStructures::RoundInfoPtr> GetRoundUpdate(std::int64_t updateID) const {
    return roundUpdates_.GetUpdate(updateID);
  }
  // Every stored update with an UpdateID above `updateID`, oldest first.
  std::vector<dataStructures::RoundInfoPtr> GetRoundUpdates(std::int64_t updateID) const {
    return roundUpdates_.GetUpdates(updateID);
  }
  // -1 when none is stored.
  std::int64_t GetLastRoundID() const { return roundData_.GetLastRoundID(); }
  std::int64_t GetLastUpdateID() const { return roundUpdates_.GetLastUpdateID(); }

  // Adds a host for every gateway (identifier: its node's text followed by
  // "-Gateway") or every node of the full document, else of the partial
  // one (else "No ndf currently stored"), unless the comms already hold a
  // host of that identifier. Hosts: the address and certificate of the
  // document, limited retries, auth on. The first failure ends the walk:
  // "Could not add gateway host <id>: <cause>" / "Could not add node host
  // <id>: <cause>"; a gateway without a node at its position, and a node
  // whose identifier is not 32 bytes, are such failures.
  Status UpdateGatewayConnections();
  Status UpdateNodeConnections();

  // Whether the current document (the full one, else the partial one) lists
  // a node whose identifier text is `idText`.
  bool IsNetworkNode(std::string_view idText) const;

  // Registration.Address / Registration.TlsCertificate of the full
  // document, else of the partial one, else empty.
  std::string GetPermissioningAddress() const;
  std::string GetPermissioningCert() const;

  // The comms whose host map receives the hosts and holds the
  // "Permissioning" host.
  std::shared_ptr<connect::ProtoComms> GetProtoComms() const;
  // Replaces the comms (the server instance does so when it restarts its
  // comms). Calls in flight finish with the comms they took. A null
  // pointer is ignored.
  void SetProtoComms(std::shared_ptr<connect::ProtoComms> comms);

 private:
  friend Result<std::unique_ptr<Instance>> NewInstance(std::shared_ptr<connect::ProtoComms> comms,
                                                       const ndf::NetworkDefinition* partial,
                                                       const ndf::NetworkDefinition* full);
  Instance() = default;

  Status updateNdf(SecuredNdf* holder, const mixmessages::NDF& message, const char* nilText,
                   const char* noKeyText);
  // The key of the "Permissioning" host, or null when there is none.
  std::shared_ptr<connect::Host> permissioningHost() const;
  // The full document, else the partial one, else null.
  std::shared_ptr<const ndf::NetworkDefinition> current() const;

  mutable std::mutex commsMu_;
  std::shared_ptr<connect::ProtoComms> comm_;
  dataStructures::Group cmixGroup_;
  dataStructures::Group e2eGroup_;
  std::unique_ptr<SecuredNdf> partial_;
  std::unique_ptr<SecuredNdf> full_;
  dataStructures::Updates roundUpdates_;
  dataStructures::Data roundData_;
  // Serialises the writers (document and round updates, hosts).
  std::mutex writeMu_;
};

// A new instance over `comms` (not null) with either document or both
// (null when absent), each hashed at once. The groups are taken from the
// full document when its prime is not empty, else from the partial one.
// Errors: "Cannot create a network instance without an NDF", "Could not
// create secured partial ndf: ..." / "... full ndf: ...", "No cmix group
// was found in either NDF", and "Unable to set cmix group: ..." /
// "Unable to set e2e group: ..." when a group text given does not build a
// group: the node cannot run without its cMix group. An end-to-end group
// whose prime is empty in both documents stays unset.
Result<std::unique_ptr<Instance>> NewInstance(std::shared_ptr<connect::ProtoComms> comms,
                                              const ndf::NetworkDefinition* partial,
                                              const ndf::NetworkDefinition* full);

}  // namespace corvane::network
