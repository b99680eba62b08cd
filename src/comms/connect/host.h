// A peer the node talks to: another node, its gateway, the permissioning
// server, or a client that authenticated with its own key (a dynamic host).
//
// A host holds the peer's identifier text, address, certificate (turned
// into TLS credentials that trust exactly it, expecting its first DNS name)
// and RSA public key, the two tokens of the handshake, and one lazily
// opened, self-healing gRPC channel.
//
// Hosts are shared (std::shared_ptr) by the host map, circuits and
// handlers; any thread may use any host. The identifier, address,
// certificate, credentials, key and settings never change after
// construction and are read without locking. Tokens and the channel sit
// behind a short data lock that is never held across a call or a dial;
// dialling and the handshake are serialised by a second, per-host lock that
// only outgoing calls take. Incoming calls take only the data lock, so a
// node calling itself (whose server side checks the very host its client
// side is connecting or authenticating) cannot deadlock, and a slow dial
// never blocks the checks of incoming calls from that peer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/channel.h>

#include "base/error.h"
#include "comms/connect/timing.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/tls/tls.h"

namespace corvane::connect {

class ProtoComms;

// Tokens are byte strings; empty means none.
using Token = std::string;

// The text of a token in logs and errors: never any part of its value.
std::string MaskToken(std::string_view token);

// True when both tokens are non-empty and equal, in time independent of
// where they differ.
bool TokensEqual(std::string_view a, std::string_view b);

// Number of dial attempts of a host with unlimited retries.
inline constexpr int kUnlimitedRetries = 2147483647;
// Number of dial attempts of any other host.
inline constexpr int kDefaultRetries = 100;

// The limit of dial attempt `attempt`, in units of Timing::DialUnit:
// min(2 * (attempt / 16 + 1), 15).
int DialAttemptUnits(int attempt);

class Host {
 public:
  // A host with only an identifier: no address, certificate or key, auth
  // off. Rounds and tests use it where no connection is made.
  explicit Host(std::string id);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& GetId() const { return id_; }
  const std::string& GetAddress() const { return address_; }
  const std::string& GetCertificate() const { return certificate_; }
  // Empty when the host has no certificate (or, dynamic, no key).
  const rsa::PublicKey& GetPubKey() const { return rsaPublicKey_; }
  bool IsDynamicHost() const { return dynamicHost_; }
  bool EnableAuth() const { return enableAuth_; }
  int MaxRetries() const { return maxRetries_; }
  // The TLS credentials, or nothing for a plaintext host.
  const std::optional<tls::Credentials>& GetCredentials() const { return credentials_; }

  // Whether the channel is alive: it exists and is IDLE, CONNECTING or
  // READY.
  bool Connected() const;
  // Drops the channel (calls in flight keep it until they end) and empties
  // both tokens, so the next call dials again and repeats the handshake.
  void Disconnect();
  // Ends a dial loop under way within a tenth of a second and makes every
  // later dial fail at once: an instance that stops must not wait for
  // peers that are gone.
  void StopDialing() { stopDialing_.store(true); }

  // "ID: ...\tAddr: ...\t..." ending in a line break; tokens are masked.
  std::string String() const;

  // Copies of the tokens.
  Token GetTransmissionToken() const;
  Token GetReceptionToken() const;
  // Whether `token` is non-empty and equals the reception token (constant
  // time).
  bool ReceptionTokenMatches(std::string_view token) const;
  void SetReceptionToken(Token token);
  void SetTransmissionToken(Token token);
  // Empties the transmission token if it still is `used` (a call made with
  // `used` was refused); a newer token set meanwhile stays.
  void DropTransmissionToken(std::string_view used);

  // The current channel, or null.
  std::shared_ptr<grpc::Channel> Channel() const;

 private:
  friend class ProtoComms;
  friend Result<std::shared_ptr<Host>> NewHost(std::string id, std::string address, std::string certificate,
                                               bool unlimitedRetries, bool enableAuth, const Timing& timing);
  friend Result<std::shared_ptr<Host>> newDynamicHost(std::string id, rsa::PublicKey key);

  Host(std::string id, std::string address, std::string certificate, int maxRetries, bool enableAuth,
       std::chrono::milliseconds dialUnit, int maxReceiveSize = 0);

  // Dials unless the channel is alive (at most one dial loop per host at a
  // time); fails with "Last try to connect to <address> failed. Giving up".
  Status connect();
  // Whether auth is enabled and there is no transmission token.
  bool authenticationRequired() const;
  // Runs `handshake` unless another thread got a token meanwhile; one
  // handshake per host at a time.
  Status authenticate(const std::function<Status(Host&)>& handshake);
  // Runs `call` on a snapshot of the channel, no lock held during the call.
  template <typename T>
  Result<T> withChannel(const std::function<Result<T>(const std::shared_ptr<grpc::Channel>&)>& call,
                        const char* notAlive) const {
    auto ch = Channel();
    if (!ch || !alive(*ch)) return Fail(Error::New(notAlive));
    return call(ch);
  }

  static bool alive(grpc::Channel& ch);

  const std::string id_;
  const std::string address_;
  const std::string certificate_;
  const int maxRetries_ = 0;
  std::atomic<bool> stopDialing_{false};
  const bool enableAuth_ = false;
  bool dynamicHost_ = false;
  const std::chrono::milliseconds dialUnit_{1000};
  const int maxReceiveSize_ = 0;
  std::optional<tls::Credentials> credentials_;
  rsa::PublicKey rsaPublicKey_;

  // Serialises dial loops and handshakes of this host (outgoing side only).
  std::mutex connectMu_;
  // Guards the fields below; held only for reads and writes of them.
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  bool everConnected_ = false;
  Token receptionToken_;
  Token transmissionToken_;
};

// A host with those settings (maxRetries 2147483647 when unlimitedRetries,
// else 100) and the credentials and key of its certificate. An empty
// certificate logs "No TLS Certificate specified!" at WARN and gives a
// plaintext host without key. Failures: "Error forming transportCredentials:
// <cause>" for a certificate that does not parse or make credentials,
// "Error extracting PublicKey: <cause>" for one without an RSA key.
Result<std::shared_ptr<Host>> NewHost(std::string id, std::string address, std::string certificate,
                                      bool unlimitedRetries, bool enableAuth, const Timing& timing = {});

// A dynamic host: identifier and key only, auth off, no dialling.
Result<std::shared_ptr<Host>> newDynamicHost(std::string id, rsa::PublicKey key);

}  // namespace corvane::connect
