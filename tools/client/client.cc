/*
 * Builds a client from an RSA key and a salt, then carries it through registration with one node.
 * Register drives the steps: NewNonceRequest produces the request and the private exponent,
 * DeriveBaseKey combines that exponent with the node's answer, and NewConfirmation signs the
 * nonce. The two transport calls and the endorsement come in as functions, so the code here does
 * no networking. Each step returns a Result, and the first failure ends the registration.
 */
#include "tools/client/client.h"

#include <utility>

#include "crypto/csprng/csprng.h"
#include "crypto/hash/hash.h"
#include "crypto/registration/registration.h"

namespace corvane::client {
namespace {

// The span borrows the string's storage, so the string must outlive it and stay unmodified while
// it is in use.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Endorsement, request and confirmation signatures all pass through here, so a change of hash or
// scheme affects the three together and must be matched by whoever verifies them.
Result<std::vector<std::uint8_t>> signSHA256(const rsa::PrivateKey& key, std::span<const std::uint8_t> data,
                                             large::Source& rand) {
  auto digest = rsa::Digest(rsa::Hash::SHA256, data);
  return rsa::Sign(rand, key, rsa::Hash::SHA256, digest);
}

std::string toString(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace

Result<std::vector<std::uint8_t>> SignClientKey(const rsa::PrivateKey& key, std::string_view pem,
                                                large::Source& rand) {
  return signSHA256(key, bytesOf(pem), rand);
}

KeySigner NewPermissioningSigner(rsa::PrivateKey key) {
  // The closure owns the key, so the signer stays usable after its maker returns. Each call
  // creates its own random source, and calls share no generator object.
  return [key = std::move(key)](std::string_view pem) {
    csprng::SystemRNG rng;
    return SignClientKey(key, pem, rng);
  };
}

Result<Client> Client::New(int bits) {
  auto key = rsa::GenerateKey(bits);
  if (!key) return Fail(Wrap(key.error(), "Unable to generate the client key"));
  csprng::SystemRNG rng;
  auto salt = csprng::Generate(kSaltLen, rng);
  if (!salt) return Fail(Wrap(salt.error(), "Unable to generate the client salt"));
  return FromKey(std::move(*key), std::move(*salt));
}

Result<Client> Client::FromKey(rsa::PrivateKey key, std::vector<std::uint8_t> salt) {
  if (key.Empty()) return Fail("the client key is empty");
  Client c;
  auto pem = rsa::CreatePublicKeyPem(key.GetPublic());
  c.pem_.assign(pem.begin(), pem.end());
  // The identifier has to be computed before the two moves below, which empty `key` and `salt`.
  auto uid = registration::GenUserID(key.GetPublic(), salt);
  if (!uid) return Fail(uid.error());
  c.id_ = *uid;
  c.key_ = std::move(key);
  c.salt_ = std::move(salt);
  return c;
}

Result<PendingRegistration> Client::NewNonceRequest(const cyclic::Group& group, const KeySigner& endorse) const {
  PendingRegistration p;
  p.PrivateDH = group.NewInt(1);
  group.RandomCoprime(p.PrivateDH);
  cyclic::Int y = group.NewInt(1);
  group.ExpG(p.PrivateDH, y);
  // One buffer is both signed and sent, so the signature covers exactly the bytes in the request.
  const std::vector<std::uint8_t> yBytes = y.Bytes();

  auto endorsement = endorse(pem_);
  if (!endorsement) return Fail(Wrap(endorsement.error(), "Unable to endorse the client key"));
  csprng::SystemRNG rng;
  auto requestSig = signSHA256(key_, yBytes, rng);
  if (!requestSig) return Fail(Wrap(requestSig.error(), "Unable to sign the DH key"));

  mixmessages::NonceRequest& r = p.Request;
  r.set_salt(toString(salt_));
  r.set_clientrsapubkey(pem_);
  r.mutable_clientsignedbyserver()->set_signature(toString(*endorsement));
  r.set_clientdhpubkey(toString(yBytes));
  r.mutable_requestsignature()->set_signature(toString(*requestSig));
  return p;
}

Result<cyclic::Int> Client::DeriveBaseKey(const cyclic::Group& group, const PendingRegistration& pending,
                                          const mixmessages::Nonce& reply) const {
  if (!reply.error().empty()) return Fail("the node refused the nonce request: " + reply.error());
  const std::span<const std::uint8_t> nodeValue = bytesOf(reply.dhpubkey());
  large::Int v = large::Int::NewIntFromBytes(nodeValue);
  // The raw bytes and the integer read from them must both pass before the value becomes a group
  // element and meets the private exponent.
  if (!group.BytesInside({nodeValue}) || !group.Inside(v)) {
    return Fail("the node's DH public key is not in the cMix group");
  }
  cyclic::Int nodePublic = group.NewIntFromBytes(nodeValue);
  auto blake = hash::NewCMixHash();
  if (!blake) return Fail(blake.error());
  // `pending` must be the one whose request drew this reply: another exponent gives a base key
  // that differs from the node's.
  return registration::GenerateBaseKey(group, nodePublic, pending.PrivateDH, **blake);
}

Result<mixmessages::RequestRegistrationConfirmation> Client::NewConfirmation(
    std::span<const std::uint8_t> nonce) const {
  csprng::SystemRNG rng;
  auto sig = signSHA256(key_, nonce, rng);
  if (!sig) return Fail(Wrap(sig.error(), "Unable to sign the nonce"));
  mixmessages::RequestRegistrationConfirmation c;
  c.set_userid(toString(id_.Array()));
  c.mutable_noncesignedbyclient()->set_signature(toString(*sig));
  return c;
}

Result<cyclic::Int> Client::Register(const cyclic::Group& group, const KeySigner& endorse,
                                     const NonceCall& requestNonce, const ConfirmCall& confirm) const {
  auto pending = NewNonceRequest(group, endorse);
  if (!pending) return Fail(pending.error());
  auto reply = requestNonce(pending->Request);
  if (!reply) return Fail(Wrap(reply.error(), "Unable to request a nonce"));
  // Deriving the key before confirming means that a refused or out-of-group answer ends the
  // registration with no confirmation sent.
  auto base = DeriveBaseKey(group, *pending, *reply);
  if (!base) return Fail(base.error());
  auto conf = NewConfirmation(bytesOf(reply->nonce()));
  if (!conf) return Fail(conf.error());
  auto answer = confirm(*conf);
  if (!answer) return Fail(Wrap(answer.error(), "Unable to confirm the registration"));
  if (!answer->error().empty()) return Fail("the node refused the confirmation: " + answer->error());
  // The key is handed out only once the node has accepted the confirmation.
  return base;
}

}  // namespace corvane::client
