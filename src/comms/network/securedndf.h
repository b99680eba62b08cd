// One version of the network definition document (full or partial) that
// only takes updates signed by the permissioning server.
//
// Thread safety: as dataStructures::Ndf (any thread; its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "comms/mixmessages/mixmessages.h"
#include "comms/network/dataStructures/ndf.h"
#include "crypto/signature/rsa/rsa.h"
#include "primitives/ndf/ndf.h"

namespace corvane::network {

class SecuredNdf {
 public:
  explicit SecuredNdf(std::unique_ptr<dataStructures::Ndf> f) : f_(std::move(f)) {}

  // Verifies the message's signature with `key` (the permissioning server's
  // public key; SHA-256 over the message's compact text with the signature
  // cleared, RSA-PSS), then updates the held document from it. A missing
  // key (null or empty) or a signature that does not verify gives "Could
  // not validate NDF: ..." and changes nothing; decoding and hashing
  // errors are those of dataStructures::Ndf::Update.
  Status Update(const mixmessages::NDF& message, const rsa::PublicKey* key);

  std::shared_ptr<const ndf::NetworkDefinition> Get() const { return f_->Get(); }
  std::vector<std::uint8_t> GetHash() const { return f_->GetHash(); }
  std::shared_ptr<const mixmessages::NDF> GetPb() const { return f_->GetPb(); }
  bool CompareHash(std::span<const std::uint8_t> hash) const { return f_->CompareHash(hash); }

 private:
  std::unique_ptr<dataStructures::Ndf> f_;
};

// A holder of a locally built document, hashed at once; a hashing failure
// is returned.
Result<std::unique_ptr<SecuredNdf>> NewSecuredNdf(const ndf::NetworkDefinition& document);

}  // namespace corvane::network
