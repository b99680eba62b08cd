// The node's protocol logic as the endpoints see it.
//
// Handler is the set of operations an endpoint hands a request to, with
// the Auth verdict of the comms core; Implementation is a Handler made of
// replaceable functions, whose defaults are placeholders that log
// "UNIMPLEMENTED FUNCTION!" and the stack at WARN and succeed with empty
// results. Handlers run on the server's call threads, concurrently with
// each other: whatever they touch must do its own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "base/error.h"
#include "comms/connect/comms.h"
#include "comms/mixmessages/mixmessages.h"

namespace corvane::nodecomms {

using connect::Auth;
using Slots = google::protobuf::RepeatedPtrField<mixmessages::Slot>;

// The server side of a StreamPostPhase call, handed to the handler.
class PostPhaseStream {
 public:
  PostPhaseStream(grpc::ServerContext* ctx, grpc::ServerReader<mixmessages::Slot>* reader, mixmessages::Ack* ack)
      : ctx_(ctx), reader_(reader), ack_(ack) {}
  // The next slot; false at the end of the stream or when it broke (see
  // Cancelled).
  bool Recv(mixmessages::Slot& slot) { return reader_->Read(&slot); }
  // The answer the caller receives when the handler returns success.
  void SendAndClose(const mixmessages::Ack& ack) { *ack_ = ack; }
  // Whether the caller cancelled or the call broke.
  bool Cancelled() const { return ctx_->IsCancelled(); }
  grpc::ServerContext& Context() const { return *ctx_; }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerReader<mixmessages::Slot>* reader_;
  mixmessages::Ack* ack_;
};

// Whether the caller of a request has gone (it cancelled, or its deadline
// passed): lets a handler that waits stop waiting.
using CallEnded = std::function<bool()>;

// What RequestNonce answers.
struct NonceAnswer {
  std::string Nonce;
  std::string DHPubKey;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Status CreateNewRound(const mixmessages::RoundInfo& info, const Auth& auth) = 0;
  virtual Status PostNewBatch(const mixmessages::Batch& batch, const Auth& auth) = 0;
  virtual Status FinishRealtime(const mixmessages::RoundInfo& info, const Auth& auth) = 0;
  virtual Result<std::int64_t> GetRoundBufferInfo(const Auth& auth) = 0;
  virtual Result<mixmessages::RoundMetrics> GetMeasure(const mixmessages::RoundInfo& info, const Auth& auth) = 0;
  virtual Status PostPhase(const mixmessages::Batch& batch, const Auth& auth) = 0;
  virtual Status StreamPostPhase(PostPhaseStream& stream, const Auth& auth) = 0;
  virtual Status PostRoundPublicKey(const mixmessages::RoundPublicKey& key, const Auth& auth) = 0;
  virtual Result<NonceAnswer> RequestNonce(const std::string& salt, const std::string& clientRSAPubKey,
                                           const std::string& clientDHPubKey, const std::string& serverSignature,
                                           const std::string& requestSignature, const Auth& auth) = 0;
  virtual Result<std::string> ConfirmRegistration(const std::string& userID, const std::string& signature,
                                                  const Auth& auth) = 0;
  virtual Status PostPrecompResult(std::uint64_t roundID, const Slots& slots, const Auth& auth) = 0;
  virtual Result<mixmessages::Batch> GetCompletedBatch(const Auth& auth) = 0;
  virtual Result<mixmessages::ServerPollResponse> Poll(const mixmessages::ServerPoll& poll, const Auth& auth) = 0;
  virtual Status SendRoundTripPing(const mixmessages::RoundTripPing& ping, const Auth& auth) = 0;
  // `knownCaller`: the call carried the "auth" header of an authenticated
  // peer, or came from the address of one of the node's hosts.
  virtual Status AskOnline(const CallEnded& ended, bool knownCaller) = 0;
};

// One replaceable function per Handler operation.
struct Functions {
  std::function<Status(const mixmessages::RoundInfo&, const Auth&)> CreateNewRound;
  std::function<Status(const mixmessages::Batch&, const Auth&)> PostNewBatch;
  std::function<Status(const mixmessages::RoundInfo&, const Auth&)> FinishRealtime;
  std::function<Result<std::int64_t>(const Auth&)> GetRoundBufferInfo;
  std::function<Result<mixmessages::RoundMetrics>(const mixmessages::RoundInfo&, const Auth&)> GetMeasure;
  std::function<Status(const mixmessages::Batch&, const Auth&)> PostPhase;
  std::function<Status(PostPhaseStream&, const Auth&)> StreamPostPhase;
  std::function<Status(const mixmessages::RoundPublicKey&, const Auth&)> PostRoundPublicKey;
  std::function<Result<NonceAnswer>(const std::string&, const std::string&, const std::string&, const std::string&,
                                    const std::string&, const Auth&)>
      RequestNonce;
  std::function<Result<std::string>(const std::string&, const std::string&, const Auth&)> ConfirmRegistration;
  std::function<Status(std::uint64_t, const Slots&, const Auth&)> PostPrecompResult;
  std::function<Result<mixmessages::Batch>(const Auth&)> GetCompletedBatch;
  std::function<Result<mixmessages::ServerPollResponse>(const mixmessages::ServerPoll&, const Auth&)> Poll;
  std::function<Status(const mixmessages::RoundTripPing&, const Auth&)> SendRoundTripPing;
  std::function<Status(const CallEnded&, bool knownCaller)> AskOnline;
};

// A Handler whose operations call `Functions`. Replace the functions before
// serving; they are not guarded against change while calls run.
class Implementation final : public Handler {
 public:
  nodecomms::Functions Functions;

  Status CreateNewRound(const mixmessages::RoundInfo& info, const Auth& auth) override {
    return Functions.CreateNewRound(info, auth);
  }
  Status PostNewBatch(const mixmessages::Batch& batch, const Auth& auth) override {
    return Functions.PostNewBatch(batch, auth);
  }
  Status FinishRealtime(const mixmessages::RoundInfo& info, const Auth& auth) override {
    return Functions.FinishRealtime(info, auth);
  }
  Result<std::int64_t> GetRoundBufferInfo(const Auth& auth) override { return Functions.GetRoundBufferInfo(auth); }
  Result<mixmessages::RoundMetrics> GetMeasure(const mixmessages::RoundInfo& info, const Auth& auth) override {
    return Functions.GetMeasure(info, auth);
  }
  Status PostPhase(const mixmessages::Batch& batch, const Auth& auth) override {
    return Functions.PostPhase(batch, auth);
  }
  Status StreamPostPhase(PostPhaseStream& stream, const Auth& auth) override {
    return Functions.StreamPostPhase(stream, auth);
  }
  Status PostRoundPublicKey(const mixmessages::RoundPublicKey& key, const Auth& auth) override {
    return Functions.PostRoundPublicKey(key, auth);
  }
  Result<NonceAnswer> RequestNonce(const std::string& salt, const std::string& clientRSAPubKey,
                                   const std::string& clientDHPubKey, const std::string& serverSignature,
                                   const std::string& requestSignature, const Auth& auth) override {
    return Functions.RequestNonce(salt, clientRSAPubKey, clientDHPubKey, serverSignature, requestSignature, auth);
  }
  Result<std::string> ConfirmRegistration(const std::string& userID, const std::string& signature,
                                          const Auth& auth) override {
    return Functions.ConfirmRegistration(userID, signature, auth);
  }
  Status PostPrecompResult(std::uint64_t roundID, const Slots& slots, const Auth& auth) override {
    return Functions.PostPrecompResult(roundID, slots, auth);
  }
  Result<mixmessages::Batch> GetCompletedBatch(const Auth& auth) override { return Functions.GetCompletedBatch(auth); }
  Result<mixmessages::ServerPollResponse> Poll(const mixmessages::ServerPoll& poll, const Auth& auth) override {
    return Functions.Poll(poll, auth);
  }
  Status SendRoundTripPing(const mixmessages::RoundTripPing& ping, const Auth& auth) override {
    return Functions.SendRoundTripPing(ping, auth);
  }
  Status AskOnline(const CallEnded& ended, bool knownCaller) override {
    return Functions.AskOnline(ended, knownCaller);
  }
};

// An Implementation whose every function is the placeholder.
std::shared_ptr<Implementation> NewImplementation();

}  // namespace corvane::nodecomms
