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

std::string authText(const connect::Auth& a) {
  return fmt::format("{{IsAuthenticated:{} Sender:{}}}", a.IsAuthenticated, a.Sender ? a.Sender->GetId() : "");
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The registration handlers' view of a running node.
class InstanceRegistration final : public RegistrationInstance {
 public:
  explicit InstanceRegistration(const internal::Instance& inst) : inst_(inst) {}
  std::optional<cyclic::Group> GetCmixGroup() const override { return inst_.GetCmixGroup(); }
  globals::UserRegistry& GetUserRegistry() const override { return inst_.GetUserRegistry(); }
  rsa::PublicKey GetPermissioningPublicKey() const override { return inst_.GetPermissioningPublicKey(); }
  bool GetSkipReg() const override { return inst_.GetSkipReg(); }
  std::string GetGatewayIdText() const override { return inst_.GetGatewayIdText(); }
  std::uint32_t GetRegistrationNonceTTL() const override { return inst_.GetRegistrationNonceTTL(); }
  nonce::Clock::time_point Now() const override { return inst_.Now(); }

 private:
  const internal::Instance& inst_;
};

std::shared_ptr<nodecomms::Implementation> NewImplementation(internal::Instance& instance) {
  auto impl = nodecomms::NewImplementation();
  internal::Instance* inst = &instance;
  auto& f = impl->Functions;

  f.Poll = [inst](const mixmessages::ServerPoll& poll, const connect::Auth& auth)
      -> Result<mixmessages::ServerPollResponse> {
    auto r = ReceivePoll(poll, *inst, auth);
    if (!r) {
      // Until the node has its network definition its gateway is told so:
      // an expected answer during start-up, not a failure.
      if (r.error().Text().find(kNoNdfToGive) != std::string::npos) {
        log::Debugf("Poll error: {}, {}", authText(auth), r.error().Text().substr(0, r.error().Text().find('\n')));
      } else {
        log::Errorf("Poll error: {}, {}", authText(auth), r.error().Full());
      }
    }
    return r;
  };

  // Answers any caller at once when the node is online; only a known
  // caller may wait for it (a thread per waiting call).
  f.AskOnline = [inst](const nodecomms::CallEnded& ended, bool knownCaller) -> Status {
    if (!inst->Online.load() && !knownCaller) {
      return Fail("AskOnline: the node is not online and the caller is not a known host");
    }
    for (;;) {
      if (inst->GetTasks().Stopping()) return Fail("AskOnline: the node is stopping");
      if (inst->Online.load()) return Ok();
      if (ended && ended()) return Fail("AskOnline: the caller went away before the node was online");
      inst->GetTasks().SleepFor(inst->GetTiming().AskOnlineCheck);
    }
  };

  f.RequestNonce = [inst](const std::string& salt, const std::string& clientRSAPubKey,
                          const std::string& clientDHPubKey, const std::string& serverSignature,
                          const std::string& requestSignature, const connect::Auth& auth) -> Result<nodecomms::NonceAnswer> {
    auto r = RequestNonce(InstanceRegistration(*inst), bytes(salt), clientRSAPubKey, bytes(clientDHPubKey), bytes(serverSignature),
                          bytes(requestSignature), auth);
    CountRegistration(RegistrationStep::Nonce, r ? nullptr : &r.error());
    if (!r) {
      log::Errorf("RequestNonce error: {}, {}", authText(auth), r.error().Full());
      return Fail(r.error());
    }
    return nodecomms::NonceAnswer{std::string(r->Nonce.begin(), r->Nonce.end()),
                             std::string(r->DHPubKey.begin(), r->DHPubKey.end())};
  };

  f.ConfirmRegistration = [inst](const std::string& userID, const std::string& signature,
                                 const connect::Auth& auth) -> Result<std::string> {
    auto r = ConfirmRegistration(InstanceRegistration(*inst), bytes(userID), bytes(signature), auth);
    CountRegistration(RegistrationStep::Confirm, r ? nullptr : &r.error());
    if (!r) {
      log::Errorf("ConfirmRegistration failed auth: {}, {}", authText(auth), r.error().Full());
      return Fail(r.error());
    }
    return std::string(r->begin(), r->end());
  };
  f.PostPhase = [inst](const mixmessages::Batch& batch, const connect::Auth& auth) -> Status {
    auto st = ReceivePostPhase(batch, *inst, auth);
    if (!st) log::Errorf("ReceivePostPhase error: {}, {}", authText(auth), st.error().Full());
    return st;
  };

  f.StreamPostPhase = [inst](nodecomms::PostPhaseStream& stream, const connect::Auth& auth) -> Status {
    auto st = ReceiveStreamPostPhase(stream, *inst, auth);
    if (!st) log::Errorf("StreamPostPhase error: {}, {}", authText(auth), st.error().Full());
    return st;
  };

  f.PostRoundPublicKey = [inst](const mixmessages::RoundPublicKey& key, const connect::Auth& auth) -> Status {
    auto st = ReceivePostRoundPublicKey(*inst, key, auth);
    if (!st) log::Errorf("ReceivePostRoundPublicKey error: {}, {}", authText(auth), st.error().Full());
    return st;
  };

  f.PostPrecompResult = [inst](std::uint64_t roundID, const nodecomms::Slots& slots, const connect::Auth& auth) -> Status {
    auto st = ReceivePostPrecompResult(*inst, roundID, slots, auth);
    if (!st) log::Errorf("ReceivePostPrecompResult error: {}, {}", authText(auth), st.error().Full());
    return st;
  };
  f.PostNewBatch = [inst](const mixmessages::Batch& batch, const connect::Auth& auth) -> Status {
    auto st = ReceivePostNewBatch(*inst, batch, PostPhase, auth);
    if (!st) log::Errorf("ReceivePostNewBatch error: {}, {}", authText(auth), st.error().Full());
    return st;
  };

  f.FinishRealtime = [inst](const mixmessages::RoundInfo& info, const connect::Auth& auth) -> Status {
    auto st = ReceiveFinishRealtime(*inst, info, auth);
    if (!st) log::Errorf("ReceiveFinishRealtime error: {}, {}", authText(auth), st.error().Full());
    return st;
  };

  f.GetMeasure = [inst](const mixmessages::RoundInfo& info,
                        const connect::Auth& auth) -> Result<mixmessages::RoundMetrics> {
    auto r = ReceiveGetMeasure(*inst, info, auth);
    if (!r) log::Errorf("GetMeasure error: {}, {}", authText(auth), r.error().Full());
    return r;
  };

  f.SendRoundTripPing = [inst](const mixmessages::RoundTripPing& ping, const connect::Auth& auth) -> Status {
    auto st = ReceiveRoundTripPing(*inst, ping, auth);
    if (!st) log::Errorf("SendRoundTripPing error: {}, {}", authText(auth), st.error().Full());
    return st;
  };
  return impl;
}

}  // namespace corvane::io
