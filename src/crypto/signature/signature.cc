#include "crypto/signature/signature.h"

#include <span>
#include <string>

namespace corvane::signature {
namespace {

std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// SHA-256 of the text form with the signature bytes cleared.
std::vector<std::uint8_t> digestWithoutSig(GenericSignable& message) {
  message.ClearSig();
  return rsa::Digest(rsa::Hash::SHA256, asBytes(message.String()));
}

}  // namespace

Status Verify(GenericSignable& message, const rsa::PublicKey& key) {
  const std::string sig = message.GetSig();
  auto digest = digestWithoutSig(message);
  if (auto st = message.SetSig(sig); !st) return Fail(Wrap(st.error(), "Unable to reset signature"));
  return rsa::Verify(key, rsa::Hash::SHA256, digest, asBytes(sig), nullptr);
}

Status Sign(GenericSignable& message, const rsa::PrivateKey& key, large::Source& rand) {
  const std::string old = message.GetSig();
  // A verifier hashes the text with the signature slot present and its
  // bytes cleared. A message without a slot yet gets an empty one first, so
  // that the signer hashes that same text (a missing slot renders nothing,
  // an empty one "Signature:<>").
  if (old.empty()) (void)message.SetSig(std::string(1, '\0'));
  auto digest = digestWithoutSig(message);
  auto sig = rsa::Sign(rand, key, rsa::Hash::SHA256, digest, nullptr);
  if (!sig) {
    if (!old.empty()) (void)message.SetSig(old);
    return Fail(sig.error());
  }
  return message.SetSig(std::string(sig->begin(), sig->end()));
}

}  // namespace corvane::signature
