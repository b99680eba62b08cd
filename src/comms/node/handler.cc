/*
 * Builds an Implementation whose function table is completely filled: each entry gets a lambda
 * that captures nothing, logs through one shared helper and returns success. The caller then
 * overwrites the operations it supports before serving. Because no entry stays empty, an operation
 * that was not replaced still answers instead of throwing std::bad_function_call.
 */
#include "comms/node/handler.h"

#include "primitives/log/log.h"

namespace corvane::nodecomms {
namespace {

// The message names no operation, so the stack logged after it is what can show which placeholder
// was reached.
void unimplemented() {
  log::Warn("UNIMPLEMENTED FUNCTION!");
  log::Warnf("{}", CaptureStack(2));
}

}  // namespace

std::shared_ptr<Implementation> NewImplementation() {
  auto impl = std::make_shared<Implementation>();
  auto& f = impl->Functions;
  f.CreateNewRound = [](const mixmessages::RoundInfo&, const Auth&) -> Status {
    unimplemented();
    return Ok();
  };
  f.PostNewBatch = [](const mixmessages::Batch&, const Auth&) -> Status {
    unimplemented();
    return Ok();
  };
  f.FinishRealtime = [](const mixmessages::RoundInfo&, const Auth&) -> Status {
    unimplemented();
    return Ok();
  };
  f.GetRoundBufferInfo = [](const Auth&) -> Result<std::int64_t> {
    unimplemented();
    return 0;
  };
  f.GetMeasure = [](const mixmessages::RoundInfo&, const Auth&) -> Result<mixmessages::RoundMetrics> {
    unimplemented();
    return mixmessages::RoundMetrics();
  };
  f.PostPhase = [](const mixmessages::Batch&, const Auth&) -> Status {
    unimplemented();
    return Ok();
  };
  // Returns without reading a slot or calling SendAndClose, so the Ack stays as it was when the
  // stream was handed over.
  f.StreamPostPhase = [](PostPhaseStream&, const Auth&) -> Status {
    unimplemented();
    return Ok();
  };
  f.PostRoundPublicKey = [](const mixmessages::RoundPublicKey&, const Auth&) -> Status {
    unimplemented();
    return Ok();
  };
  f.RequestNonce = [](const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, const Auth&) -> Result<NonceAnswer> {
    unimplemented();
    return NonceAnswer{};
  };
  f.ConfirmRegistration = [](const std::string&, const std::string&, const Auth&) -> Result<std::string> {
    unimplemented();
    return std::string();
  };
  f.PostPrecompResult = [](std::uint64_t, const Slots&, const Auth&) -> Status {
    unimplemented();
    return Ok();
  };
  f.GetCompletedBatch = [](const Auth&) -> Result<mixmessages::Batch> {
    unimplemented();
    return mixmessages::Batch();
  };
  f.Poll = [](const mixmessages::ServerPoll&, const Auth&) -> Result<mixmessages::ServerPollResponse> {
    unimplemented();
    return mixmessages::ServerPollResponse();
  };
  f.SendRoundTripPing = [](const mixmessages::RoundTripPing&, const Auth&) -> Status {
    unimplemented();
    return Ok();
  };
  // Answers at once and consults neither the CallEnded check nor knownCaller, since there is no
  // wait to cut short.
  f.AskOnline = [](const CallEnded&, bool) -> Status {
    unimplemented();
    return Ok();
  };
  return impl;
}

}  // namespace corvane::nodecomms
