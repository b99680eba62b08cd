/*
 * Runs one comms endpoint: it serves gRPC, sends to other hosts, and authenticates both directions
 * with tokens. Before a call goes out, the host is connected and, if required, taken through a
 * handshake that fetches a token from the peer and returns it signed. On the receiving side a
 * token carries its own expiry and MAC, so validating it needs only the process's token key and no
 * table of issued tokens; the accepted token is then kept on the sender's host for checking later
 * messages. Health status, server and serving thread are torn down in a fixed order by Shutdown.
 */
#include "comms/connect/comms.h"

#include <climits>
#include <cstring>
#include <span>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server_builder.h>

#include "comms/connect/call_metrics.h"
#include "comms/connect/context.h"
#include "comms/mixmessages/text.h"
#include "crypto/csprng/csprng.h"
#include "crypto/registration/registration.h"
#include "crypto/tls/tls.h"
#include "primitives/log/log.h"
#include "primitives/utils/duration.h"
#include "primitives/utils/times.h"

namespace corvane::connect {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A token: expiry (8), random (8), MAC (16).
constexpr std::size_t kTokenBody = 16;
constexpr std::size_t kTokenMac = 16;
// GenerateToken and ValidateToken rely on this split: bytes 0-15 are the body, bytes 16-31 its
// MAC. A change to either size has to keep the sum equal to the nonce length.
static_assert(kTokenBody + kTokenMac == nonce::NonceLen);

// The unit written into tokens; ValidateToken reads the number back as microseconds since the same
// clock's epoch.
std::int64_t micros(Timing::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// True if either log output would take the level. Lets callers skip building costly arguments for
// a line nobody would see.
bool logs(log::Level l) { return l >= log::StdoutThreshold() || l >= log::LogThreshold(); }

// Why `address` cannot be bound, found by binding it once ourselves (gRPC
// reports only that the port could not be added).
std::string bindFailure(const std::string& address) {
  // The last colon separates the port, so "[::1]:80" gives host "[::1]" and port "80"; the
  // brackets are then removed because getaddrinfo expects the bare address.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return "missing port in address";
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which together with AI_PASSIVE resolves to the wildcard
  // address, as for ":80".
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return fmt::format("lookup {}: {}", host, gai_strerror(rc));
  }
  // The port can be bound: something else (the TLS key or certificate,
  // a server setting) kept the server from starting.
  std::string why = "the server did not start, though the address can be bound";
  // Tries each resolved address. A family whose socket cannot be opened is skipped, and if several
  // binds fail the last reason is reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    // Lets the probe bind despite old connections lingering in TIME_WAIT, which would otherwise be
    // reported as the cause.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) why = fmt::format("bind: {}", std::strerror(errno));
    close(fd);
  }
  freeaddrinfo(res);
  return why;
}

}  // namespace

// Only the text tells errors apart on the other side, since the code is UNKNOWN for each one. Send
// and RetrieveNdf search that text, so rewording an error can change how a peer reacts.
grpc::Status ToStatus(const Error& e) { return grpc::Status(grpc::StatusCode::UNKNOWN, e.Text()); }

Status FromStatus(const grpc::Status& s) {
  if (s.ok()) return Ok();
  return Fail(Error::New(s.error_message()));
}

ProtoComms::ProtoComms(Timing timing) : Manager(std::move(timing)) {
  // The key is drawn anew for each object, so tokens issued before a restart no longer pass the
  // MAC check. Without a full key no token could be issued or checked, hence the fatal stop.
  csprng::SystemRNG rng;
  auto n = rng.Read(tokenKey_);
  if (!n || *n != tokenKey_.size()) {
    log::Fatalf("Could not draw the token key: {}", n ? "short read" : n.error().Text());
  }
}

ProtoComms::~ProtoComms() {
  // Comes before the key is wiped, because handlers still running may compute token MACs with it.
  Shutdown();
  OPENSSL_cleanse(tokenKey_.data(), tokenKey_.size());
}

Status ProtoComms::StartCommServer(std::string id, std::string address, std::string_view certificatePem,
                                   std::string_view keyPem, const std::vector<grpc::Service*>& services,
                                   std::function<void()> onServingEnded) {
  id_ = std::move(id);
  listeningAddr_ = std::move(address);
  std::shared_ptr<grpc::ServerCredentials> creds;
  // TLS needs both PEM texts. The same private key is also stored in privateKey_, with which
  // SignMessage signs.
  if (!certificatePem.empty() && !keyPem.empty()) {
    auto c = tls::NewServerCredentialsFromPEM(certificatePem, keyPem);
    if (!c) return Fail(Wrap(c.error(), "Could not load TLS keys"));
    auto key = rsa::LoadPrivateKeyFromPem(keyPem);
    if (!key) {
      return Fail(Wrap(Wrap(key.error(), "Failed to form private key from given data"), "Could not set private key"));
    }
    privateKey_ = std::move(*key);
    creds = std::move(*c);
    log::Info("Starting server with TLS...");
  } else {
    log::Warn("Starting server with TLS disabled...");
    creds = grpc::InsecureServerCredentials();
  }
  // The standard health service (grpc.health.v1.Health) comes with every
  // server built from here on; its status is ours to set (SetServing).
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.experimental().SetInterceptorCreators(CallMetricsInterceptors());
  // gRPC writes the bound port to port_ when the server starts, and 0 if binding failed; that is
  // why port_ is tested along with server_ below.
  builder.AddListeningPort(listeningAddr_, creds, &port_);
  // With port sharing on, a second server could bind a port already in use without an error;
  // turning it off makes that a start failure.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, INT_MAX);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  grpc::ResourceQuota quota("corvane-server");
  quota.SetMaxThreads(timing_.MaxServerThreads);
  builder.SetResourceQuota(quota);
  // Zero keeps gRPC's own default number of completion queues.
  if (timing_.ServerQueues > 0) {
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, timing_.ServerQueues);
  }
  // The builder takes a raw pointer, so generic_ holds the service for as long as the server may
  // call it. The same lifetime duty falls on the caller for the entries of `services`.
  generic_ = std::make_unique<GenericService>(*this);
  builder.RegisterService(generic_.get());
  for (auto* s : services) builder.RegisterService(s);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    port_ = 0;
    return Fail(Errorf("listen tcp {}: {}", listeningAddr_, bindFailure(listeningAddr_)));
  }
  // The health service starts SERVING; it says what the owner last set
  // (NOT_SERVING until the owner says otherwise).
  applyServing();
  // Stored before the thread starts, since the thread reads it. The callback runs on that thread
  // while Shutdown holds shutdownMu_ and joins it, so calling Shutdown from the callback would
  // deadlock.
  onServingEnded_ = std::move(onServingEnded);
  serveThread_ = std::thread([this] {
    server_->Wait();
    if (onServingEnded_) onServingEnded_();
  });
  return Ok();
}

void ProtoComms::Shutdown() {
  // Held to the end: a second caller waits until the first has finished, then returns without
  // doing anything.
  std::lock_guard lock(shutdownMu_);
  if (shutDown_) return;
  shutDown_ = true;
  {
    // Health turns to not serving while the server still answers, so probes can see it.
    // healthShut_ is set in the same locked section, so a later SetServing cannot flip the status
    // back during shutdown.
    std::lock_guard health(healthMu_);
    serving_ = false;
    applyServingLocked();
    healthShut_ = true;
  }
  DisconnectAll();
  if (server_) {
    // Calls in progress get up to ShutdownGrace to finish, then gRPC cancels them. This also makes
    // Wait return in the serving thread, so the join must come after it.
    server_->Shutdown(DeadlineAfter(timing_.ShutdownGrace));
    if (serveThread_.joinable()) serveThread_.join();
    std::this_thread::sleep_for(timing_.ShutdownWait);
  }
}

void ProtoComms::SetServing(bool serving) {
  std::lock_guard lock(healthMu_);
  // Stored even when no server is running; StartCommServer applies the stored value once the
  // server is up.
  serving_ = serving;
  applyServingLocked();
}

bool ProtoComms::Serving() const {
  std::lock_guard lock(healthMu_);
  return serving_;
}

void ProtoComms::applyServing() {
  std::lock_guard lock(healthMu_);
  applyServingLocked();
}

void ProtoComms::applyServingLocked() {
  if (!server_ || healthShut_) return;
  if (auto* health = server_->GetHealthCheckService()) health->SetServingStatus(serving_);
}

void ProtoComms::DisableAuth() {
  log::Warn("Auth checking disabled, running insecurely");
  // Drops signing in PackAuthenticatedMessage and the signature check in ValidateToken. Tokens are
  // still exchanged, and their MAC and expiry still checked.
  disableAuth_ = true;
}

void ProtoComms::SetDynamicIdentity(std::string publicKeyPem, std::string salt) {
  // For a peer that has no host for us, id_ must equal the user ID derived from this key and salt,
  // or its dynamicAuth refuses the handshake.
  pubKeyPem_ = std::move(publicKeyPem);
  salt_ = std::move(salt);
}

// ---- outgoing ----

Status ProtoComms::prepare(const std::shared_ptr<Host>& host) {
  if (logs(log::Level::Trace)) log::Tracef("Attempting to send to host: {}", host->String());
  // Connecting comes first because the handshake makes its calls over the host's channel.
  if (auto st = host->connect(); !st) return st;
  if (host->authenticationRequired()) {
    if (auto st = host->authenticate([this](Host& h) { return clientHandshake(h); }); !st) return st;
  }
  return Ok();
}

Result<ProtoComms::Any> ProtoComms::Send(const std::shared_ptr<Host>& host, const SendFunc& call) {
  for (int attempt = 0;; ++attempt) {
    if (auto st = prepare(host); !st) return Fail(st.error());
    // Read before the call, so that the token dropped after a refusal is the one in place when
    // this attempt began, even if another thread has authenticated since.
    const Token used = host->GetTransmissionToken();
    auto r = host->withChannel<Any>(call, "Could not send, connection is not alive");
    // At most two attempts, the second only after an authentication refusal. Other errors return
    // at once, so a call the peer may already have carried out is not repeated.
    if (r || attempt > 0 || !host->EnableAuth() || r.error().Text().find(kAuthFailure) == std::string::npos) {
      return r;
    }
    // The peer no longer knows our token (it restarted): a new handshake,
    // then the call once more.
    log::Warnf("Host {} refused our token, authenticating again", host->GetId());
    host->DropTransmissionToken(used);
  }
}

Status ProtoComms::clientHandshake(Host& host) {
  auto ch = host.Channel();
  if (!ch) return Fail(Error::New("Could not send, connection is not alive"));
  mixmessages::Generic::Stub stub(ch);
  mixmessages::AssignToken issued;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(DeadlineAfter(timing_.CallTimeout));
    auto s = stub.RequestToken(&ctx, mixmessages::Ping(), &issued);
    if (!s.ok()) return Fail(Error::New(s.error_message()));
  }
  mixmessages::AssignToken msg;
  // The new token travels inside the signed message; the envelope's own token field still holds
  // whatever the host had before the handshake.
  msg.set_token(issued.token());
  auto env = PackAuthenticatedMessage(msg, host, true);
  if (!env) return Fail(Error::New(env.error().Text()));
  // Both parts or neither: dynamicAuth on the peer rejects an empty key or salt.
  if (!pubKeyPem_.empty() && !salt_.empty()) {
    env->mutable_client()->set_salt(salt_);
    env->mutable_client()->set_publickey(pubKeyPem_);
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(DeadlineAfter(timing_.CallTimeout));
    mixmessages::Ack ack;
    auto s = stub.AuthenticateToken(&ctx, *env, &ack);
    if (!s.ok()) return Fail(Error::New(s.error_message()));
  }
  // Set only after the peer has accepted the token, so a failed handshake does not replace the
  // host's current one.
  host.SetTransmissionToken(issued.token());
  return Ok();
}

Result<mixmessages::AuthenticatedMessage> ProtoComms::PackAuthenticatedMessage(
    const google::protobuf::Message& message, const Host& host, bool sign) const {
  auto any = mixmessages::PackAny(message);
  if (!any) return Fail(Error::New(any.error().Text()));
  mixmessages::AuthenticatedMessage env;
  env.set_id(id_);
  env.set_token(host.GetTransmissionToken());
  *env.mutable_message() = std::move(*any);
  // Creates an empty client part, so has_client() is true for the receiver even without a dynamic
  // identity; dynamicAuth therefore tests the fields as well.
  env.mutable_client();
  if (sign && !disableAuth_) {
    // Signs the message itself, not its Any wrapping or the envelope. ValidateToken matches this
    // by unpacking the message before it verifies.
    auto sig = SignMessage(message);
    if (!sig) return Fail(sig.error());
    env.set_signature(std::move(*sig));
  }
  return env;
}

void ProtoComms::PackAuthenticatedContext(const Host& host, grpc::ClientContext& ctx) const {
  mixmessages::AuthenticatedMessage header;
  header.set_id(id_);
  header.set_token(host.GetTransmissionToken());
  // Carries only ID and token, as text and unsigned. Metadata must be added before the call is
  // started with this context.
  ctx.AddMetadata("auth", mixmessages::CompactTextString(header));
}

// ---- signatures ----

Result<std::string> ProtoComms::SignMessage(const google::protobuf::Message& message) const {
  csprng::SystemRNG rng;
  return SignMessage(message, rng);
}

// Signs the BLAKE2b-256 digest of the serialized message, with the caller choosing the source of
// randomness. VerifyMessage serializes the message again, so both sides must arrive at the same
// bytes.
Result<std::string> ProtoComms::SignMessage(const google::protobuf::Message& message, large::Source& rand) const {
  if (privateKey_.Empty()) return Fail(Error::New("Cannot sign message: No private key"));
  std::string encoded;
  if (!message.SerializeToString(&encoded)) return Fail(Error::New("Cannot sign message: encoding failed"));
  auto digest = rsa::Digest(rsa::Hash::BLAKE2b_256, bytes(encoded));
  auto sig = rsa::Sign(rand, privateKey_, rsa::Hash::BLAKE2b_256, digest, nullptr);
  if (!sig) return Fail(Error::New(sig.error().Text()));
  return std::string(sig->begin(), sig->end());
}

Status ProtoComms::VerifyMessage(const google::protobuf::Message& message, std::string_view signature,
                                 const Host& host) const {
  if (host.GetPubKey().Empty()) {
    return Fail(Errorf("Cannot verify message: host {:?} has no public key", host.GetId()));
  }
  std::string encoded;
  if (!message.SerializeToString(&encoded)) return Fail(Error::New("Cannot verify message: encoding failed"));
  auto digest = rsa::Digest(rsa::Hash::BLAKE2b_256, bytes(encoded));
  if (auto st = rsa::Verify(host.GetPubKey(), rsa::Hash::BLAKE2b_256, digest, bytes(signature), nullptr); !st) {
    return Fail(Error::New(st.error().Text()));
  }
  return Ok();
}

// ---- tokens ----

void ProtoComms::tokenMac(const std::uint8_t* body, std::uint8_t* mac) const {
  static constexpr char kLabel[] = "corvane token v1";
  // The input is the label without its terminating zero (16 bytes) followed by the body (16
  // bytes). The label keeps these MACs distinct from ones made with the same key for another
  // purpose.
  std::uint8_t input[sizeof kLabel - 1 + kTokenBody];
  std::memcpy(input, kLabel, sizeof kLabel - 1);
  std::memcpy(input + sizeof kLabel - 1, body, kTokenBody);
  std::uint8_t full[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), tokenKey_.data(), static_cast<int>(tokenKey_.size()), input, sizeof input, full, &len) ==
          nullptr ||
      len < kTokenMac) {
    log::Fatal("Could not compute the MAC of a token");
  }
  // HMAC-SHA256 yields 32 bytes, of which the first 16 go into the token.
  std::memcpy(mac, full, kTokenMac);
  OPENSSL_cleanse(full, sizeof full);
}

Result<Token> ProtoComms::GenerateToken() {
  std::array<std::uint8_t, nonce::NonceLen> t{};
  const std::int64_t expiry = micros(timing_.Now() + timing_.TokenTTL);
  // Writes the expiry with the highest byte first: a value of 258 gives six zero bytes, then 1,
  // then 2.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(expiry) >> (56 - 8 * i));
  csprng::SystemRNG rng;
  // Random bytes 8-15 make tokens issued within the same microsecond differ.
  auto n = rng.Read(std::span(t).subspan(8, 8));
  if (!n || *n != 8) return Fail(Error::New("Unable to generate token: could not read random bytes"));
  // Must follow both writes above, as the MAC covers expiry and random bytes and lands right
  // behind them.
  tokenMac(t.data(), t.data() + kTokenBody);
  Token token(t.begin(), t.end());
  OPENSSL_cleanse(t.data(), t.size());
  tokensIssued_.fetch_add(1);
  log::Debugf("Token generated: {}", MaskToken(token));
  return token;
}

Result<std::shared_ptr<Host>> ProtoComms::dynamicAuth(const mixmessages::AuthenticatedMessage& msg) const {
  if (!msg.has_client() || msg.client().publickey().empty() || msg.client().salt().empty()) {
    return Fail(Error::New("Invalid dynamic authentication attempt!"));
  }
  auto key = rsa::LoadPublicKeyFromPem(msg.client().publickey());
  if (!key) return Fail(Error::New(key.error().Text()));
  auto uid = registration::GenUserID(*key, bytes(msg.client().salt()));
  if (!uid) return Fail(Error::New(uid.error().Text()));
  const std::string derived = uid->String();
  // Ties the claimed ID to the key: a sender can only use the ID that its own public key and salt
  // produce. The host built here is not registered yet; ValidateToken does that after its
  // remaining checks.
  if (derived != msg.id()) {
    return Fail(Errorf("Provided ID does not match. Expected: {}, Actual: {}", derived, msg.id()));
  }
  return newDynamicHost(derived, std::move(*key));
}

Status ProtoComms::ValidateToken(const mixmessages::AuthenticatedMessage& msg) {
  auto host = GetHost(msg.id());
  bool dynamic = false;
  if (!host) {
    log::Debugf("Attempting dynamic authentication: {}", msg.id());
    auto d = dynamicAuth(msg);
    if (!d) return Fail(Wrap(d.error(), "Unable to complete dynamic authentication"));
    host = std::move(*d);
    dynamic = true;
  }
  mixmessages::AssignToken tok;
  if (auto st = mixmessages::UnpackAnyTo(msg.message(), tok); !st) {
    return Fail(Wrap(st.error(), "Unable to unmarshal token"));
  }
  if (!disableAuth_) {
    // Shows that the sender holds the private key of this host. For a dynamic sender that is the
    // key it sent, already matched to its ID.
    if (auto st = VerifyMessage(tok, msg.signature(), *host); !st) {
      return Fail(Wrap(st.error(), "Invalid token signature"));
    }
  }
  // Ours when its MAC is ours (compared in constant time); then its
  // expiry is the one it was issued with.
  const std::string& t = tok.token();
  std::uint8_t mac[kTokenMac];
  if (t.size() == nonce::NonceLen) tokenMac(reinterpret_cast<const std::uint8_t*>(t.data()), mac);
  // The length is tested first, so with a wrong length neither the unfilled `mac` nor bytes beyond
  // the token are read.
  if (t.size() != nonce::NonceLen || CRYPTO_memcmp(mac, t.data() + kTokenBody, kTokenMac) != 0) {
    return Fail(Errorf("Unable to locate token: {}", MaskToken(msg.token())));
  }
  std::uint64_t expiryMicros = 0;
  // Reverses the byte order of GenerateToken: six zero bytes, then 1 and 2, give 1 * 256 + 2 =
  // 258.
  for (int i = 0; i < 8; ++i) expiryMicros = (expiryMicros << 8) | static_cast<std::uint8_t>(t[i]);
  const auto expiry =
      Timing::Clock::time_point(std::chrono::duration_cast<Timing::Clock::duration>(
          std::chrono::microseconds(static_cast<std::int64_t>(expiryMicros))));
  // The expiry instant itself is already too late. The issue time in the message is worked out as
  // expiry minus TokenTTL, since the token does not store it.
  if (const auto now = timing_.Now(); !(now < expiry)) {
    const std::string window = fmt::format("issued at {}, valid for {}", utils::UtcText(expiry - timing_.TokenTTL),
                                           utils::DurationString(timing_.TokenTTL));
    return Fail(Errorf("Invalid or expired token: {}: {}", MaskToken(t),
                       utils::TimesText("it expired at", expiry, now, window)));
  }
  // Only a dynamic sender that passed every check gets a host.
  if (dynamic) AddHost(host);
  // Replaces the token that AuthenticatedReceiver compares later messages with. The expiry thus
  // limits the time from issue to validation; AuthenticatedReceiver does not look at it.
  host->SetReceptionToken(tok.token());
  log::Debugf("Token validated: {}", MaskToken(tok.token()));
  return Ok();
}

Auth ProtoComms::AuthenticatedReceiver(const mixmessages::AuthenticatedMessage& msg) const {
  auto host = GetHost(msg.id());
  // An unknown sender gets a placeholder host instead of null, so handlers can use the host before
  // they look at IsAuthenticated.
  if (!host) return Auth{false, std::make_shared<Host>("")};
  Auth a{host->ReceptionTokenMatches(msg.token()), host};
  log::Tracef("Authentication status: {}, ProvidedId: {} ProvidedToken: {}", a.IsAuthenticated, msg.id(),
              MaskToken(msg.token()));
  return a;
}

// ---- network definition ----

Result<mixmessages::NDF> ProtoComms::RequestNdf(const std::shared_ptr<Host>& host,
                                                const mixmessages::NDFHash& hash) {
  log::Debugf("Sending Request Ndf message: {}", mixmessages::CompactTextString(hash));
  auto any = Send(host, [&](const std::shared_ptr<grpc::Channel>& ch) -> Result<Any> {
    // Packed inside the callback so that when Send authenticates again and repeats the call, the
    // envelope picks up the new token.
    auto env = PackAuthenticatedMessage(hash, *host, false);
    if (!env) return Fail(Error::New(env.error().Text()));
    mixmessages::Registration::Stub stub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(DeadlineAfter(timing_.CallTimeout));
    mixmessages::NDF resp;
    auto s = stub.PollNdf(&ctx, *env, &resp);
    if (!s.ok()) return Fail(Error::New(s.error_message()));
    // Send passes results on as Any, so the reply is wrapped here and unwrapped at the end of
    // RequestNdf.
    auto packed = mixmessages::PackAny(resp);
    if (!packed) return Fail(Error::New(packed.error().Text()));
    return *packed;
  });
  if (!any) return Fail(any.error());
  return mixmessages::UnpackAny<mixmessages::NDF>(*any);
}

Result<std::optional<std::string>> ProtoComms::RetrieveNdf(std::optional<std::string_view> currentJson,
                                                           const std::function<bool()>& keepTrying) {
  mixmessages::NDFHash hash;
  // Without a current NDF the hash stays unset; otherwise it is the SHA-256 of exactly the JSON
  // bytes passed in.
  if (currentJson) {
    auto d = rsa::Digest(rsa::Hash::SHA256, bytes(*currentJson));
    hash.set_hash(std::string(d.begin(), d.end()));
  }
  auto host = GetHost("Permissioning");
  if (!host) return Fail(Error::New("Failed to find permissioning host"));
  for (;;) {
    auto r = RequestNdf(host, hash);
    if (r) {
      // An empty reply means nothing has changed: the call succeeds with an empty optional, which
      // callers must tell apart from an error.
      if (r->ndf().empty()) {
        log::Debug("Our NDF is up-to-date");
        return std::optional<std::string>();
      }
      log::Infof("Remote NDF: {}", r->ndf());
      return std::optional<std::string>(r->ndf());
    }
    // Only this reply text leads to a retry; other errors end the loop, including failures to
    // connect or authenticate.
    if (r.error().Text().find("Permissioning server does not have an ndf to give") == std::string::npos) {
      return Fail(Wrap(r.error(), "Failed to get ndf from permissioning"));
    }
    log::Warn("Failed to get an ndf, possibly not ready yet. Retying now...");
    // Asked after each such failure and before the wait. With no function given, the loop goes on
    // until the server has an NDF or another error occurs.
    if (keepTrying && !keepTrying()) return Fail(Wrap(r.error(), "Failed to get ndf from permissioning"));
    std::this_thread::sleep_for(timing_.NdfRetryWait);
  }
}

// ---- the Generic service ----

grpc::Status GenericService::RequestToken(grpc::ServerContext*, const mixmessages::Ping*,
                                          mixmessages::AssignToken* resp) {
  auto t = comms_.GenerateToken();
  if (!t) return ToStatus(t.error());
  resp->set_token(*t);
  return grpc::Status::OK;
}

grpc::Status GenericService::AuthenticateToken(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                                               mixmessages::Ack*) {
  // Any failed check becomes an error status, which the call metrics count as a refusal by the
  // method's name.
  if (auto st = comms_.ValidateToken(*req); !st) return ToStatus(st.error());
  return grpc::Status::OK;
}

}  // namespace corvane::connect
