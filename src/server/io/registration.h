// Client registration: the two handlers a client's requests reach through
// the node's gateway.
//
// RequestNonce checks the client's key (endorsed by the permissioning
// server) and its signed Diffie-Hellman value, derives the user identifier
// and a base key shared with the client, stores an unregistered user with a
// fresh nonce and answers the nonce and the node's Diffie-Hellman value.
// ConfirmRegistration checks the client's signature over that nonce and
// marks the user registered. Every check comes before anything is stored,
// so a refused request leaves the registry as it was; bad input from a peer
// is always an error, never a stop of the process.
//
// Threads: both handlers may run at once on any number of request threads;
// they share only the registry (safe from any thread) and the group
// (read-only). What they need from the server instance comes through
// RegistrationInstance, which must be safe to read from those threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "comms/connect/comms.h"
#include "crypto/cyclic/group.h"
#include "crypto/nonce/nonce.h"
#include "crypto/signature/rsa/rsa.h"
#include "server/globals/user.h"

namespace corvane::io {

// How long a registration nonce stays valid.
inline constexpr std::uint32_t kRegistrationNonceTTL = 180;  // seconds

// What the registration handlers read from the server instance.
class RegistrationInstance {
 public:
  virtual ~RegistrationInstance() = default;
  // The network's cMix group; nothing while it is not known.
  virtual std::optional<cyclic::Group> GetCmixGroup() const = 0;
  virtual globals::UserRegistry& GetUserRegistry() const = 0;
  // The permissioning server's RSA key from the node's definition; an
  // empty key when none is configured.
  virtual rsa::PublicKey GetPermissioningPublicKey() const = 0;
  // The "skipReg" setting: accept client keys without the permissioning
  // server's endorsement.
  virtual bool GetSkipReg() const = 0;
  // The text form of the node's gateway identifier (Base64 of the 32 bytes
  // followed by "-Gateway"): the only sender the handlers accept.
  virtual std::string GetGatewayIdText() const = 0;
  // The time to live of registration nonces in seconds (0 is not allowed),
  // kRegistrationNonceTTL on a running node.
  virtual std::uint32_t GetRegistrationNonceTTL() const { return kRegistrationNonceTTL; }
  // The clock nonces are issued and checked against; the system clock on a
  // running node (tests move it instead of waiting).
  virtual nonce::Clock::time_point Now() const { return nonce::Clock::now(); }
};

// A RegistrationInstance over plain fields, for the stand-ins, tests and
// benchmarks. The registry is not owned and must outlive it; the fields must
// not change while handlers run.
struct RegistrationSettings final : RegistrationInstance {
  std::optional<cyclic::Group> CmixGroup;
  globals::UserRegistry* Registry = nullptr;
  rsa::PublicKey PermissioningKey;
  bool SkipReg = false;
  std::string GatewayIdText;
  std::uint32_t NonceTTL = kRegistrationNonceTTL;
  // Unset: the system clock.
  std::function<nonce::Clock::time_point()> Clock;

  std::optional<cyclic::Group> GetCmixGroup() const override { return CmixGroup; }
  globals::UserRegistry& GetUserRegistry() const override { return *Registry; }
  rsa::PublicKey GetPermissioningPublicKey() const override { return PermissioningKey; }
  bool GetSkipReg() const override { return SkipReg; }
  std::string GetGatewayIdText() const override { return GatewayIdText; }
  std::uint32_t GetRegistrationNonceTTL() const override { return NonceTTL; }
  nonce::Clock::time_point Now() const override { return Clock ? Clock() : nonce::Clock::now(); }
};

// The answer to a nonce request: the 32 nonce bytes and the node's
// Diffie-Hellman public value g^x (minimal big-endian bytes).
struct NonceReply {
  std::vector<std::uint8_t> Nonce;
  std::vector<std::uint8_t> DHPubKey;
};

// The first step of a registration. `serverSignature` is the permissioning
// server's RSA-PSS signature over SHA-256 of `clientRSAPubKey` exactly as
// sent (a PKCS #1 "RSA PUBLIC KEY" PEM text), `requestSignature` the
// client's over SHA-256 of `clientDHPubKey`. Errors, in the order checked:
//   "Failed to authenticate id: <sender>" (not the node's own gateway, or
//     not authenticated);
//   "cMix group is not available" (no group known yet);
//   "verification of public key signature from registration failed: <cause>"
//     (unless skipReg; also when no permissioning key is configured);
//   "Unable to decode client RSA Pub Key: <cause>";
//   "Client signature on DH key could not be verified: <cause>";
//   the user identifier's refusal of an empty salt;
//   "Client DH public key is not in the cMix group" (0 in any encoding, or
//     not below p).
// On success an unregistered user (identifier, key, base key, new nonce)
// replaces any earlier record of the identifier.
Result<NonceReply> RequestNonce(const RegistrationInstance& instance, std::span<const std::uint8_t> salt,
                                std::string_view clientRSAPubKey,
                                std::span<const std::uint8_t> clientDHPubKey,
                                std::span<const std::uint8_t> serverSignature,
                                std::span<const std::uint8_t> requestSignature, const connect::Auth& auth);

// The second step: `nonceSignature` is the client's RSA-PSS signature over
// SHA-256 of the 32 nonce bytes. A `userID` of any length but 32 looks up
// the all-zero identifier. Errors, in the order checked:
//   "Failed to authenticate id: <sender>";
//   "Unable to confirm registration, could not find a user: <cause>";
//   "Unable to confirm registration, Nonce is expired";
//   "Unable to confirm registration, user has no RSA public key";
//   "Unable to confirm registration, signature invalid".
// On success the user is stored registered and the result is empty bytes
// (the reply's ClientSignedByServer signature).
Result<std::vector<std::uint8_t>> ConfirmRegistration(const RegistrationInstance& instance,
                                                      std::span<const std::uint8_t> userID,
                                                      std::span<const std::uint8_t> nonceSignature,
                                                      const connect::Auth& auth);

}  // namespace corvane::io
