#include "server/io/registration.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "crypto/cyclic/bytes.h"
#include "crypto/hash/hash.h"
#include "crypto/registration/registration.h"
#include "primitives/id/id.h"
#include "primitives/log/log.h"
#include "primitives/utils/duration.h"
#include "primitives/utils/times.h"

namespace corvane::io {

namespace {

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Only the node's own gateway relays registrations, and only with a valid
// token.
Status checkSender(const RegistrationInstance& instance, const connect::Auth& auth) {
  // A dynamic host (a client) is never authenticated as the node's gateway.
  if (!auth.IsFrom(instance.GetGatewayIdText())) {
    return Fail("Failed to authenticate id: " + (auth.Sender ? auth.Sender->GetId() : std::string()));
  }
  return Ok();
}

// RSA-PSS (salt as long as the hash) over SHA-256 of `data`.
Status verifySHA256(const rsa::PublicKey& key, std::span<const std::uint8_t> data,
                    std::span<const std::uint8_t> sig) {
  if (key.Empty()) return Fail("no RSA public key");
  auto digest = rsa::Digest(rsa::Hash::SHA256, data);
  return rsa::Verify(key, rsa::Hash::SHA256, digest, sig);
}

// A client whose request holds, and the identifier it registers.
struct checkedClient {
  rsa::PublicKey key;
  id::User userID;
};

// The client's RSA key endorsed by the permissioning server (unless
// registration is skipped), its DH key signed with that RSA key and inside
// the group.
Result<checkedClient> checkClient(const RegistrationInstance& instance, const cyclic::Group& group,
                                  std::span<const std::uint8_t> salt, std::string_view clientRSAPubKey,
                                  std::span<const std::uint8_t> clientDHPubKey,
                                  std::span<const std::uint8_t> serverSignature,
                                  std::span<const std::uint8_t> requestSignature) {
  // The endorsement covers the PEM text byte for byte, as the client sent
  // it, so it is checked before the text is parsed.
  if (!instance.GetSkipReg()) {
    rsa::PublicKey permissioning = instance.GetPermissioningPublicKey();
    Status st = permissioning.Empty() ? Fail("no permissioning public key is configured")
                                      : verifySHA256(permissioning, bytesOf(clientRSAPubKey), serverSignature);
    if (!st) return Fail(Wrap(st.error(), "verification of public key signature from registration failed"));
  }

  auto clientKey = rsa::LoadPublicKeyFromPem(clientRSAPubKey);
  if (!clientKey) return Fail(Wrap(clientKey.error(), "Unable to decode client RSA Pub Key"));

  if (auto st = verifySHA256(*clientKey, clientDHPubKey, requestSignature); !st) {
    return Fail(Wrap(st.error(), "Client signature on DH key could not be verified"));
  }

  auto userID = registration::GenUserID(*clientKey, salt);
  if (!userID) return Fail(userID.error());

  // Made into an element later; the element constructor stops the process
  // on a value outside the group, so every such value is refused here.
  if (!cyclic::InGroupNonZero(group, clientDHPubKey)) return Fail("Client DH public key is not in the cMix group");
  return checkedClient{std::move(*clientKey), *userID};
}

// The node's half of the key exchange and the base key shared with the
// client; the node's secret exponent is wiped.
struct exchangedKeys {
  cyclic::Int gx;
  cyclic::Int baseKey;
};

Result<exchangedKeys> exchangeKeys(const cyclic::Group& group, std::span<const std::uint8_t> clientDHPubKey) {
  cyclic::Int x = group.NewInt(1);
  group.RandomCoprime(x);
  cyclic::Int gx = group.NewInt(1);
  group.ExpG(x, gx);

  cyclic::Int clientPublic = group.NewIntFromBytes(clientDHPubKey);
  auto blake = hash::NewCMixHash();
  if (!blake) return Fail(Wrap(blake.error(), "Unable to create the base key hash"));
  cyclic::Int baseKey = registration::GenerateBaseKey(group, clientPublic, x, **blake);
  x.Erase();
  return exchangedKeys{std::move(gx), std::move(baseKey)};
}

}  // namespace

Result<NonceReply> RequestNonce(const RegistrationInstance& instance, std::span<const std::uint8_t> salt,
                                std::string_view clientRSAPubKey,
                                std::span<const std::uint8_t> clientDHPubKey,
                                std::span<const std::uint8_t> serverSignature,
                                std::span<const std::uint8_t> requestSignature, const connect::Auth& auth) {
  if (auto st = checkSender(instance, auth); !st) return Fail(st.error());

  std::optional<cyclic::Group> maybeGroup = instance.GetCmixGroup();
  if (!maybeGroup) return Fail("cMix group is not available");
  const cyclic::Group& group = *maybeGroup;

  auto client = checkClient(instance, group, salt, clientRSAPubKey, clientDHPubKey, serverSignature, requestSignature);
  if (!client) return Fail(client.error());

  auto newNonce = nonce::NewNonce(instance.GetRegistrationNonceTTL());
  if (!newNonce) return Fail(newNonce.error());
  nonce::Nonce n = *newNonce;
  n.GenTime = instance.Now();
  n.ExpiryTime = n.GenTime + n.TTL;

  auto keys = exchangeKeys(group, clientDHPubKey);
  if (!keys) return Fail(keys.error());

  std::shared_ptr<globals::User> user = instance.GetUserRegistry().NewUser(group);
  user->Nonce = n;
  user->ID = client->userID;
  user->RsaPublicKey = client->key;
  user->BaseKey = std::move(keys->baseKey);
  user->IsRegistered = false;
  instance.GetUserRegistry().UpsertUser(user);

  return NonceReply{n.Bytes(), keys->gx.Bytes()};
}

Result<std::vector<std::uint8_t>> ConfirmRegistration(const RegistrationInstance& instance,
                                                      std::span<const std::uint8_t> userID,
                                                      std::span<const std::uint8_t> nonceSignature,
                                                      const connect::Auth& auth) {
  if (auto st = checkSender(instance, auth); !st) return Fail(st.error());

  id::User uid = id::ZeroUser;
  if (userID.size() == id::ArrIDLen) {
    std::array<std::uint8_t, id::ArrIDLen> bytes{};
    std::copy(userID.begin(), userID.end(), bytes.begin());
    uid = id::User(bytes);
  }

  globals::UserRegistry& registry = instance.GetUserRegistry();
  auto found = registry.GetUser(uid);
  if (!found) return Fail(Wrap(found.error(), "Unable to confirm registration, could not find a user"));
  std::unique_ptr<globals::User>& user = *found;

  if (const auto now = instance.Now(); !(now < user->Nonce.ExpiryTime)) {
    // The answer's text is fixed by the protocol; the log says when, so a
    // clock that is off can be told from a slow client.
    log::Warnf("Nonce of user {} {}", uid.String(),
               utils::TimesText("expired at", user->Nonce.ExpiryTime, now,
                                fmt::format("issued at {}, valid for {}", utils::UtcText(user->Nonce.GenTime),
                                            utils::DurationString(user->Nonce.TTL))));
    return Fail("Unable to confirm registration, Nonce is expired");
  }
  if (user->RsaPublicKey.Empty()) return Fail("Unable to confirm registration, user has no RSA public key");
  if (!verifySHA256(user->RsaPublicKey, user->Nonce.Value, nonceSignature)) {
    return Fail("Unable to confirm registration, signature invalid");
  }

  user->IsRegistered = true;
  registry.UpsertUser(std::shared_ptr<globals::User>(std::move(user)));
  return std::vector<std::uint8_t>{};
}

}  // namespace corvane::io
