#include "comms/network/instance.h"

#include "crypto/tls/tls.h"
#include "primitives/log/log.h"

#include <utility>

#include <fmt/format.h>

#include "comms/mixmessages/signable.h"
#include "crypto/signature/signature.h"

namespace corvane::network {

std::string GetPermissioningId() { return kPermissioningId; }

namespace {

// Whether `text` would be accepted by a holder that holds `held` (empty:
// unset), without touching that holder: the holder's own rule, run on a
// scratch holder.
Status acceptsGroup(const std::string& held, const std::string& text) {
  // The scratch starts unset, so with nothing held the text is judged as a first group. Otherwise
  // the held text is replayed first, which gives the scratch the same state as the real holder
  // before the new text is tried.
  dataStructures::Group scratch;
  if (!held.empty()) {
    if (auto st = scratch.Update(held); !st) return st;
  }
  return scratch.Update(text);
}

}  // namespace

Result<std::unique_ptr<Instance>> NewInstance(std::shared_ptr<connect::ProtoComms> comms,
                                              const ndf::NetworkDefinition* partial,
                                              const ndf::NetworkDefinition* full) {
  if (partial == nullptr && full == nullptr) return Fail("Cannot create a network instance without an NDF");
  // Everything later dereferences the comms without a test. This check and the null test in
  // SetProtoComms together keep comm_ non-null for the life of the instance.
  if (!comms) return Fail("Cannot create a network instance without comms");
  // The constructor is private and open to this friend function, but not to std::make_unique,
  // hence the plain new.
  std::unique_ptr<Instance> inst(new Instance());
  inst->comm_ = std::move(comms);
  if (partial != nullptr) {
    auto s = NewSecuredNdf(*partial);
    if (!s) return Fail(Wrap(s.error(), "Could not create secured partial ndf"));
    inst->partial_ = std::move(*s);
  }
  if (full != nullptr) {
    auto s = NewSecuredNdf(*full);
    if (!s) return Fail(Wrap(s.error(), "Could not create secured full ndf"));
    inst->full_ = std::move(*s);
  }

  // The full document's group when its prime is set, else the partial's.
  auto pick = [&](ndf::Group ndf::NetworkDefinition::*member) -> std::string {
    // The choice is made for each group separately. If the full document has a cMix prime but an
    // empty end-to-end prime, cMix comes from the full document and the end-to-end group from the
    // partial one.
    if (full != nullptr && !(full->*member).Prime.empty()) return (full->*member).String();
    if (partial != nullptr && !(partial->*member).Prime.empty()) return (partial->*member).String();
    return "";
  };
  const std::string cmix = pick(&ndf::NetworkDefinition::CMIX);
  if (cmix.empty()) return Fail("No cmix group was found in either NDF");
  if (auto st = inst->cmixGroup_.Update(cmix); !st) return Fail(Wrap(st.error(), "Unable to set cmix group"));
  const std::string e2e = pick(&ndf::NetworkDefinition::E2E);
  if (!e2e.empty()) {
    if (auto st = inst->e2eGroup_.Update(e2e); !st) return Fail(Wrap(st.error(), "Unable to set e2e group"));
  }
  return inst;
}

std::shared_ptr<connect::ProtoComms> Instance::GetProtoComms() const {
  // The lock covers only the copy of the pointer. The caller's copy then keeps the comms alive
  // even if they are replaced during the call.
  std::lock_guard lock(commsMu_);
  return comm_;
}

void Instance::SetProtoComms(std::shared_ptr<connect::ProtoComms> comms) {
  if (!comms) return;
  std::shared_ptr<connect::ProtoComms> old;
  {
    std::lock_guard lock(commsMu_);
    // The old pointer moves to a variable declared outside the locked block. If it is the last
    // reference, the comms are destroyed after commsMu_ is free, so GetProtoComms callers do not
    // wait for that.
    old = std::exchange(comm_, std::move(comms));
  }
  // `old` is released here, outside the lock.
}

std::shared_ptr<connect::Host> Instance::permissioningHost() const {
  auto comms = GetProtoComms();
  auto host = comms->GetHost(kPermissioningId);
  // A host without a key counts as no host, so callers can use the key of a returned host without
  // testing it again.
  if (!host || host->GetPubKey().Empty()) return nullptr;
  return host;
}

std::shared_ptr<const ndf::NetworkDefinition> Instance::current() const {
  // partial_ and full_ are assigned only in NewInstance, which is why they are read here without a
  // lock. With both present the full document answers, so a partial update does not change the
  // result.
  if (full_) return full_->Get();
  if (partial_) return partial_->Get();
  return nullptr;
}

Status Instance::UpdatePartialNdf(const mixmessages::NDF& message) {
  return updateNdf(partial_.get(), message, "Cannot update the partial ndf when it is nil",
                   "Could not get permissioning Public Keyfor NDF partial verification");
}

Status Instance::UpdateFullNdf(const mixmessages::NDF& message) {
  return updateNdf(full_.get(), message, "Cannot update the full ndf when it is nil",
                   "Could not get permissioning Public Keyfor full NDF verification");
}

Status Instance::updateNdf(SecuredNdf* holder, const mixmessages::NDF& message, const char* nilText,
                           const char* noKeyText) {
  if (holder == nullptr) return Fail(nilText);
  std::lock_guard lock(writeMu_);
  auto host = permissioningHost();
  if (!host) return Fail(noKeyText);
  // The key is a reference into the host; the local `host` pointer has to stay in scope as long as
  // the key is used.
  const rsa::PublicKey& key = host->GetPubKey();

  // The document's groups are checked before it is stored: a document of
  // other groups is refused whole rather than stored beside groups it does
  // not describe. That needs the verified document first.
  mixmessages::NDF copy = message;
  // The groups below are read from this text, so it must be verified before it is decoded.
  // holder->Update verifies the message once more on a copy of its own.
  if (auto st = signature::Verify(mixmessages::Signable(copy), key); !st) {
    return Fail(Wrap(st.error(), "Could not validate NDF"));
  }
  auto decoded = ndf::DecodeNDF(copy.ndf());
  if (!decoded) return Fail(Wrap(decoded.error(), "Could not decode the NDF"));
  const std::string cmix = decoded->Ndf.CMIX.String();
  const std::string e2e = decoded->Ndf.E2E.String();
  const std::string heldE2E = e2eGroup_.GetString();
  // A document without an end-to-end group leaves an unset one unset.
  const bool setE2E = !(heldE2E.empty() && decoded->Ndf.E2E.Prime.empty());
  // Both groups are tried before anything is written. A refusal found after holder->Update would
  // leave a new document beside old groups.
  if (auto st = acceptsGroup(cmixGroup_.GetString(), cmix); !st) {
    return Fail(Wrap(st.error(), "Unable to update cmix group"));
  }
  // With no group held and an empty prime in the document, the end-to-end steps are skipped. With
  // a group held and an empty prime they still run, so the document has to pass the holder's rule.
  if (setE2E) {
    if (auto st = acceptsGroup(heldE2E, e2e); !st) return Fail(Wrap(st.error(), "Unable to update e2e group"));
  }

  // The document goes first because its update can still fail while the groups are untouched.
  // writeMu_ has been held since before the checks, so the held groups are still the ones the
  // texts were tried against.
  if (auto st = holder->Update(message, &key); !st) return st;
  if (auto st = cmixGroup_.Update(cmix); !st) return Fail(Wrap(st.error(), "Unable to update cmix group"));
  if (setE2E) {
    if (auto st = e2eGroup_.Update(e2e); !st) return Fail(Wrap(st.error(), "Unable to update e2e group"));
  }
  return Ok();
}

Status Instance::RoundUpdate(const mixmessages::RoundInfo& info) {
  std::lock_guard lock(writeMu_);
  auto host = permissioningHost();
  if (!host) return Fail("Could not get permissioning Public Keyfor round info verification");

  // Verified on the copy that is stored, so the bytes checked are the
  // bytes kept.
  auto copy = std::make_shared<mixmessages::RoundInfo>(info);
  if (auto st = signature::Verify(mixmessages::Signable(*copy), host->GetPubKey()); !st) {
    return Fail(Wrapf(st.error(), "Could not validate the roundInfo signature: {}", dataStructures::Describe(info)));
  }
  dataStructures::RoundInfoPtr stored(std::move(copy));
  // Both identifiers are checked before either store is written, so an
  // update the round store would refuse for its range leaves both alone.
  if (auto st = dataStructures::CheckTrackable(stored, stored->updateid(), "UpdateID"); !st) return st;
  if (auto st = dataStructures::CheckTrackable(stored, stored->id(), "ID"); !st) return st;
  // The update store goes first: a repeated UpdateID is refused here, before the round store is
  // touched. Both stores share the one verified copy.
  if (auto st = roundUpdates_.AddRound(stored); !st) return st;
  return roundData_.UpsertRound(std::move(stored));
}

Status Instance::UpdateGatewayConnections() {
  std::lock_guard lock(writeMu_);
  auto doc = current();
  if (!doc) return Fail("No ndf currently stored");
  auto comms = GetProtoComms();
  const auto& gateways = doc->Gateways ? *doc->Gateways : std::vector<ndf::Gateway>{};
  const std::size_t nodes = doc->Nodes ? doc->Nodes->size() : 0;
  for (std::size_t i = 0; i < gateways.size(); ++i) {
    if (i >= nodes) {
      return Fail(Errorf("Could not add gateway host at position {}: the document has no node at that position", i));
    }
    const auto& nodeID = (*doc->Nodes)[i].ID;
    if (!nodeID || nodeID->size() != id::ArrIDLen) {
      return Fail(Errorf("Could not add gateway host at position {}: its node's identifier is {} bytes, not {}", i,
                         nodeID ? nodeID->size() : 0, id::ArrIDLen));
    }
    const std::string hostID = id::NewNodeFromBytes(*nodeID).NewGateway().String();
    if (auto h = comms->GetHost(hostID); h && !h->IsDynamicHost()) continue;
    auto added = comms->AddHost(hostID, gateways[i].Address, gateways[i].TlsCertificate, false, true);
    if (!added) return Fail(Wrapf(added.error(), "Could not add gateway host {}", hostID));
  }
  return Ok();
}

Status Instance::UpdateNodeConnections() {
  std::lock_guard lock(writeMu_);
  auto doc = current();
  if (!doc) return Fail("No ndf currently stored");
  auto comms = GetProtoComms();
  if (!doc->Nodes) return Ok();
  for (std::size_t i = 0; i < doc->Nodes->size(); ++i) {
    const ndf::Node& node = (*doc->Nodes)[i];
    if (!node.ID || node.ID->size() != id::ArrIDLen) {
      return Fail(Errorf("Could not add node host at position {}: its identifier is {} bytes, not {}", i,
                         node.ID ? node.ID->size() : 0, id::ArrIDLen));
    }
    const std::string hostID = id::NewNodeFromBytes(*node.ID).String();
    // A client's dynamic host never stands in for a node of the document.
    if (auto h = comms->GetHost(hostID); h && !h->IsDynamicHost()) continue;
    // A certificate out of its validity or without the DNS name peers dial
    // by could never be connected to: the node is refused by name (a round
    // with it then fails for want of its host), and tried again with the
    // next document.
    if (!node.TlsCertificate.empty()) {
      if (auto cert = tls::LoadCertificate(node.TlsCertificate); cert) {
        if (auto usable = cert->CheckUsable(); !usable) {
          log::Errorf("Refusing node {} at {}: its certificate in the network definition: {}", hostID,
                      node.Address, usable.error().Text());
          continue;
        }
      }
    }
    auto added = comms->AddHost(hostID, node.Address, node.TlsCertificate, false, true);
    if (!added) return Fail(Wrapf(added.error(), "Could not add node host {}", hostID));
  }
  return Ok();
}

bool Instance::IsNetworkNode(std::string_view idText) const {
  auto doc = current();
  if (!doc || !doc->Nodes) return false;
  for (const ndf::Node& node : *doc->Nodes) {
    if (node.ID && node.ID->size() == id::ArrIDLen && id::NewNodeFromBytes(*node.ID).String() == idText) return true;
  }
  return false;
}

std::string Instance::GetPermissioningAddress() const {
  // The local pointer keeps the document alive while the string is copied out of it.
  auto doc = current();
  return doc ? doc->Registration.Address : "";
}

std::string Instance::GetPermissioningCert() const {
  auto doc = current();
  return doc ? doc->Registration.TlsCertificate : "";
}

}  // namespace corvane::network
