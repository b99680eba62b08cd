// The client stand-in's registration side: a client with its own RSA key
// and salt that registers with nodes as a real client does, and the
// permissioning server's endorsement of client keys.
//
// Registration with one node takes two requests that the node's gateway
// relays (the transport is the caller's): a NonceRequest carrying the
// endorsed public key, the salt and a signed Diffie-Hellman value Y = g^y,
// answered by the nonce and the node's value g^x; then a
// RequestRegistrationConfirmation with the client's signature over the
// nonce. Both sides derive the same base key, BLAKE2b-256 of g^(xy) mod p.
//
// Signed bytes (RSA-PSS, MGF1 over the same hash, salt as long as the hash):
//   endorsement  SHA-256 of the public key PEM text exactly as sent;
//   request      SHA-256 of Y's minimal big-endian bytes;
//   confirmation SHA-256 of the 32 nonce bytes.
//
// A Client is immutable after it is made and may be used from several
// threads at once; random draws come from the system source, except y,
// which is drawn from the group's own source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "comms/mixmessages/mixmessages.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "crypto/large/source.h"
#include "crypto/signature/rsa/rsa.h"
#include "primitives/id/id.h"

namespace corvane::client {

inline constexpr int kClientKeyBits = 2048;
inline constexpr std::size_t kSaltLen = 32;

// Endorses a client's public key PEM text: the permissioning server's
// signature bytes, or an error.
using KeySigner = std::function<Result<std::vector<std::uint8_t>>(std::string_view pem)>;

// The permissioning server's endorsement: RSA-PSS over SHA-256 of the PEM
// text byte for byte, the PSS salt read from `rand`.
Result<std::vector<std::uint8_t>> SignClientKey(const rsa::PrivateKey& key, std::string_view pem,
                                                large::Source& rand);
// A KeySigner with the permissioning server's key and the system source.
KeySigner NewPermissioningSigner(rsa::PrivateKey key);

// One registration under way with one node: the request to send and the
// private value y that the node's answer is combined with.
struct PendingRegistration {
  mixmessages::NonceRequest Request;
  cyclic::Int PrivateDH;
};

class Client {
 public:
  // A new client: a fresh RSA key of `bits` bits and 32 random salt bytes.
  static Result<Client> New(int bits = kClientKeyBits);
  // A client with the given key and salt (a non-empty salt).
  static Result<Client> FromKey(rsa::PrivateKey key, std::vector<std::uint8_t> salt);

  // GenUserID of the public key and the salt.
  const id::User& ID() const { return id_; }
  // The public key as one "RSA PUBLIC KEY" (PKCS #1) PEM block without a
  // final line break: the text that is endorsed and sent.
  const std::string& PublicKeyPem() const { return pem_; }
  const std::vector<std::uint8_t>& Salt() const { return salt_; }
  const rsa::PrivateKey& Key() const { return key_; }

  // The NonceRequest for a node of `group`: y = RandomCoprime (from the
  // group's source), Y = g^y, the endorsement of PublicKeyPem() by
  // `endorse`, and the client's signature over Y's bytes.
  Result<PendingRegistration> NewNonceRequest(const cyclic::Group& group, const KeySigner& endorse) const;

  // The base key from the node's answer: BLAKE2b-256 of (g^x)^y mod p as an
  // element. An answer with an error text, or whose g^x is not an element
  // of the group, is refused.
  Result<cyclic::Int> DeriveBaseKey(const cyclic::Group& group, const PendingRegistration& pending,
                                    const mixmessages::Nonce& reply) const;

  // The confirmation of `nonce`: this client's identifier and its signature
  // over the nonce bytes.
  Result<mixmessages::RequestRegistrationConfirmation> NewConfirmation(std::span<const std::uint8_t> nonce) const;

  // How a request reaches the node (through its gateway): the node's answer
  // or the call's error.
  using NonceCall = std::function<Result<mixmessages::Nonce>(const mixmessages::NonceRequest&)>;
  using ConfirmCall = std::function<Result<mixmessages::RegistrationConfirmation>(
      const mixmessages::RequestRegistrationConfirmation&)>;

  // The whole registration with one node: the base key shared with it. An
  // error answer (a call error or a non-empty Error text) fails it.
  Result<cyclic::Int> Register(const cyclic::Group& group, const KeySigner& endorse, const NonceCall& requestNonce,
                               const ConfirmCall& confirm) const;

 private:
  Client() = default;
  rsa::PrivateKey key_;
  std::string pem_;
  std::vector<std::uint8_t> salt_;
  id::User id_;
};

}  // namespace corvane::client
