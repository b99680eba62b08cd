/*
 * Carries a node's gRPC traffic in both directions. Incoming calls reach NodeService, which has
 * AuthenticatedReceiver judge the sender, unpacks the request where its content matters and hands
 * both to the Handler, whose error becomes the gRPC status. Outgoing unary calls run through Send,
 * by way of unary or enveloped, so every try gets a new context and a newly packed token. Batches
 * can also travel slot by slot: GetPostPhaseStreamClient opens the stream, Send writes slots, and
 * Close ends it and collects the Ack. Start must run before any call can be served.
 */
#include "comms/node/comms.h"

#include <chrono>
#include <mutex>

#include <grpcpp/ext/proto_server_reflection_plugin.h>

#include "comms/connect/context.h"
#include "comms/mixmessages/text.h"
#include "primitives/log/log.h"

namespace corvane::nodecomms {
namespace {

using connect::DeadlineAfter;
using connect::FromStatus;
using connect::ToStatus;
using google::protobuf::Any;

// True when either the console or the log file would show level l. Callers test it before
// rendering a whole message, since the arguments of a log call are built even when the line is
// then dropped.
bool logs(log::Level l) { return l >= log::StdoutThreshold() || l >= log::LogThreshold(); }

grpc::Status failed(const Error& e) { return ToStatus(e); }

template <typename T>
grpc::Status statusOf(const Result<T>& r) {
  // The value of r is dropped here, so an endpoint with a response body must fill that body itself
  // before it answers OK.
  return r ? grpc::Status::OK : failed(r.error());
}
grpc::Status statusOf(const Status& s) { return s ? grpc::Status::OK : failed(s.error()); }

// A batch as DEBUG shows it: round, phase and slot count, never the slots.
std::string batchSummary(std::uint64_t round, std::int32_t phase, int slots) {
  return fmt::format("Round: {} FromPhase: {} Slots: {}", round, phase, slots);
}

// Logs `prefix` with `summary` at DEBUG and, at TRACE, the whole message.
void logSend(std::string_view prefix, const std::string& summary, const google::protobuf::Message& m) {
  // The summary arrives already built, whatever the log level, so it should stay cheap for large
  // messages. The full text, which for a batch walks every slot, is built only once TRACE is known
  // to be shown.
  log::Debugf("{}{}", prefix, summary);
  if (logs(log::Level::Trace)) log::Tracef("{}{}", prefix, mixmessages::CompactTextString(m));
}

// The first value of metadata `key`, parsed from compact text into `out`.
Status readHeader(const grpc::ServerContext& ctx, std::string_view key, google::protobuf::Message& out) {
  const auto& md = ctx.client_metadata();
  // gRPC carries metadata keys in lower case, so key must be given in lower case to match. The
  // value is a view into the context's memory and is parsed before this returns, so nothing keeps
  // pointing at it.
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return Fail(Error::New("unable to retrieve meta data / header"));
  return mixmessages::UnmarshalText(std::string_view(it->second.data(), it->second.size()), out);
}

}  // namespace

// Takes the bare address out of gRPC's peer text, without scheme, port or brackets:
// "ipv4:a.b.c.d:50" gives "a.b.c.d". Any other scheme, or a text without a port, gives an empty
// string, so callers must expect one.
std::string PeerIP(std::string_view peer) {
  std::string_view rest;
  if (peer.starts_with("ipv4:")) {
    rest = peer.substr(5);
  } else if (peer.starts_with("ipv6:")) {
    rest = peer.substr(5);
  } else {
    return "";
  }
  // The last colon is the one before the port; an IPv6 address has colons of its own, so searching
  // from the front would cut it short. For "[::1]:50" this leaves "[::1]", and the next step
  // strips the brackets.
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return "";
  rest = rest.substr(0, colon);
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
  // "%2F"-style escapes appear only in unix and zone forms, which name no
  // host of ours.
  if (rest.find('%') != std::string_view::npos) return "";
  return std::string(rest);
}

namespace {

// A unary call through Send: `rpc` makes the call on the channel with a
// context carrying the call deadline; the answer travels back as an Any.
template <typename Resp>
Result<Resp> unary(Comms& c, const HostPtr& host,
                   const std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext*,
                                                    Resp*)>& rpc) {
  // The context and response are made inside the callback because a gRPC ClientContext serves one
  // call only, and Send may run the callback again for a retry. The deadline therefore counts from
  // the start of each try, not from the start of the whole operation.
  auto any = c.Send(host, [&](const std::shared_ptr<grpc::Channel>& ch) -> Result<Any> {
    grpc::ClientContext ctx;
    ctx.set_deadline(DeadlineAfter(c.GetTiming().CallTimeout));
    Resp resp;
    auto s = rpc(ch, &ctx, &resp);
    // Only the message text survives; the status code is lost here. Whoever needs to recognise a
    // kind of failure has to do it by text.
    if (!s.ok()) return Fail(Error::New(s.error_message()));
    // Send's callback yields an Any whatever the call, so the typed answer is packed here and
    // unpacked again as Resp below.
    auto packed = mixmessages::PackAny(resp);
    if (!packed) return Fail(Error::New(packed.error().Text()));
    return *packed;
  });
  if (!any) return Fail(any.error());
  return mixmessages::UnpackAny<Resp>(*any);
}

// The same for an enveloped request: `inner` goes out unsigned in the
// envelope, packed at each try (a retry carries the new token).
template <typename Resp>
Result<Resp> enveloped(Comms& c, const HostPtr& host, const google::protobuf::Message& inner,
                       grpc::Status (mixmessages::Node::Stub::*method)(grpc::ClientContext*,
                                                                       const mixmessages::AuthenticatedMessage&, Resp*)) {
  return unary<Resp>(c, host, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx, Resp* resp) {
    auto env = c.PackAuthenticatedMessage(inner, *host, false);
    // The INTERNAL code never reaches the caller: unary turns this status into an Error holding
    // just the packing failure's text, and no request goes out.
    if (!env) return grpc::Status(grpc::StatusCode::INTERNAL, env.error().Text());
    mixmessages::Node::Stub stub(ch);
    return (stub.*method)(ctx, *env, resp);
  });
}

void initReflection() {
  // Several Comms may start in one process, while the plugin list belongs to the process, so the
  // registration is done once. It has to precede the building of the server, which picks up the
  // plugins registered by then.
  static std::once_flag once;
  std::call_once(once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
}

}  // namespace

// Reads back what GetPostPhaseStreamClient wrote under "batchinfo" as compact text. The key and
// the text form must stay the same on both sides. A missing header and one that does not parse are
// both errors.
Result<mixmessages::BatchInfo> GetPostPhaseStreamHeader(const grpc::ServerContext& ctx) {
  mixmessages::BatchInfo info;
  if (auto st = readHeader(ctx, "batchinfo", info); !st) return Fail(st.error());
  return info;
}
Result<mixmessages::BatchInfo> GetPostPhaseStreamHeader(const PostPhaseStream& stream) {
  return GetPostPhaseStreamHeader(stream.Context());
}

// Reads the sender's envelope from the "auth" header. It only parses: whether the sender is who it
// claims to be is decided by passing the result to AuthenticatedReceiver.
Result<mixmessages::AuthenticatedMessage> GetPostPhaseAuthHeaders(const grpc::ServerContext& ctx) {
  mixmessages::AuthenticatedMessage msg;
  if (auto st = readHeader(ctx, "auth", msg); !st) return Fail(st.error());
  return msg;
}
Result<mixmessages::AuthenticatedMessage> GetPostPhaseAuthHeaders(const PostPhaseStream& stream) {
  return GetPostPhaseAuthHeaders(stream.Context());
}

// ---- endpoints ----

class Comms::NodeService final : public mixmessages::Node::Service {
 public:
  // Holds a plain reference to the Comms that owns this service, so the service must not be used
  // after that Comms is gone.
  explicit NodeService(Comms& c) : c_(c) {}

  // The request is a bare Ping: the caller is known by the "auth" header
  // the node's own client adds, or by its address.
  grpc::Status AskOnline(grpc::ServerContext* ctx, const mixmessages::Ping*, mixmessages::Ack*) override {
    mixmessages::AuthenticatedMessage header;
    // The address is tried whenever the header does not settle the matter: when it is missing,
    // does not parse, or parses but does not prove a peer. The outcome is only passed on; an
    // unknown caller still reaches the handler.
    const bool known = (readHeader(*ctx, "auth", header) && c_.AuthenticatedReceiver(header).IsPeer()) ||
                       c_.HasHostAt(PeerIP(ctx->peer()));
    // The first argument lets a handler that waits notice that the caller has cancelled or run out
    // of time. It captures ctx, which lives only as long as this call, so the handler must not
    // keep it after returning.
    return statusOf(c_.GetHandler().AskOnline(
        [ctx] { return ctx->IsCancelled() || ctx->deadline() <= std::chrono::system_clock::now(); }, known));
  }
  grpc::Status CreateNewRound(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                              mixmessages::Ack*) override {
    return with<mixmessages::RoundInfo>(req, [&](const auto& m, const Auth& a) {
      return statusOf(c_.GetHandler().CreateNewRound(m, a));
    });
  }
  grpc::Status PostNewBatch(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                            mixmessages::Ack*) override {
    return with<mixmessages::Batch>(req, [&](const auto& m, const Auth& a) {
      return statusOf(c_.GetHandler().PostNewBatch(m, a));
    });
  }
  grpc::Status FinishRealtime(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                              mixmessages::Ack*) override {
    return with<mixmessages::RoundInfo>(req, [&](const auto& m, const Auth& a) {
      return statusOf(c_.GetHandler().FinishRealtime(m, a));
    });
  }
  // The handler's error is the answer: a refused batch must fail the
  // sender's transmission rather than pass as delivered.
  grpc::Status PostPhase(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                         mixmessages::Ack*) override {
    return with<mixmessages::Batch>(req, [&](const auto& m, const Auth& a) {
      return statusOf(c_.GetHandler().PostPhase(m, a));
    });
  }
  grpc::Status StreamPostPhase(grpc::ServerContext* ctx, grpc::ServerReader<mixmessages::Slot>* reader,
                               mixmessages::Ack* ack) override {
    // Metadata arrives ahead of the slots, so the sender is judged once, before any slot is read,
    // and that result covers the whole stream. The batch header is left for the handler, which can
    // fetch it with GetPostPhaseStreamHeader.
    auto header = GetPostPhaseAuthHeaders(*ctx);
    if (!header) return failed(Wrap(header.error(), "Unable to extract authentication info"));
    auto auth = c_.AuthenticatedReceiver(*header);
    PostPhaseStream stream(ctx, reader, ack);
    return statusOf(c_.GetHandler().StreamPostPhase(stream, auth));
  }
  grpc::Status GetRoundBufferInfo(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                                  mixmessages::RoundBufferInfo* resp) override {
    // The request's content is not looked at, only its sender, so this does not go through with
    // and an unexpected inner message is no error.
    auto auth = c_.AuthenticatedReceiver(*req);
    auto n = c_.GetHandler().GetRoundBufferInfo(auth);
    if (!n) return failed(n.error());
    // Clamps to the 32-bit field instead of letting the cast wrap: -3 becomes 0, and 5000000000
    // becomes 4294967295, where a bare cast would give 705032704.
    resp->set_roundbuffersize(*n < 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(*n, UINT32_MAX)));
    return grpc::Status::OK;
  }
  grpc::Status RequestNonce(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                            mixmessages::Nonce* resp) override {
    return with<mixmessages::NonceRequest>(req, [&](const mixmessages::NonceRequest& m, const Auth& a) {
      // Protobuf getters on an unset submessage return defaults, so a request without one of the
      // two signatures reaches the handler with an empty string in its place, not as an error
      // here.
      auto r = c_.GetHandler().RequestNonce(m.salt(), m.clientrsapubkey(), m.clientdhpubkey(),
                                            m.clientsignedbyserver().signature(), m.requestsignature().signature(), a);
      if (!r) {
        resp->set_error(r.error().Text());
        return failed(r.error());
      }
      resp->set_nonce(r->Nonce);
      resp->set_dhpubkey(r->DHPubKey);
      return grpc::Status::OK;
    });
  }
  grpc::Status ConfirmRegistration(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                                   mixmessages::RegistrationConfirmation* resp) override {
    return with<mixmessages::RequestRegistrationConfirmation>(
        req, [&](const mixmessages::RequestRegistrationConfirmation& m, const Auth& a) {
          auto r = c_.GetHandler().ConfirmRegistration(m.userid(), m.noncesignedbyclient().signature(), a);
          if (!r) {
            resp->set_error(r.error().Text());
            return failed(r.error());
          }
          resp->mutable_clientsignedbyserver()->set_signature(*r);
          return grpc::Status::OK;
        });
  }
  // As PostPhase: the handler's error is the answer.
  grpc::Status PostRoundPublicKey(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                                  mixmessages::Ack*) override {
    return with<mixmessages::RoundPublicKey>(req, [&](const auto& m, const Auth& a) {
      return statusOf(c_.GetHandler().PostRoundPublicKey(m, a));
    });
  }
  grpc::Status PostPrecompResult(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                                 mixmessages::Ack*) override {
    return with<mixmessages::Batch>(req, [&](const mixmessages::Batch& m, const Auth& a) {
      // A batch without a round is passed on as round 0, which the handler cannot tell from a
      // batch that names round 0.
      const std::uint64_t id = m.has_round() ? m.round().id() : 0;
      return statusOf(c_.GetHandler().PostPrecompResult(id, m.slots(), a));
    });
  }
  grpc::Status GetCompletedBatch(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                                 mixmessages::Batch* resp) override {
    auto r = c_.GetHandler().GetCompletedBatch(c_.AuthenticatedReceiver(*req));
    if (!r) return failed(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }
  grpc::Status GetMeasure(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                          mixmessages::RoundMetrics* resp) override {
    return with<mixmessages::RoundInfo>(req, [&](const auto& m, const Auth& a) {
      auto r = c_.GetHandler().GetMeasure(m, a);
      if (!r) return failed(r.error());
      *resp = std::move(*r);
      return grpc::Status::OK;
    });
  }
  grpc::Status Poll(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                    mixmessages::ServerPollResponse* resp) override {
    return with<mixmessages::ServerPoll>(req, [&](const auto& m, const Auth& a) {
      auto r = c_.GetHandler().Poll(m, a);
      if (!r) return failed(r.error());
      *resp = std::move(*r);
      return grpc::Status::OK;
    });
  }
  grpc::Status SendRoundTripPing(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                                 mixmessages::Ack*) override {
    return with<mixmessages::RoundTripPing>(req, [&](const auto& m, const Auth& a) {
      return statusOf(c_.GetHandler().SendRoundTripPing(m, a));
    });
  }

 private:
  // Receiver check, strict unpacking into T, then `f`.
  template <typename T, typename F>
  grpc::Status with(const mixmessages::AuthenticatedMessage* req, F&& f) {
    // The result is not tested here: f runs for an unauthenticated sender too, and the handler
    // must look at the Auth it is given. Only a message that fails to unpack as T stops the call
    // before the handler, so T must be the type the sending side packs.
    auto auth = c_.AuthenticatedReceiver(*req);
    T m;
    if (auto st = mixmessages::UnpackAnyTo(req->message(), m); !st) return failed(st.error());
    return f(m, auth);
  }

  Comms& c_;
};

// The service receives *this while the Comms is still being built. That works because
// NodeService's constructor merely stores the reference; it must not call into the Comms.
Comms::Comms(std::shared_ptr<Handler> handler, connect::Timing timing)
    : ProtoComms(std::move(timing)),
      handler_(std::move(handler)),
      nodeService_(std::make_unique<NodeService>(*this)) {}

// Shutdown has to run here and not be left to the base destructor: by then handler_ and
// nodeService_ are already destroyed, and a call still being served would use them.
Comms::~Comms() { Shutdown(); }

Status Comms::Start(std::string id, std::string address, std::string_view certificatePem,
                    std::string_view keyPem) {
  initReflection();
  // The service is passed as a raw pointer and stays owned by this object, so it must outlive the
  // server. The closing callback captures this as well.
  return StartCommServer(std::move(id), std::move(address), certificatePem, keyPem,
                         {nodeService_.get()},
                         [this] { log::Infof("Shutting down node server listener: {}", String()); });
}

// Builds and starts in one step. The return type has no room for an error, so a failed start goes
// to Fatalf; a caller that wants to handle the failure should construct a Comms and call Start
// itself.
std::unique_ptr<Comms> StartNode(std::string id, std::string address, std::shared_ptr<Handler> handler,
                                 std::string_view certificatePem, std::string_view keyPem, connect::Timing timing) {
  auto c = std::make_unique<Comms>(std::move(handler), std::move(timing));
  if (auto st = c->Start(std::move(id), std::move(address), certificatePem, keyPem); !st) {
    log::Fatalf("Unable to start comms server: {}", st.error().Full());
  }
  return c;
}

// ---- client calls ----

Result<mixmessages::Ack> Comms::SendAskOnline(const HostPtr& host) {
  // Does not use enveloped, as a Ping has no envelope to hold the token. The header is added
  // inside the callback, so each try sends the token the host holds at that moment;
  // NodeService::AskOnline reads it on the other side.
  log::Debug("Sending Ask Online message...");
  return unary<mixmessages::Ack>(*this, host, [&](const auto& ch, grpc::ClientContext* ctx, mixmessages::Ack* resp) {
    // The request is a bare Ping; the "auth" header tells the node who asks.
    PackAuthenticatedContext(*host, *ctx);
    return mixmessages::Node::Stub(ch).AskOnline(ctx, mixmessages::Ping(), resp);
  });
}

Result<mixmessages::Ack> Comms::SendNewRound(const HostPtr& host, const mixmessages::RoundInfo& info) {
  logSend("Sending New Round message: ", mixmessages::CompactTextString(info), info);
  return enveloped<mixmessages::Ack>(*this, host, info, &mixmessages::Node::Stub::CreateNewRound);
}

// Sends the whole batch as one message, whereas GetPostPhaseStreamClient sends it slot by slot. At
// DEBUG a batch of 32 slots from phase 2 of round 7 shows as "Round: 7 FromPhase: 2 Slots: 32".
Result<mixmessages::Ack> Comms::SendPostPhase(const HostPtr& host, const mixmessages::Batch& batch) {
  logSend("Sending Post Phase message: ", batchSummary(batch.round().id(), batch.fromphase(), batch.slots_size()),
          batch);
  return enveloped<mixmessages::Ack>(*this, host, batch, &mixmessages::Node::Stub::PostPhase);
}

Result<mixmessages::Ack> Comms::SendPostRoundPublicKey(const HostPtr& host, const mixmessages::RoundPublicKey& key) {
  // DEBUG shows the length of the key; its content is rendered only for TRACE.
  log::Debugf("Sending Post Round Public Key message: Round: {} Key: {} bytes", key.round().id(), key.key().size());
  if (logs(log::Level::Trace)) {
    log::Tracef("Sending Post Round Public Key message: {}", mixmessages::CompactTextString(key));
  }
  return enveloped<mixmessages::Ack>(*this, host, key, &mixmessages::Node::Stub::PostRoundPublicKey);
}

Result<mixmessages::Ack> Comms::SendPostPrecompResult(const HostPtr& host, std::uint64_t roundID,
                                                      const Slots& slots) {
  // The call's wire type is a Batch, so the round and a copy of the slots are wrapped in one; the
  // receiving endpoint takes just those two out again. The phase stays at its default of 0.
  mixmessages::Batch batch;
  batch.mutable_round()->set_id(roundID);
  *batch.mutable_slots() = slots;
  logSend("Sending Post Precomp Result message: ", batchSummary(roundID, batch.fromphase(), batch.slots_size()),
          batch);
  return enveloped<mixmessages::Ack>(*this, host, batch, &mixmessages::Node::Stub::PostPrecompResult);
}

Result<mixmessages::Ack> Comms::SendFinishRealtime(const HostPtr& host, const mixmessages::RoundInfo& info) {
  logSend("Sending Finish Realtime message: ", fmt::format("Round: {}", info.id()), info);
  return enveloped<mixmessages::Ack>(*this, host, info, &mixmessages::Node::Stub::FinishRealtime);
}

Result<mixmessages::RoundMetrics> Comms::SendGetMeasure(const HostPtr& host, const mixmessages::RoundInfo& info) {
  logSend("Sending Get Measure message: ", mixmessages::CompactTextString(info), info);
  return enveloped<mixmessages::RoundMetrics>(*this, host, info, &mixmessages::Node::Stub::GetMeasure);
}

Result<mixmessages::Ack> Comms::RoundTripPing(const HostPtr& host, const mixmessages::RoundTripPing& ping) {
  logSend("Sending Round Trip Ping message: ", fmt::format("Round: {}", ping.round().id()), ping);
  return enveloped<mixmessages::Ack>(*this, host, ping, &mixmessages::Node::Stub::SendRoundTripPing);
}

Status Comms::SendNodeRegistration(const HostPtr& host, const mixmessages::NodeRegistration& reg) {
  // The registration code is a secret: the line shows it masked.
  mixmessages::NodeRegistration shown = reg;
  // Only the copy is masked; reg itself goes out below with the real code. An empty code is left
  // empty, so the log still reveals that none was set.
  if (!shown.registrationcode().empty()) shown.set_registrationcode("[hidden]");
  log::Debugf("Sending Node Registration message: {}", mixmessages::CompactTextString(shown));
  // Goes out bare, with neither envelope nor "auth" header, unlike the node calls. The Ack carries
  // nothing the caller gets to see, just success or failure.
  auto r = unary<mixmessages::Ack>(*this, host, [&](const auto& ch, grpc::ClientContext* ctx, mixmessages::Ack* resp) {
    return mixmessages::Registration::Stub(ch).RegisterNode(ctx, reg, resp);
  });
  if (!r) return Fail(r.error());
  return Ok();
}

Result<mixmessages::PermissionPollResponse> Comms::SendPoll(const HostPtr& host,
                                                            const mixmessages::PermissioningPoll& poll) {
  log::Trace("Sending Poll message...");
  // Repeats the steps of enveloped, which accepts only methods of the Node stub, for the
  // Registration service. Packing inside the callback keeps the token current on a retry.
  return unary<mixmessages::PermissionPollResponse>(
      *this, host, [&](const auto& ch, grpc::ClientContext* ctx, mixmessages::PermissionPollResponse* resp) {
        auto env = PackAuthenticatedMessage(poll, *host, false);
        if (!env) return grpc::Status(grpc::StatusCode::INTERNAL, env.error().Text());
        return mixmessages::Registration::Stub(ch).Poll(ctx, *env, resp);
      });
}

// ---- streams ----

Result<std::unique_ptr<PostPhaseStreamClient>> Comms::GetPostPhaseStreamClient(const HostPtr& host,
                                                                               const mixmessages::BatchInfo& info) {
  std::unique_ptr<PostPhaseStreamClient> s(new PostPhaseStreamClient());
  // The context, stub and ack_ are members of the returned object because the open call refers to
  // them until Finish; locals here would be gone before the first slot.
  s->ctx_ = connect::StreamingContext();
  s->ctx_->AddMetadata("batchinfo", mixmessages::CompactTextString(info));
  s->host_ = host;
  // The bool is a mere placeholder for Stream's result type; what the callback produces is stored
  // in s.
  auto opened = Stream<bool>(host, [&](const std::shared_ptr<grpc::Channel>& ch) -> Result<bool> {
    // After the handshake, so the header carries the token it produced.
    s->token_ = host->GetTransmissionToken();
    // Metadata is sent when the call opens, so this must come before StreamPostPhase. token_
    // records the token in use at that point, so that Close can name it to the host if it is
    // refused.
    PackAuthenticatedContext(*host, *s->ctx_);
    s->stub_ = std::make_unique<mixmessages::Node::Stub>(ch);
    // Opening does not wait for the peer's verdict. A refusal, such as a failed authentication,
    // shows up later as a false from Send or an error from Close.
    s->writer_ = s->stub_->StreamPostPhase(s->ctx_.get(), &s->ack_);
    if (!s->writer_) return Fail(Error::New("Could not stream: the call did not open"));
    return true;
  });
  if (!opened) return Fail(opened.error());
  return s;
}

// False means the stream is broken and further slots are pointless; the reason comes only from
// Close. bufferHint lets gRPC hold the slot back to send it together with later ones.
bool PostPhaseStreamClient::Send(const mixmessages::Slot& slot, bool bufferHint) {
  grpc::WriteOptions opts;
  if (bufferHint) opts.set_buffer_hint();
  return writer_->Write(slot, opts);
}

Result<mixmessages::Ack> PostPhaseStreamClient::Close() {
  if (closed_) return Fail(Error::New("stream already closed"));
  // Set before Finish, whatever its outcome, because Finish may be called only once per call: a
  // second Close gets an error and the destructor leaves the call alone.
  closed_ = true;
  // Tells the peer that no more slots follow. Finish then blocks until the peer's handler has
  // answered, and ack_ is valid only if that answer is OK.
  writer_->WritesDone();
  auto s = writer_->Finish();
  if (!s.ok()) {
    // The host is told to drop the token this stream was opened with, not whichever it holds now.
    // Nothing is resent, as the slots are not kept; the caller must open a new stream and send
    // them again.
    if (host_ && s.error_message().find(connect::kAuthFailure) != std::string::npos) {
      host_->DropTransmissionToken(token_);
    }
    return Fail(Error::New(s.error_message()));
  }
  return ack_;
}

// A request to cancel, not a wait for the end: Close or the destructor must still finish the call.
void PostPhaseStreamClient::Cancel() { ctx_->TryCancel(); }

PostPhaseStreamClient::~PostPhaseStreamClient() {
  // For a stream abandoned without Close. Cancelling first keeps Finish from waiting on a peer
  // that still expects slots, and Finish ends the call before the members it refers to are
  // destroyed. When opening failed there may be no writer, hence the test.
  if (!closed_ && ctx_) ctx_->TryCancel();
  if (!closed_ && writer_) (void)writer_->Finish();
}

}  // namespace corvane::nodecomms
