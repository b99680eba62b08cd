/*
 * Builds peer hosts, opens their gRPC channels and guards their two tokens. NewHost turns a
 * certificate into credentials and an RSA key before the host is shared, so those fields are later
 * read without a lock. An outgoing call goes through connect, which publishes a live channel, and
 * then authenticate, which runs the handshake if a token is needed. Both steps take connectMu_
 * first and mu_ only briefly inside it; keep that order, since the accessors used by incoming
 * calls take mu_ alone.
 */
#include "comms/connect/host.h"

#include <algorithm>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/crypto.h>

#include "comms/connect/context.h"
#include "crypto/tls/probe.h"
#include "primitives/log/log.h"

namespace corvane::connect {
namespace {

const char* stateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

}  // namespace

std::string MaskToken(std::string_view token) { return token.empty() ? "[]" : "[hidden]"; }

// Two empty tokens do not match, so a host that holds no token cannot be matched by presenting an
// empty one. The sizes must agree before CRYPTO_memcmp, which reads the same number of bytes from
// both buffers.
bool TokensEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Attempts 0 to 15 get 2 units, 16 to 31 get 4, and so on. Attempt 99, the last under
// kDefaultRetries, gets 2 * (6 + 1) = 14, so the cap of 15 is reached only from attempt 112, where
// the formula gives 16.
int DialAttemptUnits(int attempt) { return std::min(2 * (attempt / 16 + 1), 15); }

Host::Host(std::string id) : id_(std::move(id)) {}

Host::Host(std::string id, std::string address, std::string certificate, int maxRetries, bool enableAuth,
           std::chrono::milliseconds dialUnit, int maxReceiveSize)
    : id_(std::move(id)),
      address_(std::move(address)),
      certificate_(std::move(certificate)),
      maxRetries_(maxRetries),
      enableAuth_(enableAuth),
      dialUnit_(dialUnit),
      maxReceiveSize_(maxReceiveSize) {}

Result<std::shared_ptr<Host>> NewHost(std::string id, std::string address, std::string certificate,
                                      bool unlimitedRetries, bool enableAuth, const Timing& timing) {
  // Plain new instead of std::make_shared, because this constructor is private and only the friend
  // functions can reach it.
  std::shared_ptr<Host> h(new Host(std::move(id), std::move(address), std::move(certificate),
                                   unlimitedRetries ? kUnlimitedRetries : kDefaultRetries, enableAuth,
                                   timing.DialUnit, timing.ClientMaxReceiveSize));
  if (h->certificate_.empty()) {
    log::Warn("No TLS Certificate specified!");
    return h;
  }
  auto cert = tls::LoadCertificate(h->certificate_);
  if (!cert) return Fail(Wrap(cert.error(), "Error forming transportCredentials"));
  auto names = cert->DNSNames();
  // The first DNS name becomes the expected server name; a certificate without DNS names passes an
  // empty string.
  auto creds = tls::NewCredentialsFromPEM(h->certificate_, names.empty() ? std::string() : names.front());
  if (!creds) return Fail(Wrap(creds.error(), "Error forming transportCredentials"));
  auto key = cert->GetRSAPublicKey();
  if (!key) return Fail(Wrap(key.error(), "Error extracting PublicKey"));
  h->credentials_ = std::move(*creds);
  h->rsaPublicKey_ = std::move(*key);
  return h;
}

Result<std::shared_ptr<Host>> newDynamicHost(std::string id, rsa::PublicKey key) {
  // With 0 retries the loop in connect never runs, so dialling such a host fails at once.
  std::shared_ptr<Host> h(new Host(std::move(id), "", "", 0, false, std::chrono::milliseconds(0)));
  h->dynamicHost_ = true;
  h->rsaPublicKey_ = std::move(key);
  return h;
}

// GetState(false) only looks and does not start a connection. IDLE counts as alive because gRPC
// reconnects an idle channel on its next call; TRANSIENT_FAILURE does not, so connect replaces
// that channel.
bool Host::alive(grpc::Channel& ch) {
  auto s = ch.GetState(false);
  return s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_CONNECTING || s == GRPC_CHANNEL_READY;
}

std::shared_ptr<grpc::Channel> Host::Channel() const {
  std::lock_guard lock(mu_);
  return channel_;
}

bool Host::Connected() const {
  auto ch = Channel();
  return ch && alive(*ch);
}

// everConnected_ stays set, so the next successful dial still counts as a reconnection.
void Host::Disconnect() {
  std::lock_guard lock(mu_);
  channel_.reset();
  receptionToken_.clear();
  transmissionToken_.clear();
}

Token Host::GetTransmissionToken() const {
  std::lock_guard lock(mu_);
  return transmissionToken_;
}

Token Host::GetReceptionToken() const {
  std::lock_guard lock(mu_);
  return receptionToken_;
}

bool Host::ReceptionTokenMatches(std::string_view token) const {
  std::lock_guard lock(mu_);
  return TokensEqual(receptionToken_, token);
}

void Host::SetReceptionToken(Token token) {
  std::lock_guard lock(mu_);
  receptionToken_ = std::move(token);
}

void Host::SetTransmissionToken(Token token) {
  std::lock_guard lock(mu_);
  transmissionToken_ = std::move(token);
}

// Comparing and clearing under one lock keeps a newer token, set by another thread between the
// refused call and this one, from being lost.
void Host::DropTransmissionToken(std::string_view used) {
  std::lock_guard lock(mu_);
  if (transmissionToken_.size() == used.size() &&
      CRYPTO_memcmp(transmissionToken_.data(), used.data(), used.size()) == 0) {
    transmissionToken_.clear();
  }
}

bool Host::authenticationRequired() const {
  if (!enableAuth_) return false;
  std::lock_guard lock(mu_);
  return transmissionToken_.empty();
}

// The check comes after taking connectMu_, so a thread that waited behind another's handshake
// finds the token and returns without a second one. The handshake runs with connectMu_ held, which
// is not recursive: it must not call connect or authenticate on this host, but may use the token
// setters, which take mu_.
Status Host::authenticate(const std::function<Status(Host&)>& handshake) {
  std::lock_guard serial(connectMu_);
  if (!authenticationRequired()) return Ok();
  return handshake(*this);
}

namespace {
// The longest a diagnosing handshake after a failed dial takes.
constexpr std::chrono::milliseconds kProbeLimit{1000};
// Bounds how long a waiting dial can overlook StopDialing.
constexpr std::chrono::milliseconds kDialSlice{100};
}  // namespace

Status Host::connect() {
  if (Connected()) return Ok();
  // The second Connected check lets threads that queued here behind a successful dial use its
  // channel instead of dialling again.
  std::lock_guard serial(connectMu_);
  if (Connected()) return Ok();

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (credentials_) {
    creds = credentials_->Creds;
  } else {
    log::Warnf("Connecting to {} without TLS!", address_);
    creds = grpc::InsecureChannelCredentials();
  }
  log::Debugf("Attempting to establish connection to {} using credentials: {}", address_,
              credentials_ ? fmt::format("TLS (server name {:?})", credentials_->ServerNameOverride)
                           : std::string("insecure"));
  std::shared_ptr<grpc::Channel> ch;
  std::string lastCause;
  for (int i = 0; i < maxRetries_ && !(ch && alive(*ch)) && !stopDialing_.load(); ++i) {
    log::Infof("Connecting to {}. Attempt number {} of {}", address_, i, maxRetries_);
    // No call is made on this context; it only supplies the attempt's deadline. With a unit of
    // 1000 ms, attempt 0 waits up to 2 s and attempt 16 up to 4 s.
    auto ctx = ConnectionContext(DialAttemptUnits(i) * dialUnit_);
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 300000);
    // Each channel dials on its own subchannels, so a fresh dial never
    // inherits the back-off of an older channel to the same address.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Zero leaves gRPC's own default limit in place.
    if (maxReceiveSize_ > 0) args.SetMaxReceiveMessageSize(maxReceiveSize_);
    if (credentials_) credentials_->Apply(args);
    ch = grpc::CreateCustomChannel(address_, creds, args);
    // The attempt waits in slices, so StopDialing ends it soon.
    bool up = false;
    while (!up && !stopDialing_.load() && std::chrono::system_clock::now() < ctx->deadline()) {
      // Creating the channel does not connect it; this wait starts the connection. The last slice
      // is cut at the attempt's deadline.
      up = ch->WaitForConnected(std::min(ctx->deadline(), std::chrono::system_clock::now() + kDialSlice));
    }
    if (!up) {
      // The library says only that the deadline passed: one handshake of
      // our own names the cause (refused, a certificate that does not
      // verify, a peer that hangs up).
      std::string cause = "context deadline exceeded";
      // Runs only for TLS hosts and can add up to kProbeLimit to a failed attempt, so it is
      // skipped once dialling is being stopped.
      if (credentials_ && !stopDialing_.load()) {
        if (auto why = tls::ProbeHandshake(address_, certificate_, credentials_->ServerNameOverride, kProbeLimit);
            !why.empty()) {
          cause += ": " + why;
        }
      }
      log::Errorf("Attempt number {} to connect to {} failed: {}\n", i, address_, cause);
      lastCause = std::move(cause);
      // A channel that timed out may still be CONNECTING, which alive accepts. Without this reset
      // the loop would end and publish it as a success.
      ch.reset();
    }
    ctx->TryCancel();
  }
  if (!(ch && alive(*ch))) {
    std::lock_guard lock(mu_);
    channel_.reset();
    // No cause is recorded when no attempt failed, for example with maxRetries_ at 0 or when
    // StopDialing came before the first attempt.
    if (lastCause.empty()) return Fail(Errorf("Last try to connect to {} failed. Giving up", address_));
    return Fail(Errorf("Last try to connect to {} failed. Giving up: {}", address_, lastCause));
  }
  {
    std::lock_guard lock(mu_);
    // A channel made again after an earlier one was up: the peer may have
    // restarted and forgotten our token, so the handshake runs again.
    if (everConnected_) transmissionToken_.clear();
    // Set after the test above, so the first connection keeps a token that was already there and
    // only later ones clear it.
    everConnected_ = true;
    channel_ = std::move(ch);
  }
  log::Infof("Successfully connected to {}", address_);
  return Ok();
}

std::string Host::String() const {
  std::string excerpt;
  // The size check keeps substr from throwing on a short text. A 40-character certificate yields
  // its last 12 characters, one of 28 or fewer an empty excerpt.
  if (certificate_.size() > 28) excerpt = certificate_.substr(28, 20);
  std::shared_ptr<grpc::Channel> ch;
  Token tx, rx;
  {
    // One lock gives a channel and tokens from the same moment; the state query and formatting
    // then run without it.
    std::lock_guard lock(mu_);
    ch = channel_;
    tx = transmissionToken_;
    rx = receptionToken_;
  }
  const char* state = ch ? stateName(ch->GetState(false)) : "IDLE";
  std::string serverName = "<nil>", protocolVersion = "<nil>", securityVersion = "<nil>",
              securityProtocol = "<nil>";
  if (credentials_) {
    serverName = credentials_->ServerNameOverride;
    // These are fixed texts for any host with credentials, not values read from a live connection.
    protocolVersion = "";
    securityVersion = "1.2";
    securityProtocol = "tls";
  }
  return fmt::format(
      "ID: {}\tAddr: {}\tCertificate: {}...\tTransmission Token: {}\tReception Token: {} \tEnableAuth: {}"
      "\tMaxRetries: {}\tConnState: {}\tTLS ServerName: {}\tTLS ProtocolVersion: {}\tTLS SecurityVersion: {}"
      "\tTLS SecurityProtocol: {}\n",
      id_, address_, excerpt, MaskToken(tx), MaskToken(rx), enableAuth_, maxRetries_, state, serverName,
      protocolVersion, securityVersion, securityProtocol);
}

}  // namespace corvane::connect
