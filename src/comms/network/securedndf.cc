/*
 * Puts a signature check in front of a held network document: an update is copied, verified and
 * only then passed to the inner holder, while a locally built document enters without a signature.
 */
#include "comms/network/securedndf.h"

#include "comms/mixmessages/signable.h"
#include "crypto/signature/signature.h"

namespace corvane::network {

Status SecuredNdf::Update(const mixmessages::NDF& message, const rsa::PublicKey* key) {
  if (key == nullptr || key->Empty()) {
    return Fail(Wrap(Error::New("no permissioning public key to verify with"), "Could not validate NDF"));
  }
  // Verified on the copy that is stored, so the bytes checked are the
  // bytes kept.
  auto copy = std::make_shared<mixmessages::NDF>(message);
  if (auto st = signature::Verify(mixmessages::Signable(*copy), *key); !st) {
    return Fail(Wrap(st.error(), "Could not validate NDF"));
  }
  // Passing a pointer to const keeps the holder from altering the verified bytes through it.
  return f_->Update(std::shared_ptr<const mixmessages::NDF>(std::move(copy)));
}

Result<std::unique_ptr<SecuredNdf>> NewSecuredNdf(const ndf::NetworkDefinition& document) {
  auto f = dataStructures::NewNdf(document);
  if (!f) return Fail(f.error());
  return std::make_unique<SecuredNdf>(std::move(*f));
}

}  // namespace corvane::network
