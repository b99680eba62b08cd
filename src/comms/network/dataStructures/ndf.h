// The locked holder of one version of the network definition document
// (full or partial): the document, the NDF message it came from (none for
// a document built locally) and its hash.
//
// Thread safety: every operation may be called from any thread; reads take
// the read lock, updates the write lock. A document handed out by Get is
// never modified afterwards (updates replace it), so callers may keep it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "comms/mixmessages/mixmessages.h"
#include "primitives/ndf/ndf.h"

namespace corvane::dataStructures {

// SHA-256 of the document's JSON form (Marshal): the hash of the node's own
// re-encoding, not of the text received. A Marshal failure is wrapped as
// "Could not marshal NDF for hashing".
Result<std::vector<std::uint8_t>> GenerateNDFHash(const ndf::NetworkDefinition& document);

class Ndf {
 public:
  // A holder of `document` with no message; use NewNdf, which hashes it.
  Ndf(std::shared_ptr<const ndf::NetworkDefinition> document, std::vector<std::uint8_t> hash);
  Ndf(const Ndf&) = delete;
  Ndf& operator=(const Ndf&) = delete;

  // Replaces the document, message and hash from an NDF message whose Ndf
  // bytes are a document text (DecodeNDF). The signature is not checked
  // here (network::SecuredNdf does). A text that does not decode gives
  // "Could not decode the NDF: ..." and changes nothing; a hashing failure
  // is returned after the message and document were stored (the hash is
  // then empty).
  Status Update(const mixmessages::NDF& message);
  Status Update(std::shared_ptr<const mixmessages::NDF> message);

  std::shared_ptr<const ndf::NetworkDefinition> Get() const;
  // A copy of the hash.
  std::vector<std::uint8_t> GetHash() const;
  // The message of the last update; null for a document built locally.
  std::shared_ptr<const mixmessages::NDF> GetPb() const;
  // True if `hash` equals the stored hash.
  bool CompareHash(std::span<const std::uint8_t> hash) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ndf::NetworkDefinition> f_;
  std::shared_ptr<const mixmessages::NDF> pb_;
  std::vector<std::uint8_t> hash_;
};

// A holder of a locally built document, hashed at once; a hashing failure
// is returned.
Result<std::unique_ptr<Ndf>> NewNdf(const ndf::NetworkDefinition& document);

}  // namespace corvane::dataStructures
