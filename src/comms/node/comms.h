// The node's gRPC face: the Node and Generic services (and v1alpha server
// reflection) answered through a Handler, and one client call per request
// the node sends to other nodes and to the permissioning server.
//
// Comms is a ProtoComms, so every core operation (hosts, tokens, Send,
// Shutdown) is available on it. Client calls may be made from any thread;
// calls to one host run in parallel. Endpoints run on the server's call
// threads (as many as there are calls: the server sets no cap) and hand
// each request to the handler with the Auth verdict of its envelope.
//
// Error texts of the handler reach the caller as the failed call's message;
// unpacking failures fail the call before the handler runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "base/error.h"
#include "comms/connect/comms.h"
#include "comms/mixmessages/mixmessages.h"
#include "comms/node/handler.h"

namespace corvane::nodecomms {

using HostPtr = std::shared_ptr<connect::Host>;

class Comms;

// The client side of one StreamPostPhase call. Send the slots with Send,
// then Close to end the stream and receive the Ack; Cancel ends it early.
// Owns its context and stream; not for use by two threads at once.
class PostPhaseStreamClient {
 public:
  // A stream dropped without Close is cancelled.
  ~PostPhaseStreamClient();
  PostPhaseStreamClient(const PostPhaseStreamClient&) = delete;
  PostPhaseStreamClient& operator=(const PostPhaseStreamClient&) = delete;

  // Writes one slot. With `bufferHint` gRPC may hold it back to send it
  // with the following ones (the last slot of a batch goes without it).
  // False when the stream is broken; Close then tells why.
  bool Send(const mixmessages::Slot& slot, bool bufferHint = false);
  // Ends our side and waits for the answer. A refusal for a stale token
  // ("Failed to authenticate") drops the host's token, so the next call
  // runs the handshake again.
  Result<mixmessages::Ack> Close();
  // Cancels the call (the context's cancel function).
  void Cancel();
  grpc::ClientContext& Context() { return *ctx_; }

 private:
  friend class Comms;
  PostPhaseStreamClient() = default;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<mixmessages::Node::Stub> stub_;
  mixmessages::Ack ack_;
  std::unique_ptr<grpc::ClientWriter<mixmessages::Slot>> writer_;
  HostPtr host_;
  std::string token_;
  bool closed_ = false;
};

class Comms final : public connect::ProtoComms {
 public:
  // A comms object that is not serving yet; Start serves.
  explicit Comms(std::shared_ptr<Handler> handler, connect::Timing timing = {});
  ~Comms() override;

  // StartCommServer with the Node service (Generic and reflection come
  // with it). The
  // serving thread logs "Shutting down node server listener: <address>" at
  // INFO when the server stops.
  Status Start(std::string id, std::string address, std::string_view certificatePem, std::string_view keyPem);

  Handler& GetHandler() const { return *handler_; }

  // ---- client calls (each with Timing::CallTimeout) ----
  Result<mixmessages::Ack> SendAskOnline(const HostPtr& host);
  Result<mixmessages::Ack> SendNewRound(const HostPtr& host, const mixmessages::RoundInfo& info);
  Result<mixmessages::Ack> SendPostPhase(const HostPtr& host, const mixmessages::Batch& batch);
  Result<mixmessages::Ack> SendPostRoundPublicKey(const HostPtr& host, const mixmessages::RoundPublicKey& key);
  Result<mixmessages::Ack> SendPostPrecompResult(const HostPtr& host, std::uint64_t roundID, const Slots& slots);
  Result<mixmessages::Ack> SendFinishRealtime(const HostPtr& host, const mixmessages::RoundInfo& info);
  Result<mixmessages::RoundMetrics> SendGetMeasure(const HostPtr& host, const mixmessages::RoundInfo& info);
  Result<mixmessages::Ack> RoundTripPing(const HostPtr& host, const mixmessages::RoundTripPing& ping);
  Status SendNodeRegistration(const HostPtr& host, const mixmessages::NodeRegistration& reg);
  Result<mixmessages::PermissionPollResponse> SendPoll(const HostPtr& host, const mixmessages::PermissioningPoll& poll);

  // Opens a StreamPostPhase call to `host` with the "batchinfo" header,
  // after dialling and the handshake (so the "auth" header carries the
  // token they produced).
  Result<std::unique_ptr<PostPhaseStreamClient>> GetPostPhaseStreamClient(const HostPtr& host,
                                                                          const mixmessages::BatchInfo& info);

 private:
  class NodeService;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<NodeService> nodeService_;
};

// Creates the comms object and starts serving; a start failure logs
// "Unable to start comms server: <error>" at FATAL and stops the process.
std::unique_ptr<Comms> StartNode(std::string id, std::string address, std::shared_ptr<Handler> handler,
                                 std::string_view certificatePem, std::string_view keyPem,
                                 connect::Timing timing = {});

// The IP literal of a gRPC peer text ("ipv4:127.0.0.1:5000" gives
// "127.0.0.1", "ipv6:[::1]:5000" gives "::1"); empty for other forms.
std::string PeerIP(std::string_view peer);

// The "batchinfo" header of a stream: fails with "unable to retrieve meta
// data / header" when it is missing, or with the text parser's error.
Result<mixmessages::BatchInfo> GetPostPhaseStreamHeader(const PostPhaseStream& stream);
Result<mixmessages::BatchInfo> GetPostPhaseStreamHeader(const grpc::ServerContext& ctx);
// The "auth" header, likewise.
Result<mixmessages::AuthenticatedMessage> GetPostPhaseAuthHeaders(const PostPhaseStream& stream);
Result<mixmessages::AuthenticatedMessage> GetPostPhaseAuthHeaders(const grpc::ServerContext& ctx);

}  // namespace corvane::nodecomms
