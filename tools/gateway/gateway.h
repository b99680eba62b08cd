// The gateway stand-in: the client side of a node's gateway, for tests and
// the local network. It authenticates to its node with the gateway's key
// (its identifier is the node's Base64 text followed by "-Gateway"), polls
// the node in a loop of its own, and keeps what the polls brought (network
// definitions, round updates, batch requests, completed batches) for the
// caller to inspect.
//
// While the node is not ready it answers "Permissioning server does not
// have an ndf to give": the loop counts that and polls again. After the
// node restarted its comms the gateway's token is void; the comms client
// drops it and authenticates again on "Failed to authenticate".
//
// It serves nothing but the token handshake (the comms object needs a
// server to hold the signing key), on 127.0.0.1 with a port the system
// picks. It posts realtime batches (PostNewBatch after a batch request) and
// relays clients' registration requests.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "comms/connect/comms.h"
#include "comms/connect/context.h"
#include "comms/connect/timing.h"
#include "comms/mixmessages/mixmessages.h"
#include "primitives/id/id.h"

namespace corvane::gateway {

struct Settings {
  id::Node NodeID;
  // Where the node listens ("127.0.0.1:<port>") and its certificate.
  std::string NodeAddress;
  std::string NodeCertPem;
  // The gateway's certificate and key (the node knows the certificate).
  std::string CertPem;
  std::string KeyPem;
  // Between two polls; 50 to 100 ms on a network.
  std::chrono::milliseconds PollPeriod{50};
  // The loop ends after this many polls or this long, whichever comes
  // first.
  int MaxPolls = 100000;
  std::chrono::nanoseconds MaxDuration{std::chrono::minutes(10)};
  // Completed batches can be large: the receive limit of the channel.
  int MaxReceiveSize = INT_MAX;
  connect::Timing Timing;
};

// What the polls have brought so far.
struct Seen {
  int Polls = 0;         // polls sent
  int Answered = 0;      // polls answered with success
  int NotReady = 0;      // answered "Permissioning server does not have an ndf to give"
  int Unreachable = 0;   // the node could not be reached (it restarts its comms, say)
  int Errors = 0;        // other failures
  std::string LastError;
  std::vector<mixmessages::NDF> FullNDFs;
  std::vector<mixmessages::NDF> PartialNDFs;
  std::vector<mixmessages::RoundInfo> Updates;
  std::vector<mixmessages::RoundInfo> BatchRequests;
  std::vector<std::vector<mixmessages::Slot>> CompletedBatches;
  std::uint64_t LastUpdate = 0;
};

// One authenticated unary call of the Node service from `comms` to `node`
// (the envelope, the call limit of the comms' timing): the answer, or the
// call's error text. `method` is the stub's method, e.g.
// &mixmessages::Node::Stub::RequestNonce.
template <typename Resp, typename Req, typename Method>
Result<Resp> CallNode(connect::ProtoComms& comms, const std::shared_ptr<connect::Host>& node, const Req& req,
                      Method method) {
  auto any = comms.Send(node, [&](const std::shared_ptr<grpc::Channel>& ch) -> Result<connect::ProtoComms::Any> {
    auto env = comms.PackAuthenticatedMessage(req, *node, false);
    if (!env) return Fail(env.error());
    grpc::ClientContext ctx;
    ctx.set_deadline(connect::DeadlineAfter(comms.GetTiming().CallTimeout));
    Resp resp;
    mixmessages::Node::Stub stub(ch);
    auto st = (stub.*method)(&ctx, *env, &resp);
    if (!st.ok()) return Fail(Error::New(st.error_message()));
    return mixmessages::PackAny(resp);
  });
  if (!any) return Fail(any.error());
  return mixmessages::UnpackAny<Resp>(*any);
}

class Gateway {
 public:
  static Result<std::unique_ptr<Gateway>> New(Settings settings);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Base64 of the node identifier followed by "-Gateway".
  std::string ID() const { return settings_.NodeID.NewGateway().String(); }
  // The node this gateway serves.
  const id::Node& NodeID() const { return settings_.NodeID; }

  // One poll with the hashes of the newest definitions seen and the newest
  // update identifier; the answer is recorded.
  Result<mixmessages::ServerPollResponse> PollOnce();

  // Posts a realtime batch to the node. Every slot is checked first (both
  // payloads in `grp`, a 32-byte sender and salt): one malformed payload
  // would stop the node that feeds it. Nothing is sent when a slot fails.
  Status PostNewBatch(const mixmessages::Batch& batch, const cyclic::Group& grp);

  // Relays a client's registration requests to the node, as the gateway
  // does: the node's answer, or the call's error. An answer whose Error
  // text is set is returned as it came (the caller judges it).
  Result<mixmessages::Nonce> RequestNonce(const mixmessages::NonceRequest& request);
  Result<mixmessages::RegistrationConfirmation> ConfirmRegistration(
      const mixmessages::RequestRegistrationConfirmation& request);

  // Starts the poll loop (once); Stop ends and joins it. The loop polls
  // every PollPeriod, and at once after a poll that brought updates, a
  // batch request or a completed batch.
  void Start();
  void Stop();

  Seen Snapshot() const;
  // Waits until `done` holds for what was seen, at most `limit`: true when
  // it held.
  bool WaitUntil(const std::function<bool(const Seen&)>& done, std::chrono::nanoseconds limit) const;

  connect::ProtoComms& Comms() { return *comms_; }
  const std::shared_ptr<connect::Host>& NodeHost() const { return node_; }

 private:
  explicit Gateway(Settings settings) : settings_(std::move(settings)) {}
  void loop();
  void record(const Result<mixmessages::ServerPollResponse>& r);

  Settings settings_;
  std::unique_ptr<connect::ProtoComms> comms_;
  std::shared_ptr<connect::Host> node_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Seen seen_;
  std::string fullHash_;
  std::string partialHash_;
  bool stop_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace corvane::gateway
