/*
 * Plays the permissioning server for a network of nodes: it registers them by code, signs and
 * hands out the network definition, and announces rounds as signed updates. The definition is made
 * by the registration that uses the last code. There is no scheduler thread: each poll records
 * what its node reports, then moves the current round on or starts the next one, and returns the
 * updates the node lacks. Shared state sits behind one mutex, with one condition variable that
 * wakes both held polls and the waiting functions used by tests. The network can be served only
 * through Start, which checks the configuration first.
 */
#include "tools/permissioning/permissioning.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "comms/mixmessages/signable.h"
#include "comms/network/dataStructures/ndf.h"
#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/text.h"
#include "crypto/signature/signature.h"
#include "crypto/tls/tls.h"
#include "primitives/log/log.h"
#include "tools/client/client.h"

namespace corvane::permissioning_standin {

namespace {

using Activity = current::Activity;
using RoundState = states::Round;

// Whole seconds, the fraction cut off; the timestamps of round updates are in this unit.
std::uint64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The host part of "host:port".
std::string hostOf(const std::string& address) {
  // The last colon splits, so "[::1]:50" gives "[::1]" with its brackets. Text without a colon is
  // returned whole.
  auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

std::string joinAddress(const std::string& host, std::uint32_t port) { return host + ":" + std::to_string(port); }

}  // namespace

// What the gRPC handlers and the test accessors share. Every field below is read and written with
// mu held; a change that a waiter may look for is followed by a notify on cv.
struct Server::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool shutdown = false;
  // Stops the scheduler from announcing a new round; a round already under way still runs to its
  // end.
  bool held = false;
  std::set<std::uint64_t> holdAfter;  // HoldAfter's rounds

  struct NodeStats {
    // History of reported activities with immediate repeats folded into one entry.
    std::vector<Activity> reports;
    // The latest report, empty before the first poll and after NodeGone. The scheduler starts no
    // round while a node's is empty.
    std::optional<Activity> last;
    std::uint64_t polls = 0;
  };
  // Registration of code i, if it was used.
  std::vector<std::optional<mixmessages::NodeRegistration>> byCode;
  // Code position of every registered node.
  std::map<id::Node, std::size_t> codeOf;
  // Registration makes the entry, so a node shows up here before its first poll.
  std::map<id::Node, NodeStats> stats;

  // Set once, when the definition has been built and signed. Later registrations change neither it
  // nor the definition fields below.
  bool ready = false;
  ndf::NetworkDefinition full, partial;
  mixmessages::NDF fullMsg, partialMsg;
  // Compared with the hashes a poller sends, to leave out a definition it already holds.
  std::vector<std::uint8_t> fullHash, partialHash;
  // The nodes of the definition, in order.
  std::vector<id::Node> nodes;

  // Announced updates by update ID. The ordering by key is what lets poll return those after the
  // poller's last one.
  std::map<std::uint64_t, mixmessages::RoundInfo> updates;
  // One more than the highest ID announced so far, or 1 at the start. A held poll also watches it
  // to notice news.
  std::uint64_t nextUpdate = 1;

  struct Round {
    RoundStatus status;
    // Seconds by position: 0 and 1 are set at the announcement, 2 and 3 on the move to REALTIME, 4
    // on completion, 5 on failure. Steps that were skipped stay 0.
    std::vector<std::uint64_t> times;
    // Members that reported the activity the round was waiting for. As sets, they count a node
    // once however often it polls.
    std::set<id::Node> standby, completed;
    bool ended = false;  // completed or failed: the next round may start (not after a failure)
  };
  // Round k is at index k-1. Only the last one can still be open, since the scheduler adds a round
  // only when the one before has ended.
  std::vector<Round> rounds;
};

// The gRPC face of the server. It authenticates and unpacks messages, leaves the work to the
// Server's own methods, and turns their errors into gRPC statuses. It takes no lock itself; those
// methods do.
class Server::Service final : public mixmessages::Registration::Service {
 public:
  explicit Service(Server& s) : s_(s) {}

  grpc::Status RegisterNode(grpc::ServerContext*, const mixmessages::NodeRegistration* req,
                            mixmessages::Ack*) override {
    if (auto st = s_.registerNode(*req); !st) return connect::ToStatus(st.error());
    return grpc::Status::OK;
  }

  grpc::Status Poll(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                    mixmessages::PermissionPollResponse* resp) override {
    auto auth = s_.comms_->AuthenticatedReceiver(*req);
    // Must come before s_.poll, which takes the sender's identity from auth and credits the report
    // to that node.
    if (!auth.IsAuthenticated) return connect::ToStatus(Error::New("Failed to authenticate id: " + req->id()));
    mixmessages::PermissioningPoll poll;
    if (auto st = mixmessages::UnpackAnyTo(req->message(), poll); !st) return connect::ToStatus(st.error());
    auto r = s_.poll(poll, auth);
    if (!r) return connect::ToStatus(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }

  grpc::Status PollNdf(grpc::ServerContext*, const mixmessages::AuthenticatedMessage* req,
                       mixmessages::NDF* resp) override {
    auto auth = s_.comms_->AuthenticatedReceiver(*req);
    mixmessages::NDFHash hash;
    if (auto st = mixmessages::UnpackAnyTo(req->message(), hash); !st) return connect::ToStatus(st.error());
    auto r = s_.pollNdf(hash, auth);
    if (!r) return connect::ToStatus(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }

  grpc::Status RegisterUser(grpc::ServerContext*, const mixmessages::UserRegistration* req,
                            mixmessages::UserRegistrationConfirmation* resp) override {
    auto r = s_.registerUser(*req);
    if (!r) return connect::ToStatus(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }

 private:
  Server& s_;
};

Server::Server(Config config) : config_(std::move(config)), state_(std::make_unique<State>()) {
  state_->held = config_.Hold;
}

Server::~Server() { Shutdown(); }

// Checks everything that can be checked without a socket, then builds the server and starts
// listening. On an error nothing is left running, as the unique_ptr destroys the half-started
// server.
Result<std::unique_ptr<Server>> Server::Start(Config config) {
  if (config.RegistrationCodes.empty()) return Fail("permissioning stand-in: no registration codes");
  for (const auto& code : config.RegistrationCodes) {
    if (code.empty()) return Fail("permissioning stand-in: an empty registration code");
  }
  if (config.CertPem.empty() || config.KeyPem.empty()) {
    return Fail("permissioning stand-in: a certificate and a key are needed");
  }
  // The parsed groups are thrown away: this only makes a bad prime or generator fail here rather
  // than at the nodes that receive the definition.
  if (auto g = cyclic::NewGroupFromText(config.Cmix.Prime, config.Cmix.Generator); !g) {
    return Fail(Wrap(g.error(), "permissioning stand-in: cmix group"));
  }
  if (auto g = cyclic::NewGroupFromText(config.E2E.Prime, config.E2E.Generator); !g) {
    return Fail(Wrap(g.error(), "permissioning stand-in: e2e group"));
  }
  auto key = rsa::LoadPrivateKeyFromPem(config.KeyPem);
  if (!key) return Fail(Wrap(key.error(), "permissioning stand-in: key"));

  std::unique_ptr<Server> s(new Server(std::move(config)));
  s->key_ = std::move(*key);
  // One slot per configured code, so a code's position is its index in byCode, and the size tells
  // how many nodes are expected.
  s->state_->byCode.resize(s->config_.RegistrationCodes.size());
  s->service_ = std::make_unique<Service>(*s);
  s->comms_ = std::make_unique<connect::ProtoComms>(s->config_.Timing);
  // Calls may arrive as soon as this returns or even before, so the key, the slots and the service
  // have to be in place first.
  if (auto st = s->comms_->StartCommServer(kPermissioningId, s->config_.Address, s->config_.CertPem,
                                           s->config_.KeyPem, {s->service_.get()});
      !st) {
    return Fail(Wrap(st.error(), "permissioning stand-in"));
  }
  return s;
}

// May be called again, as the destructor does after an explicit call.
void Server::Shutdown() {
  {
    // First, so that held polls are answered before the comms wait for
    // the calls under way.
    std::lock_guard lock(state_->mu);
    state_->shutdown = true;
    state_->cv.notify_all();
  }
  // Outside the lock: calls under way need the mutex to finish, and the comms wait for them.
  // comms_ is empty until Start has set it.
  if (comms_) comms_->Shutdown();
}

std::string Server::Address() const { return joinAddress(hostOf(config_.Address), static_cast<std::uint32_t>(Port())); }
int Server::Port() const { return comms_->GetListeningPort(); }

// Signs with the same key as the definition and the round updates.
Result<std::vector<std::uint8_t>> Server::SignClientKey(std::string_view pem) const {
  csprng::SystemRNG rng;
  return client::SignClientKey(key_, pem, rng);
}

client::KeySigner Server::ClientKeySigner() const { return client::NewPermissioningSigner(key_); }

// ---- registration and the definition ----

Status Server::registerNode(const mixmessages::NodeRegistration& reg) {
  // The length is checked before the bytes are made into an identifier.
  if (reg.id().size() != id::ArrIDLen) {
    return Fail(Errorf("Node ID must be {} bytes, got {}", id::ArrIDLen, reg.id().size()));
  }
  // Every code is compared, in constant time, whatever matched before.
  std::optional<std::size_t> code;
  for (std::size_t i = 0; i < config_.RegistrationCodes.size(); ++i) {
    if (connect::TokensEqual(config_.RegistrationCodes[i], reg.registrationcode())) code = i;
  }
  if (!code) return Fail("Invalid registration code");
  const id::Node node = id::NewNodeFromBytes(std::span(reinterpret_cast<const std::uint8_t*>(reg.id().data()),
                                                       reg.id().size()));
  // Both certificates must make hosts, or the nodes could not reach the
  // registrant.
  auto checked = connect::NewHost("check", "", reg.gatewaytlscert(), false, true, config_.Timing);
  // An empty certificate is refused even when a host can be made from it; the error then reads
  // "empty" because there is no host error to wrap.
  if (!checked || reg.gatewaytlscert().empty()) {
    return Fail(Wrap(checked ? Error::New("empty") : checked.error(), "Invalid gateway certificate"));
  }
  if (reg.servertlscert().empty()) return Fail("Invalid server certificate: empty");

  // Taken only now, since the checks above use nothing but the request and the configuration.
  std::lock_guard lock(state_->mu);
  State& st = *state_;
  // This check and the next keep codes and nodes one to one: a node cannot take a second code, nor
  // a code serve a second node. The same node with the same code passes both, so a node may repeat
  // its registration.
  if (auto it = st.codeOf.find(node); it != st.codeOf.end() && it->second != *code) {
    return Fail(Errorf("Node {} already registered with another code", node));
  }
  if (st.byCode[*code] && st.byCode[*code]->id() != reg.id()) {
    return Fail("Registration code already used by another node");
  }
  // Polls have been handed this definition and its hash, so a repeated registration succeeds
  // without altering either.
  if (st.ready) {
    log::Infof("permissioning stand-in: node {} registered again; the definition stays", node);
    return Ok();
  }
  // The host is known by the node's identifier text, which poll parses back into the node to find
  // its statistics.
  auto host = comms_->AddHost(node.String(), joinAddress(reg.serveraddress(), reg.serverport()), reg.servertlscert(),
                              false, true);
  if (!host) return Fail(Wrap(host.error(), "Invalid server certificate"));
  // Recorded only after the host was accepted, so a refused certificate does not use up the code.
  st.byCode[*code] = reg;
  st.codeOf[node] = *code;
  // The subscript alone creates an empty entry and leaves an existing one as it is.
  st.stats[node];
  log::Infof("permissioning stand-in: node {} registered ({} of {})", node, st.codeOf.size(), st.byCode.size());
  st.cv.notify_all();
  // With three codes, the first two nodes return here and the third goes on to build the
  // definition.
  if (st.codeOf.size() < st.byCode.size()) return Ok();

  // Every code used: the definition.
  ndf::NetworkDefinition d;
  d.Timestamp = ndf::TimeFromSys(config_.Now());
  d.Gateways.emplace();
  d.Nodes.emplace();
  // In the order of the codes, not of arrival, so the configuration fixes the node order that
  // topologies start from. Gateway i belongs to node i, as both lists grow in the same pass.
  for (const auto& r : st.byCode) {
    d.Gateways->push_back({joinAddress(r->gatewayaddress(), r->gatewayport()), r->gatewaytlscert()});
    d.Nodes->push_back({std::vector<std::uint8_t>(r->id().begin(), r->id().end()),
                        joinAddress(r->serveraddress(), r->serverport()), r->servertlscert()});
    st.nodes.push_back(id::NewNodeFromBytes(std::span(reinterpret_cast<const std::uint8_t*>(r->id().data()),
                                                      r->id().size())));
  }
  // Without a public address the listening one is published, with the port actually bound.
  d.Registration = {config_.PublicAddress.empty() ? Address() : config_.PublicAddress, config_.CertPem};
  d.E2E = config_.E2E;
  d.CMIX = config_.Cmix;
  const ndf::NetworkDefinition partial = d.StripNdf();

  csprng::SystemRNG rng;
  // Fills `msg` with the JSON of `doc`, a fresh nonce and a signature. The JSON and the nonce go
  // in before signing, since Signable wraps the message as it stands then.
  auto sign = [&](const ndf::NetworkDefinition& doc, mixmessages::NDF& msg) -> Status {
    auto json = doc.Marshal();
    if (!json) return Fail(json.error());
    msg.set_ndf(*json);
    auto nonce = csprng::Generate(32, rng);
    if (!nonce) return Fail(nonce.error());
    msg.mutable_signature()->set_nonce(std::string(nonce->begin(), nonce->end()));
    if (auto s = signature::Sign(mixmessages::Signable(msg), key_, rng); !s) return s;
    if (config_.BadNdfSignature) {
      std::string sig = msg.signature().signature();
      // Flips the lowest bit of the last byte, so a byte 0x41 becomes 0x40: the signature keeps
      // its length but no longer fits.
      sig.back() = static_cast<char>(sig.back() ^ 1);
      msg.mutable_signature()->set_signature(sig);
    }
    return Ok();
  };
  // Full and partial definitions are hashed and signed separately, because a poller may hold a
  // current copy of one and not of the other.
  auto fullHash = dataStructures::GenerateNDFHash(d);
  auto partialHash = dataStructures::GenerateNDFHash(partial);
  if (!fullHash || !partialHash) return Fail("permissioning stand-in: could not hash the definition");
  if (auto s = sign(d, st.fullMsg); !s) return Fail(Wrap(s.error(), "permissioning stand-in: signing"));
  if (auto s = sign(partial, st.partialMsg); !s) return Fail(Wrap(s.error(), "permissioning stand-in: signing"));
  st.full = std::move(d);
  st.partial = partial;
  st.fullHash = std::move(*fullHash);
  st.partialHash = std::move(*partialHash);
  // Follows every step that can fail, so ready implies that messages and hashes are complete.
  st.ready = true;
  log::Infof("permissioning stand-in: every node registered, the network definition is out");
  st.cv.notify_all();
  return Ok();
}

// ---- updates and the scheduler ----

namespace {

// Signs `info` (with a fresh nonce) and stores it; the lock is held.
Status announce(const rsa::PrivateKey& key, std::map<std::uint64_t, mixmessages::RoundInfo>& updates,
                std::uint64_t& nextUpdate, mixmessages::RoundInfo info, bool corrupt) {
  // ID 0 asks for the next free one; another ID is kept if no update has it yet.
  if (info.updateid() == 0) info.set_updateid(nextUpdate);
  if (updates.contains(info.updateid())) return Fail(Errorf("update {} was already announced", info.updateid()));
  csprng::SystemRNG rng;
  auto nonce = csprng::Generate(32, rng);
  if (!nonce) return Fail(nonce.error());
  info.mutable_signature()->set_nonce(std::string(nonce->begin(), nonce->end()));
  if (auto st = signature::Sign(mixmessages::Signable(info), key, rng); !st) return st;
  // Spoiled after signing, so the content and nonce stay as signed and only the check of the
  // signature fails.
  if (corrupt) {
    std::string sig = info.signature().signature();
    sig.back() = static_cast<char>(sig.back() ^ 1);
    info.mutable_signature()->set_signature(sig);
  }
  // With nextUpdate at 4, an update given ID 10 moves it to 11, while one given an unused 2 leaves
  // it at 4.
  nextUpdate = std::max(nextUpdate, info.updateid() + 1);
  // Copied out first, because info is moved from in the next statement.
  const std::uint64_t uid = info.updateid();
  updates.emplace(uid, std::move(info));
  return Ok();
}

// Makes the unsigned update for the round's present state. The ID is left at 0 for announce to
// assign, so each state change becomes an update of its own.
mixmessages::RoundInfo roundInfo(const RoundStatus& r, std::uint32_t batch, const std::vector<std::uint64_t>& times) {
  mixmessages::RoundInfo info;
  info.set_id(r.ID);
  info.set_state(static_cast<std::uint32_t>(r.State));
  info.set_batchsize(batch);
  for (const auto& n : r.Topology) info.add_topology(n.String());
  for (auto t : times) info.add_timestamps(t);
  for (const auto& e : r.Errors) info.add_errors()->set_error(e);
  return info;
}

}  // namespace

// Only lifts the hold. The next round is announced by the next poll of a registered node that
// finds every node waiting.
void Server::Release() {
  std::lock_guard lock(state_->mu);
  state_->held = false;
  state_->cv.notify_all();
}

// HoldAfter(2) during round 2 lets it finish and holds round 3 back. The round may also lie in the
// future, and Release does not remove it from the set. Round 0 has no effect, as IDs begin at 1.
void Server::HoldAfter(std::uint64_t round) {
  std::lock_guard lock(state_->mu);
  state_->holdAfter.insert(round);
  // Already ended: hold from now on.
  if (round != 0 && round <= state_->rounds.size() && state_->rounds[round - 1].ended) state_->held = true;
}

void Server::NodeGone(const id::Node& node) {
  std::lock_guard lock(state_->mu);
  auto it = state_->stats.find(node);
  // Forgets the latest report but keeps the history and poll count. No new round starts until the
  // node polls again, so one that was stopped is not counted as waiting on the strength of its old
  // report. An unknown node is ignored.
  if (it != state_->stats.end()) it->second.last.reset();
  state_->cv.notify_all();
}

// Puts an update of the caller's own among the scheduler's, signed in the same way. The
// scheduler's rounds are not changed by it.
Status Server::AddUpdate(mixmessages::RoundInfo info, bool corruptSignature) {
  std::lock_guard lock(state_->mu);
  auto st = announce(key_, state_->updates, state_->nextUpdate, std::move(info), corruptSignature);
  state_->cv.notify_all();
  return st;
}

// One poll of a node, in a fixed order: record the report, fail the round if there is cause, run
// the scheduler, perhaps wait for news, then answer. The lock is held throughout except during the
// wait, so no two polls make the same scheduler step.
Result<mixmessages::PermissionPollResponse> Server::poll(const mixmessages::PermissioningPoll& poll,
                                                          const connect::Auth& auth) {
  auto node = id::NewNodeFromString(auth.Sender->GetId());
  std::unique_lock lock(state_->mu);
  State& st = *state_;
  if (!node || !st.codeOf.contains(*node)) return Fail("Poll from a host that is not a registered node: " +
                                                      auth.Sender->GetId());
  auto& stats = st.stats[*node];
  ++stats.polls;
  // A number outside the known activities is not recorded, but the poll still counts and is
  // answered.
  if (poll.activity() < current::NUM_STATES) {
    const auto a = static_cast<Activity>(poll.activity());
    // Reports WAITING, WAITING, PRECOMPUTING leave two entries; the history shows changes, not
    // polls.
    if (!stats.last || *stats.last != a) stats.reports.push_back(a);
    stats.last = a;
    if (!st.rounds.empty() && !st.rounds.back().ended) {
      auto& r = st.rounds.back();
      const bool member = std::find(r.status.Topology.begin(), r.status.Topology.end(), *node) != r.status.Topology.end();
      // A report counts only in the state that waits for it. A COMPLETED left over from the
      // previous round, arriving while this one is PRECOMPUTING, does not mark the node as done.
      if (member && a == Activity::STANDBY && r.status.State == RoundState::PRECOMPUTING) r.standby.insert(*node);
      if (member && a == Activity::COMPLETED && r.status.State == RoundState::REALTIME) r.completed.insert(*node);
    }
  }

  // A failed round: the node's own report, or the round's deadline.
  const auto failCurrent = [&](const std::string& why) {
    if (st.rounds.empty() || st.rounds.back().ended) return;
    auto& r = st.rounds.back();
    r.status.State = RoundState::FAILED;
    r.status.Errors.push_back(why);
    r.ended = true;
    // Fills the gap with zeros: a round failing while PRECOMPUTING gets {start, start, 0, 0, 0,
    // now}.
    r.times.resize(6, 0);
    r.times[5] = unixSeconds(config_.Now());
    if (auto s = announce(key_, st.updates, st.nextUpdate, roundInfo(r.status, config_.BatchSize, r.times),
                          r.status.ID == config_.BadSignatureRound);
        !s) {
      log::Errorf("permissioning stand-in: {}", s.error().Text());
    }
    log::Warnf("permissioning stand-in: round {} FAILED: {}", r.status.ID, why);
  };
  if (poll.has_error() && !poll.error().error().empty()) {
    mixmessages::RoundError e = poll.error();
    // Checked against the sender's own key before the error may fail the round. A bad signature
    // ends the poll here, though its activity has already been recorded.
    if (auto v = signature::Verify(mixmessages::Signable(e), auth.Sender->GetPubKey()); !v) {
      return Fail("Round error of " + auth.Sender->GetId() + " does not verify: " + v.error().Text());
    }
    if (!st.rounds.empty() && !st.rounds.back().ended) {
      const auto& topo = st.rounds.back().status.Topology;
      // Only a member of the round's topology can fail it; an error from another node is passed
      // over.
      if (std::find(topo.begin(), topo.end(), *node) != topo.end()) {
        failCurrent(fmt::format("node {}: {}", *node, e.error()));
      }
    }
  }
  // Looked at only when a node polls, so the failure comes with the first poll past the limit. It
  // is measured on the steady clock, independent of config_.Now. A round just failed by an error
  // has ended and is not failed twice.
  if (config_.RoundDeadline > std::chrono::milliseconds::zero() && !st.rounds.empty() && !st.rounds.back().ended &&
      std::chrono::steady_clock::now() - st.rounds.back().status.AnnouncedAt > config_.RoundDeadline) {
    failCurrent(fmt::format("round {} did not complete within its deadline of {} ms", st.rounds.back().status.ID,
                            config_.RoundDeadline.count()));
  }

  // The scheduler: at most one step per state, in order.
  if (config_.Schedule && st.ready) {
    const auto now = unixSeconds(config_.Now());
    // Runs again only after a completion, which lets the poll that ends one round announce the
    // next. Other steps leave progress false and wait for further reports.
    for (bool progress = true; progress;) {
      progress = false;
      if (!st.rounds.empty() && !st.rounds.back().ended) {
        auto& r = st.rounds.back();
        const bool corrupt = r.status.ID == config_.BadSignatureRound;
        // Every member is in STANDBY, as only members get into the set.
        if (r.status.State == RoundState::PRECOMPUTING && r.standby.size() == r.status.Topology.size()) {
          r.times.resize(4, 0);
          r.times[2] = now;
          // Position 3 lies ahead of position 2 by the configured delay, so nodes learn the
          // realtime start in advance.
          r.times[3] = now + static_cast<std::uint64_t>(config_.RealtimeDelay.count());
          r.status.State = RoundState::REALTIME;
          r.status.RealtimeAt = std::chrono::steady_clock::now();
          if (auto s = announce(key_, st.updates, st.nextUpdate, roundInfo(r.status, config_.BatchSize, r.times),
                                corrupt);
              !s) {
            log::Errorf("permissioning stand-in: {}", s.error().Text());
          }
        } else if (r.status.State == RoundState::REALTIME && r.completed.size() == r.status.Topology.size()) {
          r.times.resize(5, 0);
          r.times[4] = now;
          // Kept apart from State, which stays REALTIME unless completions are announced.
          // WaitForRoundCompleted looks at this flag and so works either way.
          r.status.Completed = true;
          r.status.CompletedAt = std::chrono::steady_clock::now();
          r.ended = true;
          // Before the loop comes round again, or the next round would already be announced in
          // this same poll.
          if (st.holdAfter.contains(r.status.ID)) st.held = true;
          if (config_.AnnounceCompleted) {
            r.status.State = RoundState::COMPLETED;
            if (auto s = announce(key_, st.updates, st.nextUpdate, roundInfo(r.status, config_.BatchSize, r.times),
                                  corrupt);
                !s) {
              log::Errorf("permissioning stand-in: {}", s.error().Text());
            }
          }
          log::Infof("permissioning stand-in: round {} completed", r.status.ID);
          progress = true;
        }
        // Goes to the loop condition, so the code below runs only when no round is open.
        continue;
      }
      // A failed round ends the schedule: none follows it, whatever the nodes report later.
      if (!st.rounds.empty() && st.rounds.back().status.State == RoundState::FAILED) break;
      if (static_cast<int>(st.rounds.size()) >= config_.MaxRounds) break;
      if (st.held) break;
      // COMPLETED counts as waiting, so the next round need not wait until each node has reported
      // WAITING after the last. A node without a latest report blocks it.
      const bool allWaiting = std::all_of(st.nodes.begin(), st.nodes.end(), [&](const id::Node& n) {
        const auto& l = st.stats[n].last;
        return l && (*l == Activity::WAITING || *l == Activity::COMPLETED);
      });
      if (!allWaiting) break;
      State::Round r;
      r.status.ID = st.rounds.size() + 1;
      const std::size_t n = st.nodes.size();
      // Each round starts one node further on. With nodes A, B, C, round 1 is A B C, round 2 is B
      // C A, and round 4 is A B C again.
      for (std::size_t j = 0; j < n; ++j) r.status.Topology.push_back(st.nodes[(r.status.ID - 1 + j) % n]);
      r.times = {now, now};
      r.status.AnnouncedAt = std::chrono::steady_clock::now();
      // The round chosen to fail is announced as FAILED at once, without ever being PRECOMPUTING,
      // and no later one is started.
      r.status.State = r.status.ID == config_.FailRound ? RoundState::FAILED : RoundState::PRECOMPUTING;
      if (r.status.State == RoundState::FAILED) {
        r.ended = true;
        r.times.resize(6, 0);
        r.times[5] = now;
      }
      if (auto s = announce(key_, st.updates, st.nextUpdate, roundInfo(r.status, config_.BatchSize, r.times),
                            r.status.ID == config_.BadSignatureRound);
          !s) {
        log::Errorf("permissioning stand-in: {}", s.error().Text());
      }
      log::Infof("permissioning stand-in: round {} announced as {}", r.status.ID, r.status.State);
      st.rounds.push_back(std::move(r));
    }
  }
  // Wakes held polls when a step was announced, and tests waiting on reports or poll counts even
  // when none was.
  st.cv.notify_all();

  // A member that gave the report its round waits for hears of the next
  // step as soon as the last member's report makes it.
  if (config_.AnswerOnChange > std::chrono::milliseconds::zero() && !st.rounds.empty() && !st.rounds.back().ended) {
    const auto& r = st.rounds.back();
    // True if this node has done its part of the current state, so that only other members'
    // reports can move the round on.
    const bool gave = (r.status.State == RoundState::PRECOMPUTING && r.standby.contains(*node)) ||
                      (r.status.State == RoundState::REALTIME && r.completed.contains(*node));
    if (gave) {
      const std::uint64_t announced = st.nextUpdate;
      // Waiting gives up the mutex, which lets the other members' polls in. The list of rounds may
      // grow meanwhile, so references into it must not be used afterwards. On a timeout the poll
      // is answered as usual.
      st.cv.wait_for(lock, config_.AnswerOnChange, [&] { return st.shutdown || st.nextUpdate != announced; });
    }
  }

  // Registered nodes that poll before the last one has joined get this error, after their activity
  // was recorded.
  if (!st.ready) return Fail(kNoNdf);
  mixmessages::PermissionPollResponse resp;
  // A definition is sent only when the poller's hash differs; a node that has none sends a hash
  // that does not match and gets it.
  if (poll.full().hash() != std::string(st.fullHash.begin(), st.fullHash.end())) *resp.mutable_fullndf() = st.fullMsg;
  if (poll.partial().hash() != std::string(st.partialHash.begin(), st.partialHash.end())) {
    *resp.mutable_partialndf() = st.partialMsg;
  }
  // Strictly after the poller's last update: with 3 given and updates 1 to 5 stored, it gets 4 and
  // 5 in that order.
  for (auto it = st.updates.upper_bound(poll.lastupdate()); it != st.updates.end(); ++it) {
    *resp.add_updates() = it->second;
  }
  return resp;
}

Result<mixmessages::NDF> Server::pollNdf(const mixmessages::NDFHash& hash, const connect::Auth&) {
  std::lock_guard lock(state_->mu);
  if (!state_->ready) return Fail(kNoNdf);
  // An empty message tells the caller that its definition is current.
  if (hash.hash() == std::string(state_->fullHash.begin(), state_->fullHash.end())) return mixmessages::NDF();
  return state_->fullMsg;
}

Result<mixmessages::UserRegistrationConfirmation> Server::registerUser(const mixmessages::UserRegistration& reg) {
  // With no code configured every user is refused; otherwise an empty code in a request would
  // match the empty setting.
  if (config_.UserRegistrationCode.empty() ||
      !connect::TokensEqual(config_.UserRegistrationCode, reg.registrationcode())) {
    return Fail("Invalid registration code");
  }
  auto sig = SignClientKey(reg.clientrsapubkey());
  if (!sig) return Fail(sig.error());
  mixmessages::UserRegistrationConfirmation c;
  c.mutable_clientsignedbyserver()->set_signature(std::string(sig->begin(), sig->end()));
  return c;
}

// ---- state for tests ----

bool Server::Ready() const {
  // This and the following accessors lock and return copies, so a result stays valid but does not
  // follow later changes.
  std::lock_guard lock(state_->mu);
  return state_->ready;
}

std::size_t Server::Registered() const {
  std::lock_guard lock(state_->mu);
  return state_->codeOf.size();
}

std::optional<ndf::NetworkDefinition> Server::FullNdf() const {
  std::lock_guard lock(state_->mu);
  if (!state_->ready) return std::nullopt;
  return state_->full;
}

std::optional<ndf::NetworkDefinition> Server::PartialNdf() const {
  std::lock_guard lock(state_->mu);
  if (!state_->ready) return std::nullopt;
  return state_->partial;
}

std::optional<mixmessages::NDF> Server::FullNdfMessage() const {
  std::lock_guard lock(state_->mu);
  if (!state_->ready) return std::nullopt;
  return state_->fullMsg;
}

std::optional<mixmessages::NDF> Server::PartialNdfMessage() const {
  std::lock_guard lock(state_->mu);
  if (!state_->ready) return std::nullopt;
  return state_->partialMsg;
}

std::vector<mixmessages::RoundInfo> Server::Updates() const {
  std::lock_guard lock(state_->mu);
  std::vector<mixmessages::RoundInfo> out;
  // The map yields them by ascending update ID, which need not be the order of announcement when
  // AddUpdate was given IDs.
  for (const auto& [_, u] : state_->updates) out.push_back(u);
  return out;
}

std::vector<RoundStatus> Server::Rounds() const {
  std::lock_guard lock(state_->mu);
  std::vector<RoundStatus> out;
  for (const auto& r : state_->rounds) out.push_back(r.status);
  return out;
}

std::vector<current::Activity> Server::Reports(const id::Node& node) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->stats.find(node);
  return it == state_->stats.end() ? std::vector<current::Activity>{} : it->second.reports;
}

std::uint64_t Server::Polls(const id::Node& node) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->stats.find(node);
  return it == state_->stats.end() ? 0 : it->second.polls;
}

// Waits until `done` holds, the server shuts down or the time is up. `done` runs with the mutex
// held, so it must not call the Server's locking methods.
bool Server::waitUntil(std::chrono::milliseconds timeout, const std::function<bool(const State&)>& done) const {
  std::unique_lock lock(state_->mu);
  const auto now = std::chrono::steady_clock::now();
  // The longest wait the clock can express. Without this cap a timeout such as milliseconds::max()
  // would overflow when added to now.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  const auto deadline = now + std::min(timeout, limit);
  state_->cv.wait_until(lock, deadline, [&] { return state_->shutdown || done(*state_); });
  // Asked again because the wait also ends on shutdown or timeout; the result tells whether the
  // condition holds, not why the wait ended.
  return done(*state_);
}

bool Server::WaitForReady(std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [](const State& s) { return s.ready; });
}

bool Server::WaitForActivity(const id::Node& node, current::Activity activity, std::chrono::milliseconds timeout) const {
  // Looks at the whole history, so an activity the node has already left counts too.
  return WaitForReports(node, activity, 1, timeout);
}

bool Server::WaitForReports(const id::Node& node, current::Activity activity, std::size_t count,
                            std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&](const State& s) {
    auto it = s.stats.find(node);
    return it != s.stats.end() &&
           static_cast<std::size_t>(std::count(it->second.reports.begin(), it->second.reports.end(), activity)) >= count;
  });
}

bool Server::WaitForPolls(const id::Node& node, std::uint64_t polls, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&](const State& s) {
    auto it = s.stats.find(node);
    return it != s.stats.end() && it->second.polls >= polls;
  });
}

bool Server::WaitForRound(std::uint64_t round, states::Round state, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&](const State& s) {
    if (round == 0 || round > s.rounds.size()) return false;
    // Compared by number, so a round that has moved past the wanted state between two checks still
    // satisfies the wait.
    return static_cast<std::uint32_t>(s.rounds[round - 1].status.State) >= static_cast<std::uint32_t>(state);
  });
}

bool Server::WaitForRoundCompleted(std::uint64_t round, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&](const State& s) {
    return round != 0 && round <= s.rounds.size() && s.rounds[round - 1].status.Completed;
  });
}

// A summary for people reading a log or a failed test: one line per registered node and one for
// the latest round only.
std::string Server::Describe() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& [node, stats] : state_->stats) {
    out += fmt::format("node {}: last reported {}, {} polls\n", node,
                       stats.last ? current::String(*stats.last) : std::string("nothing"), stats.polls);
  }
  if (state_->rounds.empty()) {
    out += "no round announced\n";
  } else {
    const auto& r = state_->rounds.back();
    out += fmt::format("round {}: {}{}, {} of {} in STANDBY, {} of {} COMPLETED\n", r.status.ID, r.status.State,
                       r.status.Completed ? " (completed)" : "", r.standby.size(), r.status.Topology.size(),
                       r.completed.size(), r.status.Topology.size());
  }
  return out;
}

}  // namespace corvane::permissioning_standin
