/*
 * Fills the comms' function table with lambdas that hold a plain pointer to the instance and
 * forward to the protocol handlers. Three wiring steps cover the gateway's calls, client
 * registration and the round's messages; each sets fields of its own, so their order does not
 * matter. Registration reaches its handlers through an adapter that shows them a narrow view of
 * the node, and its outcomes are counted. The round's calls share one logging wrapper, while the
 * poll and registration log for themselves.
 */
#include "server/io/impl.h"

#include <span>

#include "primitives/log/log.h"
#include "server/io/metrics.h"
#include "server/io/phase.h"
#include "server/io/ping.h"
#include "server/io/poll.h"
#include "server/io/realtime.h"
#include "server/io/registration.h"
#include "server/io/registration_metrics.h"

namespace corvane::io {

namespace {

// A call may come without a sender, which prints as an empty ID: "{IsAuthenticated:false
// Sender:}". The doubled braces are fmt's escape for literal ones.
std::string authText(const connect::Auth& a) {
  return fmt::format("{{IsAuthenticated:{} Sender:{}}}", a.IsAuthenticated, a.Sender ? a.Sender->GetId() : "");
}

// A view, not a copy: the string must outlive the span. The callers below pass their own
// parameters, which live until the handler returns.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The registration handlers' view of a running node.
class InstanceRegistration final : public RegistrationInstance {
 public:
  // Made as a temporary for each registration call, so the getters read the instance as it is
  // during that call. It keeps only a reference and must not outlive the instance.
  explicit InstanceRegistration(const internal::Instance& inst) : inst_(inst) {}
  std::optional<cyclic::Group> GetCmixGroup() const override { return inst_.GetCmixGroup(); }
  globals::UserRegistry& GetUserRegistry() const override { return *inst_.GetDefinition().UserRegistry; }
  rsa::PublicKey GetPermissioningPublicKey() const override { return inst_.GetDefinition().Permissioning.PublicKey; }
  bool GetSkipReg() const override { return inst_.GetDefinition().Flags.SkipReg; }
  std::string GetGatewayIdText() const override { return inst_.GetGatewayIdText(); }
  std::uint32_t GetRegistrationNonceTTL() const override { return inst_.GetTiming().NonceTTLSeconds; }
  // Registration nonces are issued and checked by the timing record's clock.
  nonce::Clock::time_point Now() const override { return inst_.GetTiming().Now(); }

 private:
  const internal::Instance& inst_;
};

namespace {

// A receiver's failure, logged at ERROR as "<what>: <auth>, <error>"; it
// also goes back as the call's answer.
template <typename R>
R logged(std::string_view what, const connect::Auth& auth, R r) {
  // Needs only a truth test and error(), so it serves both Status and Result handlers. The auth
  // text goes to the log alone; the caller gets the error without it.
  if (!r) log::Errorf("{}: {}, {}", what, authText(auth), r.error().Full());
  return r;
}

// What the node's gateway calls: its poll, and the wait for the node to be
// online.
void wireGateway(nodecomms::Functions& f, internal::Instance* inst) {
  f.Poll = [inst](const mixmessages::ServerPoll& poll, const connect::Auth& auth)
      -> Result<mixmessages::ServerPollResponse> {
    auto r = ReceivePoll(poll, *inst, auth);
    if (!r) {
      // Until the node has its network definition its gateway is told so:
      // an expected answer during start-up, not a failure.
      if (r.error().Text().find(kNoNdfToGive) != std::string::npos) {
        // Only the first line is logged: "a\nb" gives "a". Without a newline find returns npos and
        // substr keeps the whole text.
        log::Debugf("Poll error: {}, {}", authText(auth), r.error().Text().substr(0, r.error().Text().find('\n')));
      } else {
        log::Errorf("Poll error: {}, {}", authText(auth), r.error().Full());
      }
    }
    // The two log branches differ in level only; the gateway receives the same error either way.
    return r;
  };

  // Answers any caller at once when the node is online; only a known
  // caller may wait for it (a thread per waiting call).
  f.AskOnline = [inst](const nodecomms::CallEnded& ended, bool knownCaller) -> Status {
    if (!inst->Online.load() && !knownCaller) {
      return Fail("AskOnline: the node is not online and the caller is not a known host");
    }
    // The order of the checks decides the answer: a stopping node refuses even while Online is
    // still set, and an online node succeeds without asking whether the caller is still there. An
    // empty `ended` means the caller's departure is not checked. The loop has no time limit of its
    // own.
    for (;;) {
      if (inst->GetTasks().Stopping()) return Fail("AskOnline: the node is stopping");
      if (inst->Online.load()) return Ok();
      if (ended && ended()) return Fail("AskOnline: the caller went away before the node was online");
      inst->GetTasks().SleepFor(inst->GetTiming().AskOnlineCheck);
    }
  };
}

// A client's registration, through the gateway: the nonce and its
// confirmation, each counted.
void wireRegistration(nodecomms::Functions& f, internal::Instance* inst) {
  f.RequestNonce = [inst](const std::string& salt, const std::string& clientRSAPubKey,
                          const std::string& clientDHPubKey, const std::string& serverSignature,
                          const std::string& requestSignature, const connect::Auth& auth) -> Result<nodecomms::NonceAnswer> {
    auto r = RequestNonce(InstanceRegistration(*inst), bytes(salt), clientRSAPubKey, bytes(clientDHPubKey), bytes(serverSignature),
                          bytes(requestSignature), auth);
    // Counted before the branch so that successes and failures both register; a null error stands
    // for success.
    CountRegistration(RegistrationStep::Nonce, r ? nullptr : &r.error());
    if (!r) {
      log::Errorf("RequestNonce error: {}, {}", authText(auth), r.error().Full());
      // The handler's result type differs from the one returned here, so the error is wrapped anew
      // and `logged`, which returns its argument's type, cannot be used.
      return Fail(r.error());
    }
    // Built from iterator pairs, so the strings keep their full length even when the bytes contain
    // zeros.
    return nodecomms::NonceAnswer{std::string(r->Nonce.begin(), r->Nonce.end()),
                             std::string(r->DHPubKey.begin(), r->DHPubKey.end())};
  };

  f.ConfirmRegistration = [inst](const std::string& userID, const std::string& signature,
                                 const connect::Auth& auth) -> Result<std::string> {
    // Both arguments are raw bytes carried in strings; the views last for this call only.
    auto r = ConfirmRegistration(InstanceRegistration(*inst), bytes(userID), bytes(signature), auth);
    CountRegistration(RegistrationStep::Confirm, r ? nullptr : &r.error());
    if (!r) {
      log::Errorf("ConfirmRegistration failed auth: {}, {}", authText(auth), r.error().Full());
      return Fail(r.error());
    }
    return std::string(r->begin(), r->end());
  };
}

// A round's messages between the nodes, and the gateway's batch.
void wireRound(nodecomms::Functions& f, internal::Instance* inst) {
  f.PostPhase = [inst](const mixmessages::Batch& batch, const connect::Auth& auth) -> Status {
    return logged("ReceivePostPhase error", auth, ReceivePostPhase(batch, *inst, auth));
  };
  f.StreamPostPhase = [inst](nodecomms::PostPhaseStream& stream, const connect::Auth& auth) -> Status {
    // On success the handler has already sent its Ack and closed the stream, so the status
    // returned here adds no second answer.
    return logged("StreamPostPhase error", auth, ReceiveStreamPostPhase(stream, *inst, auth));
  };
  f.PostRoundPublicKey = [inst](const mixmessages::RoundPublicKey& key, const connect::Auth& auth) -> Status {
    // Holds the call thread while the handler waits, up to BroadcastWait, for the node to be
    // PRECOMPUTING.
    return logged("ReceivePostRoundPublicKey error", auth, ReceivePostRoundPublicKey(*inst, key, auth));
  };
  f.PostPrecompResult = [inst](std::uint64_t roundID, const nodecomms::Slots& slots, const connect::Auth& auth) -> Status {
    // Success means the results were accepted; the move to STANDBY runs on a separate task and may
    // still be under way when the caller gets its answer.
    return logged("ReceivePostPrecompResult error", auth, ReceivePostPrecompResult(*inst, roundID, slots, auth));
  };
  f.PostNewBatch = [inst](const mixmessages::Batch& batch, const connect::Auth& auth) -> Status {
    // PostPhase is the name from the enclosing namespace, handed on as an argument, not the field
    // f.PostPhase set above.
    return logged("ReceivePostNewBatch error", auth, ReceivePostNewBatch(*inst, batch, PostPhase, auth));
  };
  f.FinishRealtime = [inst](const mixmessages::RoundInfo& info, const connect::Auth& auth) -> Status {
    return logged("ReceiveFinishRealtime error", auth, ReceiveFinishRealtime(*inst, info, auth));
  };
  f.GetMeasure = [inst](const mixmessages::RoundInfo& info,
                        const connect::Auth& auth) -> Result<mixmessages::RoundMetrics> {
    // Can hold the call thread for up to GetMeasureWait, until the round's measurements are ready.
    return logged("GetMeasure error", auth, ReceiveGetMeasure(*inst, info, auth));
  };
  f.SendRoundTripPing = [inst](const mixmessages::RoundTripPing& ping, const connect::Auth& auth) -> Status {
    return logged("SendRoundTripPing error", auth, ReceiveRoundTripPing(*inst, ping, auth));
  };
}

}  // namespace

std::shared_ptr<nodecomms::Implementation> NewImplementation(internal::Instance& instance) {
  auto impl = nodecomms::NewImplementation();
  // The address is kept in the lambdas after this function returns. All the wiring is done before
  // impl is handed out, so the caller never sees a half-filled table.
  wireGateway(impl->Functions, &instance);
  wireRegistration(impl->Functions, &instance);
  wireRound(impl->Functions, &instance);
  return impl;
}

}  // namespace corvane::io
