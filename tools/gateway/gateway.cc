/*
 * Holds an authenticated connection to one node, polls it from a thread and files the answers. The
 * loop calls PollOnce, which sends the hashes and update number left by earlier answers, and
 * record stores the new ones for the next poll. mu_ guards that shared state, and changed_ wakes
 * both the waiting loop and callers of WaitUntil. PostNewBatch and the registration relays use the
 * same host but bypass the loop, and PollOnce also works without Start.
 */
#include "tools/gateway/gateway.h"

#include "comms/connect/context.h"
#include "comms/network/dataStructures/ndf.h"
#include "primitives/ndf/ndf.h"
#include "primitives/log/log.h"

namespace corvane::gateway {

namespace {

constexpr std::string_view kNotReady = "Permissioning server does not have an ndf to give";

// The hash the node compares with: that of the document the message holds.
std::string hashOf(const mixmessages::NDF& msg) {
  auto holder = dataStructures::NewNdf(ndf::NetworkDefinition{});
  if (!holder) return {};
  if (!(*holder)->Update(msg)) return {};
  auto h = (*holder)->GetHash();
  return std::string(h.begin(), h.end());
}

}  // namespace

Result<std::unique_ptr<Gateway>> Gateway::New(Settings settings) {
  // The constructor is private, so std::make_unique cannot be used here. On an error return below,
  // the unique_ptr runs the destructor, which shuts down the comms already made.
  std::unique_ptr<Gateway> g(new Gateway(std::move(settings)));
  auto timing = g->settings_.Timing;
  timing.ClientMaxReceiveSize = g->settings_.MaxReceiveSize;
  g->comms_ = std::make_unique<connect::ProtoComms>(timing);
  if (auto st = g->comms_->StartCommServer(g->ID(), "127.0.0.1:0", g->settings_.CertPem, g->settings_.KeyPem, {});
      !st) {
    return Fail(Wrap(st.error(), "gateway stand-in: cannot start its comms"));
  }
  auto host = g->comms_->AddHost(g->settings_.NodeID.String(), g->settings_.NodeAddress, g->settings_.NodeCertPem,
                                 false, true);
  if (!host) return Fail(Wrap(host.error(), "gateway stand-in: cannot add the node's host"));
  g->node_ = *host;
  return g;
}

Gateway::~Gateway() {
  // The poll loop uses comms_, so its thread is joined before the comms shut down.
  Stop();
  if (comms_) comms_->Shutdown();
}

Result<mixmessages::ServerPollResponse> Gateway::PollOnce() {
  mixmessages::ServerPoll poll;
  {
    // The lock covers just the filling of the request. The network call runs without it, so
    // Snapshot is not held up by a slow node, and record can take the mutex afterwards.
    std::lock_guard lock(mu_);
    poll.mutable_full()->set_hash(fullHash_);
    poll.mutable_partial()->set_hash(partialHash_);
    poll.set_lastupdate(seen_.LastUpdate);
    ++seen_.Polls;
  }
  auto any = comms_->Send(node_, [&](const std::shared_ptr<grpc::Channel>& ch) -> Result<connect::ProtoComms::Any> {
    auto env = comms_->PackAuthenticatedMessage(poll, *node_, false);
    if (!env) return Fail(env.error());
    // A gRPC ClientContext serves a single call, so it is made inside the callback together with
    // its deadline.
    grpc::ClientContext ctx;
    ctx.set_deadline(connect::DeadlineAfter(comms_->GetTiming().CallTimeout));
    mixmessages::ServerPollResponse resp;
    auto s = mixmessages::Node::Stub(ch).Poll(&ctx, *env, &resp);
    if (!s.ok()) return Fail(Error::New(s.error_message()));
    return mixmessages::PackAny(resp);
  });
  Result<mixmessages::ServerPollResponse> r =
      any ? mixmessages::UnpackAny<mixmessages::ServerPollResponse>(*any)
          : Result<mixmessages::ServerPollResponse>(Fail(any.error()));
  record(r);
  return r;
}

Status Gateway::PostNewBatch(const mixmessages::Batch& batch, const cyclic::Group& grp) {
  auto bytes = [](const std::string& f) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
  };
  // The whole batch is checked before the call. A batch whose slot 3 has a 31-byte salt ends with
  // "slot 3: a salt of 31 bytes".
  for (int i = 0; i < batch.slots_size(); ++i) {
    const auto& s = batch.slots(i);
    if (!grp.BytesInside({bytes(s.payloada()), bytes(s.payloadb())})) {
      return Fail(Errorf("slot {}: a payload outside the group", i));
    }
    if (s.senderid().size() != 32) return Fail(Errorf("slot {}: a sender of {} bytes", i, s.senderid().size()));
    if (s.salt().size() != 32) return Fail(Errorf("slot {}: a salt of {} bytes", i, s.salt().size()));
  }
  auto ack = CallNode<mixmessages::Ack>(*comms_, node_, batch, &mixmessages::Node::Stub::PostNewBatch);
  if (!ack) return Fail(ack.error());
  return Ok();
}

Result<mixmessages::Nonce> Gateway::RequestNonce(const mixmessages::NonceRequest& request) {
  return CallNode<mixmessages::Nonce>(*comms_, node_, request, &mixmessages::Node::Stub::RequestNonce);
}

Result<mixmessages::RegistrationConfirmation> Gateway::ConfirmRegistration(
    const mixmessages::RequestRegistrationConfirmation& request) {
  return CallNode<mixmessages::RegistrationConfirmation>(*comms_, node_, request,
                                                      &mixmessages::Node::Stub::ConfirmRegistration);
}

void Gateway::record(const Result<mixmessages::ServerPollResponse>& r) {
  std::lock_guard lock(mu_);
  if (!r) {
    const std::string text = r.error().Text();
    // The kind of failure is told by phrases within the error text, so a changed wording there
    // would move it to Errors. A not-ready answer leaves LastError as it was.
    if (text.find(kNotReady) != std::string::npos) {
      ++seen_.NotReady;
    } else if (text.find("Failed to connect") != std::string::npos ||
               text.find("connection is not alive") != std::string::npos ||
               text.find("Last try to connect") != std::string::npos ||
               text.find("Socket closed") != std::string::npos) {
      ++seen_.Unreachable;
      seen_.LastError = text.substr(0, text.find('\n'));
    } else {
      ++seen_.Errors;
      seen_.LastError = text.substr(0, text.find('\n'));
    }
    changed_.notify_all();
    return;
  }
  ++seen_.Answered;
  if (r->has_fullndf()) {
    seen_.FullNDFs.push_back(r->fullndf());
    fullHash_ = hashOf(r->fullndf());
  }
  if (r->has_partialndf()) {
    seen_.PartialNDFs.push_back(r->partialndf());
    partialHash_ = hashOf(r->partialndf());
  }
  for (const auto& u : r->updates()) {
    seen_.Updates.push_back(u);
    // Keeps the highest identifier, not the last: starting from 5, updates 7 and then 6 leave 7,
    // so the number sent with the next poll does not go back.
    if (u.updateid() > seen_.LastUpdate) seen_.LastUpdate = u.updateid();
  }
  if (r->has_batchrequest()) seen_.BatchRequests.push_back(r->batchrequest());
  if (r->slots_size() > 0) seen_.CompletedBatches.emplace_back(r->slots().begin(), r->slots().end());
  changed_.notify_all();
}

void Gateway::Start() {
  std::lock_guard lock(mu_);
  // Assigning to a joinable std::thread would end the program, so a second Start does nothing,
  // even after Stop.
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
}

void Gateway::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex: otherwise the loop could test stop_, miss the notification and sleep a
    // whole period before it ends.
    stop_ = true;
    changed_.notify_all();
  }
  // A poll still dialling a node that went away gives up now, not after
  // the dial's retries.
  if (comms_) comms_->StopDialing();
  if (thread_.joinable()) thread_.join();
}

void Gateway::loop() {
  auto end = std::chrono::steady_clock::now() + settings_.MaxDuration;
  for (int i = 0; i < settings_.MaxPolls; ++i) {
    {
      std::unique_lock lock(mu_);
      if (stop_ || std::chrono::steady_clock::now() >= end) return;
    }
    auto r = PollOnce();
    // A poll that brought something new is followed by another at once:
    // what follows a change (the batch request after a round's REALTIME
    // update) is then picked up when it comes, not a period later.
    if (r && (r->updates_size() > 0 || r->has_batchrequest() || r->slots_size() > 0)) continue;
    std::unique_lock lock(mu_);
    // record notifies changed_ too, but the predicate looks at stop_ alone, so those wakeups do
    // not shorten the period.
    changed_.wait_for(lock, settings_.PollPeriod, [&] { return stop_; });
  }
}

Seen Gateway::Snapshot() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool Gateway::WaitUntil(const std::function<bool(const Seen&)>& done, std::chrono::nanoseconds limit) const {
  // `done` runs with mu_ held, so it must not call Snapshot, PollOnce or another operation that
  // locks it. It is tested before the first wait, and at the time limit its last value is
  // returned.
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return done(seen_); });
}

}  // namespace corvane::gateway
