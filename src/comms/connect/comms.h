// ProtoComms: the core of the node's communications.
//
// It owns the gRPC server, the node's RSA private key, the table of tokens
// it has issued and (as a Manager) every host. Every outgoing call takes the
// same road: dial if needed, run the token handshake if needed, then call.
// Every request goes out in an AuthenticatedMessage envelope carrying the
// token the peer issued to us, and every incoming envelope is checked
// against the token we issued to its sender (AuthenticatedReceiver).
//
// The handshake: RequestToken hands the caller a fresh 32-byte token; the
// caller returns it in AuthenticateToken, signed (RSASSA-PSS over the
// BLAKE2b-256 digest of the binary AssignToken, salt 32) with its key; the
// receiver checks the signature with the sender's certificate key, checks
// the token was issued here and is unexpired, and keeps it as the sender's
// reception token. A client that is no known host can authenticate with its
// public key and salt, from which its identifier is derived.
//
// Issued tokens are self-validating, so issuing one keeps nothing: a token
// is its expiry (8 bytes, microseconds since the Unix epoch, big-endian), 8
// random bytes, and the first 16 bytes of HMAC-SHA-256 over those 16 bytes
// under a key drawn when this object is made and never shown. Any caller
// may ask for tokens without limit and no flood of requests can make the
// node refuse one to a peer; only a validated token is kept, as its
// sender's reception token, so held tokens are bounded by the hosts.
//
// Thread safety: every public operation may be called from any thread once
// StartCommServer returned. Services are registered when the server is
// built, so whoever serves through this object passes them to
// StartCommServer. The object is not restartable: Shutdown, then make a new
// one (it may bind the same port).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>

#include "base/error.h"
#include "comms/connect/host.h"
#include "comms/connect/manager.h"
#include "comms/connect/timing.h"
#include "comms/mixmessages/mixmessages.h"
#include "crypto/large/source.h"
#include "crypto/nonce/nonce.h"
#include "crypto/signature/rsa/rsa.h"

namespace corvane::connect {

// The verdict on an incoming envelope, handed to every handler.
struct Auth {
  // The sender is a known host and presented the token it got from us.
  bool IsAuthenticated = false;
  // The host the envelope names; a host with an empty identifier when none
  // is known. Never null.
  std::shared_ptr<Host> Sender;

  // Authenticated as one of the node's own hosts (a node, its gateway, the
  // permissioning server), not as a dynamic host: a client that
  // authenticated with a key of its own is never a peer, whatever its
  // identifier looks like.
  bool IsPeer() const { return IsAuthenticated && Sender && !Sender->IsDynamicHost(); }
  // IsPeer, and the host is the one named `id`.
  bool IsFrom(std::string_view id) const { return IsPeer() && Sender->GetId() == id; }
};

// The error text a handler returns for an unauthenticated sender. A call
// refused with a text containing it makes the caller drop its token, redo
// the handshake and try once more.
inline constexpr std::string_view kAuthFailure = "Failed to authenticate";

class ProtoComms : public Manager {
 public:
  using Any = google::protobuf::Any;
  using SendFunc = std::function<Result<Any>(const std::shared_ptr<grpc::Channel>&)>;

  explicit ProtoComms(Timing timing = {});
  ~ProtoComms() override;

  // Builds and starts the server on `address` serving Generic (the token
  // handshake) and `services`:
  // TLS with this certificate and key when both are given (the key also
  // becomes the signing key), plaintext otherwise; unlimited concurrent
  // streams (INT_MAX), receive limit 2147483647 bytes, SO_REUSEPORT off so
  // that a used port fails; at most Timing::MaxServerThreads threads.
  // Errors: "Could not load TLS keys: <cause>",
  // "Could not set private key: <cause>", "listen tcp <address>: <reason>".
  // A serving thread waits for the server to stop and then runs
  // `onServingEnded` (if set). Called once per object.
  Status StartCommServer(std::string id, std::string address, std::string_view certificatePem,
                         std::string_view keyPem, const std::vector<grpc::Service*>& services,
                         std::function<void()> onServingEnded = {});

  // Dial, handshake, call. A call refused because the peer no longer knows
  // our token ("Failed to authenticate") is retried once after a new
  // handshake; other results come back unchanged.
  Result<Any> Send(const std::shared_ptr<Host>& host, const SendFunc& call);

  // Dial, handshake, then `open` on the channel (which opens a stream).
  template <typename T>
  Result<T> Stream(const std::shared_ptr<Host>& host,
                   const std::function<Result<T>(const std::shared_ptr<grpc::Channel>&)>& open) {
    if (auto st = prepare(host); !st) return Fail(st.error());
    return host->withChannel<T>(open, "Could not stream, connection is not alive");
  }

  // The envelope of `message` for `host`: our ID, the host's transmission
  // token, the message as an Any, an empty ClientID; signed when `sign` is
  // set and auth checking is on.
  Result<mixmessages::AuthenticatedMessage> PackAuthenticatedMessage(const google::protobuf::Message& message,
                                                                     const Host& host, bool sign) const;
  // Appends the "auth" metadata (our ID and the host's transmission token,
  // compact text) to `ctx`.
  void PackAuthenticatedContext(const Host& host, grpc::ClientContext& ctx) const;

  // A new token valid for Timing::TokenTTL (see the header comment); keeps
  // no state but a count.
  Result<Token> GenerateToken();
  // The server side of the handshake; see the header comment.
  Status ValidateToken(const mixmessages::AuthenticatedMessage& msg);
  // Who sent `msg` and whether it presented its token. Rejects nothing.
  Auth AuthenticatedReceiver(const mixmessages::AuthenticatedMessage& msg) const;

  // RSASSA-PSS (BLAKE2b-256, salt 32) over the binary encoding of
  // `message`, with our key; "Cannot sign message: No private key" without.
  Result<std::string> SignMessage(const google::protobuf::Message& message) const;
  Result<std::string> SignMessage(const google::protobuf::Message& message, large::Source& rand) const;
  // No error when `signature` verifies under the host's key; a host without
  // a key fails.
  Status VerifyMessage(const google::protobuf::Message& message, std::string_view signature,
                       const Host& host) const;

  // Registration.PollNdf on `host` with the hash.
  Result<mixmessages::NDF> RequestNdf(const std::shared_ptr<Host>& host, const mixmessages::NDFHash& hash);
  // Asks the "Permissioning" host for a network definition newer than
  // `currentJson` (the JSON text of ours, or nothing): the remote document
  // text, or nothing when ours is current. While the server answers
  // "Permissioning server does not have an ndf to give" it asks again every
  // Timing::NdfRetryWait; `keepTrying` (when set) can end that loop.
  Result<std::optional<std::string>> RetrieveNdf(std::optional<std::string_view> currentJson,
                                                 const std::function<bool()>& keepTrying = {});

  // The status of the standard health service (grpc.health.v1.Health,
  // overall service ""): SERVING when set, NOT_SERVING otherwise and from
  // the start. Shutdown sets NOT_SERVING before it stops the server.
  void SetServing(bool serving);
  bool Serving() const;

  // Token exchanges are then neither signed nor verified.
  void DisableAuth();
  bool AuthDisabled() const { return disableAuth_.load(); }

  // Disconnects every host, stops the server (calls still running after
  // Timing::ShutdownGrace are cancelled), waits Timing::ShutdownWait and
  // joins the serving thread. Safe to call more than once.
  void Shutdown();

  // The key and salt presented for dynamic authentication by a comms object
  // that has them (clients; the node has none).
  void SetDynamicIdentity(std::string publicKeyPem, std::string salt);

  const std::string& GetId() const { return id_; }
  const rsa::PrivateKey& GetPrivateKey() const { return privateKey_; }
  // The listening address as given.
  std::string String() const { return listeningAddr_; }
  // The port the server is bound to (0 before start).
  int GetListeningPort() const { return port_; }
  grpc::Server* LocalServer() const { return server_.get(); }
  // Tokens issued by this object so far.
  std::size_t IssuedTokenCount() const { return tokensIssued_.load(); }

 private:
  Status prepare(const std::shared_ptr<Host>& host);
  Status clientHandshake(Host& host);
  Result<std::shared_ptr<Host>> dynamicAuth(const mixmessages::AuthenticatedMessage& msg) const;
  // The MAC of a token's first 16 bytes under tokenKey_.
  void tokenMac(const std::uint8_t* body, std::uint8_t* mac) const;

  std::string id_;
  std::string listeningAddr_;
  int port_ = 0;
  rsa::PrivateKey privateKey_;
  std::atomic<bool> disableAuth_{false};
  std::string pubKeyPem_;
  std::string salt_;

  // The key of the tokens' MAC; wiped by the destructor.
  std::array<std::uint8_t, 32> tokenKey_{};
  std::atomic<std::size_t> tokensIssued_{0};

  std::unique_ptr<mixmessages::Generic::Service> generic_;
  std::unique_ptr<grpc::Server> server_;
  std::thread serveThread_;
  std::function<void()> onServingEnded_;
  std::mutex shutdownMu_;
  bool shutDown_ = false;
  void applyServing();
  void applyServingLocked();
  mutable std::mutex healthMu_;
  bool serving_ = false;
  bool healthShut_ = false;
};

// The Generic service (RequestToken, AuthenticateToken) of a comms object,
// which every ProtoComms server serves.
class GenericService final : public mixmessages::Generic::Service {
 public:
  explicit GenericService(ProtoComms& comms) : comms_(comms) {}
  grpc::Status RequestToken(grpc::ServerContext* ctx, const mixmessages::Ping* req,
                            mixmessages::AssignToken* resp) override;
  grpc::Status AuthenticateToken(grpc::ServerContext* ctx, const mixmessages::AuthenticatedMessage* req,
                                 mixmessages::Ack* resp) override;

 private:
  ProtoComms& comms_;
};

// A failed call status carrying the error's text.
grpc::Status ToStatus(const Error& e);
// A status as an error (its message), or success.
Status FromStatus(const grpc::Status& s);

}  // namespace corvane::connect
