/*
 * Keeps a network definition, the message it came from and its hash as one version behind a
 * reader-writer lock. Update prepares the new parts first and then swaps them in under the write
 * lock, while readers copy a pointer or the hash under the read lock. Two getter calls lock
 * separately, so their results may belong to different updates.
 */
#include "comms/network/dataStructures/ndf.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "crypto/hash/hash.h"

namespace corvane::dataStructures {

Result<std::vector<std::uint8_t>> GenerateNDFHash(const ndf::NetworkDefinition& document) {
  auto json = document.Marshal();
  if (!json) return Fail(Wrap(json.error(), "Could not marshal NDF for hashing"));
  auto h = hash::NewSHA256();
  h->Write(std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()));
  return h->Sum();
}

Ndf::Ndf(std::shared_ptr<const ndf::NetworkDefinition> document, std::vector<std::uint8_t> hash)
    : f_(std::move(document)), hash_(std::move(hash)) {}

// Copies the message so that the stored one is independent of the caller's.
Status Ndf::Update(const mixmessages::NDF& message) {
  return Update(std::make_shared<const mixmessages::NDF>(message));
}

Status Ndf::Update(std::shared_ptr<const mixmessages::NDF> message) {
  if (!message) return Fail("Could not decode the NDF: no message");
  auto decoded = ndf::DecodeNDF(message->ndf());
  if (!decoded) return Fail(Wrap(decoded.error(), "Could not decode the NDF"));
  auto document = std::make_shared<const ndf::NetworkDefinition>(std::move(decoded->Ndf));
  // Decoding and hashing run before the lock is taken, so readers wait only for the swap below.
  auto hash = GenerateNDFHash(*document);
  std::unique_lock lock(mu_);
  pb_ = std::move(message);
  f_ = std::move(document);
  if (!hash) {
    // The old hash describes the replaced document, so it must not stay beside the new one.
    hash_.clear();
    return Fail(hash.error());
  }
  hash_ = std::move(*hash);
  return Ok();
}

std::shared_ptr<const ndf::NetworkDefinition> Ndf::Get() const {
  std::shared_lock lock(mu_);
  return f_;
}

std::vector<std::uint8_t> Ndf::GetHash() const {
  std::shared_lock lock(mu_);
  return hash_;
}

std::shared_ptr<const mixmessages::NDF> Ndf::GetPb() const {
  std::shared_lock lock(mu_);
  return pb_;
}

bool Ndf::CompareHash(std::span<const std::uint8_t> hash) const {
  std::shared_lock lock(mu_);
  return std::ranges::equal(hash, hash_);
}

Result<std::unique_ptr<Ndf>> NewNdf(const ndf::NetworkDefinition& document) {
  auto hash = GenerateNDFHash(document);
  if (!hash) return Fail(hash.error());
  return std::make_unique<Ndf>(std::make_shared<const ndf::NetworkDefinition>(document), std::move(*hash));
}

}  // namespace corvane::dataStructures
