// The node's endpoints and client calls over real gRPC and TLS on
// 127.0.0.1: three comms objects calling each other and themselves,
// streams, restarts, reflection and the refusals of bad input.
#include "comms/node/comms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include "comms/connect/context.h"
#include "comms/mixmessages/text.h"
#include "crypto/tls/tls.h"
#include "primitives/log/log.h"
#include "testing/certs.h"
#include "testing/grpc_tsan.h"

// Drives Comms objects against each other and checks both ends of a call: the result the client
// gets and what the handler saw. A TestNode ties a Comms to handlers that write into its Recorder,
// and the Network fixture starts three such nodes and introduces them to one another before a test
// body runs. Tests then call from node 0, through its Send methods or through raw, and read the
// target's Recorder and token count. Servers bind port 0, so an address is known only after Start
// and hosts are added after that. Tests outside the fixture build their own Comms where they need
// other timing, few known hosts, captured logs or a second process.
extern char** environ;

namespace corvane::nodecomms {
namespace {

using connect::Timing;
using mixmessages::Ack;
using mixmessages::AuthenticatedMessage;
using mixmessages::Batch;
using mixmessages::Slot;
using testing::TestIdentity;

// The identities are made once, on the first call, and stay for the whole process, so a restarted
// node comes back with the certificate its peers already hold and TestNode can keep a pointer to
// one. The index must be 0, 1 or 2; it is not checked.
const TestIdentity& identity(int i) {
  static const std::vector<TestIdentity> ids = {testing::MakeTestIdentity("a.corvane.test"),
                                                testing::MakeTestIdentity("b.corvane.test"),
                                                testing::MakeTestIdentity("c.corvane.test")};
  return ids[static_cast<std::size_t>(i)];
}

// Fields not set here keep the defaults of Timing. The thread cap test starts from this value and
// overrides the server's thread and queue limits.
Timing testTiming() {
  Timing t;
  t.CallTimeout = std::chrono::seconds(20);  // bounds a deadlock, never reached otherwise
  t.ShutdownGrace = std::chrono::seconds(2);
  t.ShutdownWait = std::chrono::milliseconds(0);
  return t;
}

// What a handler saw.
struct Seen {
  // Note fills these three by position, so their order here must match the braces there.
  bool authenticated = false;
  std::string sender;
  std::string detail;
};

// Records every handler call; refuses unauthenticated senders as the
// protocol handlers do.
class Recorder {
 public:
  // Records first and refuses after, so a call with a bad token still adds an entry with
  // authenticated false. The tests on stale tokens count on that. The sender is dereferenced
  // either way, so even an unauthenticated Auth must carry one.
  Status Note(const std::string& op, const Auth& auth, std::string detail = "") {
    std::lock_guard lock(mu_);
    seen_[op].push_back({auth.IsAuthenticated, auth.Sender->GetId(), std::move(detail)});
    if (!auth.IsAuthenticated) return Fail(Errorf("Failed to authenticate id: {}", auth.Sender->GetId()));
    return Ok();
  }
  // Returns a copy, so a test can walk the entries while server threads add more. An operation
  // that was never called gets an empty list, which makes Count give 0.
  std::vector<Seen> Get(const std::string& op) {
    std::lock_guard lock(mu_);
    return seen_[op];
  }
  std::size_t Count(const std::string& op) { return Get(op).size(); }

 private:
  // Guards seen_, which handlers write on server threads while the test thread reads it.
  std::mutex mu_;
  std::map<std::string, std::vector<Seen>> seen_;
};

// The handlers keep a reference to r, so the Recorder must outlive every server that can still run
// them. Most of them note the call with a short detail string and then give a fixed answer, which
// lets a test check the arguments on one side and the answer on the other.
std::shared_ptr<Implementation> recordingImpl(Recorder& r) {
  auto impl = NewImplementation();
  auto& f = impl->Functions;
  f.CreateNewRound = [&r](const mixmessages::RoundInfo& m, const Auth& a) {
    return r.Note("CreateNewRound", a, std::to_string(m.id()));
  };
  f.PostNewBatch = [&r](const Batch& m, const Auth& a) {
    return r.Note("PostNewBatch", a, std::to_string(m.slots_size()));
  };
  f.FinishRealtime = [&r](const mixmessages::RoundInfo& m, const Auth& a) {
    return r.Note("FinishRealtime", a, std::to_string(m.id()));
  };
  // A refused sender gets Note's error in place of the 4, so receiving the 4 also shows that the
  // call was authenticated.
  f.GetRoundBufferInfo = [&r](const Auth& a) -> Result<std::int64_t> {
    if (auto st = r.Note("GetRoundBufferInfo", a); !st) return Fail(st.error());
    return 4;
  };
  f.GetMeasure = [&r](const mixmessages::RoundInfo& m, const Auth& a) -> Result<mixmessages::RoundMetrics> {
    if (auto st = r.Note("GetMeasure", a, std::to_string(m.id())); !st) return Fail(st.error());
    mixmessages::RoundMetrics out;
    out.set_roundmetricjson("{\"round\":" + std::to_string(m.id()) + "}");
    return out;
  };
  f.PostPhase = [&r](const Batch& m, const Auth& a) {
    return r.Note("PostPhase", a, fmt::format("{}/{}/{}", m.round().id(), m.fromphase(), m.slots_size()));
  };
  f.StreamPostPhase = [&r](PostPhaseStream& s, const Auth& a) -> Status {
    // A missing or unreadable header ends the call before Note, so nothing is recorded for it.
    // BadRequestsAreRefusedBeforeTheHandler relies on this for its batchinfo cases.
    auto info = GetPostPhaseStreamHeader(s);
    if (!info) return Fail(info.error());
    int n = 0;
    bool inOrder = true;
    // Counts the slots and checks that slot k carries index k. Indices 0, 1, 3 would give n = 3
    // and inOrder false. The loop ends when Recv fails, which also happens for a cancelled stream,
    // so n can be less than the announced batchsize.
    for (Slot slot; s.Recv(slot); ++n) inOrder = inOrder && slot.index() == static_cast<std::uint32_t>(n);
    if (auto st = r.Note("StreamPostPhase", a,
                         fmt::format("{}/{}/{}/{}/{}", info->round().id(), info->fromphase(), info->batchsize(), n,
                                     inOrder));
        !st) {
      return st;
    }
    // The Ack goes out only once Note has accepted the sender; a refused one gets the error status
    // instead.
    s.SendAndClose(Ack());
    return Ok();
  };
  f.PostRoundPublicKey = [&r](const mixmessages::RoundPublicKey& m, const Auth& a) {
    return r.Note("PostRoundPublicKey", a, m.key());
  };
  f.RequestNonce = [&r](const std::string& salt, const std::string& pub, const std::string& dh,
                        const std::string& serverSig, const std::string& reqSig, const Auth& a) -> Result<NonceAnswer> {
    if (auto st = r.Note("RequestNonce", a, fmt::format("{}/{}/{}/{}/{}", salt, pub, dh, serverSig, reqSig)); !st) {
      return Fail(st.error());
    }
    // Gives tests a request that authenticates and is recorded but still fails, to tell a
    // handler's refusal from a failed authentication.
    if (salt == "refuse") return Fail(Error::New("Unable to verify client"));
    return NonceAnswer{"nonce-bytes", "dh-bytes"};
  };
  f.ConfirmRegistration = [&r](const std::string& user, const std::string& sig, const Auth& a) -> Result<std::string> {
    if (auto st = r.Note("ConfirmRegistration", a, user + "/" + sig); !st) return Fail(st.error());
    return std::string("node-signature");
  };
  f.PostPrecompResult = [&r](std::uint64_t round, const Slots& slots, const Auth& a) {
    return r.Note("PostPrecompResult", a, fmt::format("{}/{}", round, slots.size()));
  };
  f.GetCompletedBatch = [&r](const Auth& a) -> Result<Batch> {
    if (auto st = r.Note("GetCompletedBatch", a); !st) return Fail(st.error());
    Batch b;
    b.add_slots()->set_index(1);
    return b;
  };
  f.Poll = [&r](const mixmessages::ServerPoll& m, const Auth& a) -> Result<mixmessages::ServerPollResponse> {
    if (auto st = r.Note("Poll", a, std::to_string(m.lastupdate())); !st) return Fail(st.error());
    mixmessages::ServerPollResponse out;
    out.set_id("poll-answer");
    return out;
  };
  f.SendRoundTripPing = [&r](const mixmessages::RoundTripPing& m, const Auth& a) {
    return r.Note("SendRoundTripPing", a, std::to_string(m.round().id()));
  };
  // This handler is given no Auth, only whether the caller is known. The Auth made up here is
  // always authenticated, so Note does not refuse, and the known flag travels in the detail
  // string.
  f.AskOnline = [&r](const CallEnded&, bool known) {
    Auth none{true, std::make_shared<connect::Host>("")};
    return r.Note("AskOnline", none, known ? "known" : "unknown");
  };
  return impl;
}

// One node with its own recorder and server. The handlers point at rec inside this object, so it
// must stay at one address; the fixture therefore holds its nodes through unique_ptr.
struct TestNode {
  // `customize` replaces handler functions before serving starts (they are
  // not to change while calls run).
  TestNode(std::string name, int ident, const std::function<void(Functions&)>& customize = {})
      : id(std::move(name)), identity(&nodecomms::identity(ident)) {
    impl = recordingImpl(rec);
    if (customize) customize(impl->Functions);
    Start("127.0.0.1:0");
  }
  // Also used for restarts: it makes a new Comms over the same impl and rec, so hosts added to the
  // old one must be added again while the recorded calls carry over. With port 0 the system picks
  // the port, and addr is built from the port really in use. A failed ASSERT leaves only this
  // function, not the test that called it.
  void Start(const std::string& address) {
    comms = std::make_unique<Comms>(impl, testTiming());
    auto st = comms->Start(id, address, identity->CertPem, identity->KeyPem);
    ASSERT_TRUE(st) << st.error().Text();
    addr = "127.0.0.1:" + std::to_string(comms->GetListeningPort());
  }
  // Adds a host in one direction only, from this node to the other. The other must have been
  // started, as its addr holds the chosen port.
  std::shared_ptr<connect::Host> Know(const TestNode& other) {
    auto h = comms->AddHost(other.id, other.addr, other.identity->CertPem, false, true);
    EXPECT_TRUE(h) << h.error().Text();
    return *h;
  }

  std::string id;
  // Inside the struct this name hides the function identity, which is why the constructor calls it
  // with its namespace.
  const TestIdentity* identity;
  // Declared before impl and comms and so destroyed after both, since the handlers they hold refer
  // to it.
  Recorder rec;
  std::shared_ptr<Implementation> impl;
  std::unique_ptr<Comms> comms;
  std::string addr;
};

struct Network : ::testing::Test {
  void SetUp() override {
    nodes.push_back(std::make_unique<TestNode>("A", 0));
    nodes.push_back(std::make_unique<TestNode>("B", 1));
    nodes.push_back(std::make_unique<TestNode>("C", 2));
    // Runs after all three nodes have started, because each address contains a port chosen at
    // start. The loops include from == to, which gives each node a host for itself; the tests that
    // call the own node need it.
    for (auto& from : nodes) {
      for (auto& to : nodes) from->Know(*to);
    }
  }
  TestNode& node(int i) { return *nodes[static_cast<std::size_t>(i)]; }
  // The host object that `from` holds for `to`. host(0, 1) is A's side of the pair; B's side is
  // what B's GetHost("A") returns, and the two are separate objects with their own tokens.
  std::shared_ptr<connect::Host> host(int from, int to) { return node(from).comms->GetHost(node(to).id); }

  std::vector<std::unique_ptr<TestNode>> nodes;
};

// Slot i gets index i, which the stream handler's order check expects, and `payload` copies of one
// letter. The letters repeat after 26 slots: slot 0 is all 'a', slot 25 all 'z', slot 26 all 'a'
// again.
Batch batchOf(std::uint64_t round, int phase, int slots, std::size_t payload = 8) {
  Batch b;
  b.mutable_round()->set_id(round);
  b.set_fromphase(phase);
  for (int i = 0; i < slots; ++i) {
    auto* s = b.add_slots();
    s->set_index(static_cast<std::uint32_t>(i));
    s->set_payloada(std::string(payload, static_cast<char>('a' + i % 26)));
  }
  return b;
}

// A call of a Node method with a hand-made envelope around `inner`.
template <typename Resp>
Result<Resp> raw(Comms& from, const std::shared_ptr<connect::Host>& to, const google::protobuf::Message& inner,
                 grpc::Status (mixmessages::Node::Stub::*method)(grpc::ClientContext*, const AuthenticatedMessage&,
                                                                 Resp*)) {
  // The envelope is packed inside the callback, so it is built when Send has a channel to the peer
  // and from the host's state at that moment, not from what the host held when raw was entered.
  auto any = from.Send(to, [&](const std::shared_ptr<grpc::Channel>& ch) -> Result<google::protobuf::Any> {
    auto env = from.PackAuthenticatedMessage(inner, *to, false);
    if (!env) return Fail(env.error());
    // A ClientContext serves one call only, so each run of the callback makes a new one.
    grpc::ClientContext ctx;
    ctx.set_deadline(connect::DeadlineAfter(std::chrono::seconds(20)));
    Resp resp;
    mixmessages::Node::Stub stub(ch);
    auto s = (stub.*method)(&ctx, *env, &resp);
    // Only the message of the status is kept, not its code, so callers of raw compare texts.
    if (!s.ok()) return Fail(Error::New(s.error_message()));
    // The callback has to return an Any whatever the method answers, so the response is packed
    // here and unpacked again as Resp below.
    return *mixmessages::PackAny(resp);
  });
  if (!any) return Fail(any.error());
  return mixmessages::UnpackAny<Resp>(*any);
}

// Expects exactly one entry for the operation, so it suits a handler that was called once since
// the Recorder was made. The ASSERT also protects the seen[0] reads after it.
void expectSeen(Recorder& r, const std::string& op, const std::string& sender, const std::string& detail,
                const std::string& where) {
  auto seen = r.Get(op);
  ASSERT_EQ(seen.size(), 1u) << op << " " << where;
  EXPECT_TRUE(seen[0].authenticated) << op << " " << where;
  EXPECT_EQ(seen[0].sender, sender) << op << " " << where;
  EXPECT_EQ(seen[0].detail, detail) << op << " " << where;
}

TEST_F(Network, EveryCallReachesItsHandlerAuthenticated) {
  // Runs the same calls against B and then C. Each has its own Recorder, so the single-entry
  // checks hold for both rounds of the loop.
  for (int target : {1, 2}) {
    auto& t = node(target);
    auto& a = *node(0).comms;
    auto h = host(0, target);
    const std::string where = "to " + t.id;

    ASSERT_TRUE(a.SendAskOnline(h)) << where;
    EXPECT_EQ(t.rec.Count("AskOnline"), 1u);
    EXPECT_EQ(t.rec.Get("AskOnline").back().detail, "known") << where;

    // The message is reused with ids 5, 8 and 9, so each expected detail differs and a value left
    // from an earlier call would show.
    mixmessages::RoundInfo info;
    info.set_id(5);
    ASSERT_TRUE(a.SendNewRound(h, info)) << where;
    expectSeen(t.rec, "CreateNewRound", "A", "5", where);

    ASSERT_TRUE(a.SendPostPhase(h, batchOf(6, 2, 3))) << where;
    expectSeen(t.rec, "PostPhase", "A", "6/2/3", where);

    mixmessages::RoundPublicKey key;
    key.mutable_round()->set_id(6);
    key.set_key("public-key");
    ASSERT_TRUE(a.SendPostRoundPublicKey(h, key)) << where;
    expectSeen(t.rec, "PostRoundPublicKey", "A", "public-key", where);

    ASSERT_TRUE(a.SendPostPrecompResult(h, 7, batchOf(7, 0, 2).slots())) << where;
    expectSeen(t.rec, "PostPrecompResult", "A", "7/2", where);

    info.set_id(8);
    ASSERT_TRUE(a.SendFinishRealtime(h, info)) << where;
    expectSeen(t.rec, "FinishRealtime", "A", "8", where);

    info.set_id(9);
    auto metrics = a.SendGetMeasure(h, info);
    ASSERT_TRUE(metrics) << where;
    EXPECT_EQ(metrics->roundmetricjson(), "{\"round\":9}");
    expectSeen(t.rec, "GetMeasure", "A", "9", where);

    mixmessages::RoundTripPing ping;
    ping.mutable_round()->set_id(10);
    ASSERT_TRUE(a.RoundTripPing(h, ping)) << where;
    expectSeen(t.rec, "SendRoundTripPing", "A", "10", where);

    // The calls a gateway makes, with envelopes made here.
    ASSERT_TRUE(raw<Ack>(a, h, batchOf(11, 5, 4), &mixmessages::Node::Stub::PostNewBatch)) << where;
    expectSeen(t.rec, "PostNewBatch", "A", "4", where);

    auto buffer = raw<mixmessages::RoundBufferInfo>(a, h, mixmessages::Ping(),
                                                    &mixmessages::Node::Stub::GetRoundBufferInfo);
    ASSERT_TRUE(buffer) << where;
    EXPECT_EQ(buffer->roundbuffersize(), 4u);
    expectSeen(t.rec, "GetRoundBufferInfo", "A", "", where);

    // Each field gets a different value, so two arguments swapped on the way to the handler would
    // change the joined detail.
    mixmessages::NonceRequest nr;
    nr.set_salt("salt");
    nr.set_clientrsapubkey("pem");
    nr.set_clientdhpubkey("dh");
    nr.mutable_clientsignedbyserver()->set_signature("by-server");
    nr.mutable_requestsignature()->set_signature("by-client");
    auto nonce = raw<mixmessages::Nonce>(a, h, nr, &mixmessages::Node::Stub::RequestNonce);
    ASSERT_TRUE(nonce) << where;
    EXPECT_EQ(nonce->nonce(), "nonce-bytes");
    EXPECT_EQ(nonce->dhpubkey(), "dh-bytes");
    EXPECT_EQ(nonce->error(), "");
    expectSeen(t.rec, "RequestNonce", "A", "salt/pem/dh/by-server/by-client", where);

    mixmessages::RequestRegistrationConfirmation rc;
    rc.set_userid("user");
    rc.mutable_noncesignedbyclient()->set_signature("signed-nonce");
    auto conf = raw<mixmessages::RegistrationConfirmation>(a, h, rc, &mixmessages::Node::Stub::ConfirmRegistration);
    ASSERT_TRUE(conf) << where;
    EXPECT_EQ(conf->clientsignedbyserver().signature(), "node-signature");
    // The string the handler returns is placed in the signature field alone; the nonce beside it
    // stays empty.
    EXPECT_TRUE(conf->clientsignedbyserver().nonce().empty());
    expectSeen(t.rec, "ConfirmRegistration", "A", "user/signed-nonce", where);

    auto completed = raw<Batch>(a, h, mixmessages::Ping(), &mixmessages::Node::Stub::GetCompletedBatch);
    ASSERT_TRUE(completed) << where;
    EXPECT_EQ(completed->slots_size(), 1);
    expectSeen(t.rec, "GetCompletedBatch", "A", "", where);

    mixmessages::ServerPoll poll;
    poll.set_lastupdate(12);
    auto polled = raw<mixmessages::ServerPollResponse>(a, h, poll, &mixmessages::Node::Stub::Poll);
    ASSERT_TRUE(polled) << where;
    EXPECT_EQ(polled->id(), "poll-answer");
    expectSeen(t.rec, "Poll", "A", "12", where);

    // One handshake per peer, however many calls.
    EXPECT_EQ(t.comms->IssuedTokenCount(), 1u) << where;
  }
}

TEST_F(Network, HandshakeRunsOnceBeforeTheFirstCall) {
  auto& a = *node(0).comms;
  auto& b = *node(1).comms;
  auto h = host(0, 1);
  // Know only recorded the peer. No token exists on either side until a call needs one.
  EXPECT_EQ(h->GetTransmissionToken(), "");
  EXPECT_EQ(b.IssuedTokenCount(), 0u);
  ASSERT_TRUE(a.SendPostPhase(h, batchOf(1, 0, 1)));
  const auto token = h->GetTransmissionToken();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(b.IssuedTokenCount(), 1u);
  // Both ends hold the same value: what A sends as its transmission token is what B's host for A
  // has as its reception token.
  EXPECT_EQ(b.GetHost("A")->GetReceptionToken(), token);
  ASSERT_TRUE(a.SendPostPhase(h, batchOf(2, 0, 1)));
  EXPECT_EQ(b.IssuedTokenCount(), 1u);
  EXPECT_EQ(h->GetTransmissionToken(), token);
}

// The first call to B is a stream: its "auth" header must carry the token
// of the handshake that opening it ran.
TEST_F(Network, StreamsAThousandSlotsWithBothHeaders) {
  for (bool buffered : {false, true}) {
    auto& a = *node(0).comms;
    mixmessages::BatchInfo info;
    // The rounds tell the two passes apart in the recorded details: 21 for the unbuffered one, 22
    // for the buffered one.
    info.mutable_round()->set_id(buffered ? 22 : 21);
    info.set_fromphase(3);
    info.set_batchsize(1000);
    auto stream = a.GetPostPhaseStreamClient(host(0, 1), info);
    ASSERT_TRUE(stream) << stream.error().Text();
    // Only the slots of this batch are sent. The round and phase reach the peer through info, so
    // the fixed round 21 here does not matter in the second pass.
    auto batch = batchOf(21, 3, 1000, 512);
    for (int i = 0; i < batch.slots_size(); ++i) {
      // In the buffered pass the flag is true for slots 0 to 998 and false for slot 999, so the
      // last slot is not sent with the flag set.
      ASSERT_TRUE((*stream)->Send(batch.slots(i), buffered && i + 1 < batch.slots_size())) << i;
    }
    auto ack = (*stream)->Close();
    ASSERT_TRUE(ack) << ack.error().Text();
  }
  // A stream dropped half-way is cancelled; the peer's handler sees the
  // stream end and the next call goes through.
  {
    // Announces 1000 slots and sends one. The stream goes out of scope at the end of this block
    // without a Close.
    mixmessages::BatchInfo info;
    info.set_batchsize(1000);
    auto dropped = node(0).comms->GetPostPhaseStreamClient(host(0, 1), info);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE((*dropped)->Send(batchOf(1, 0, 1).slots(0)));
  }
  ASSERT_TRUE(node(0).comms->SendPostPhase(host(0, 1), batchOf(1, 0, 1)));
  auto seen = node(1).rec.Get("StreamPostPhase");
  // The handler of the dropped stream may or may not have noted its call by now. If it did, its
  // entry comes third, since the first two streams were acknowledged before it began, so only the
  // first two are compared.
  ASSERT_GE(seen.size(), 2u);
  seen.resize(2);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].authenticated);
    EXPECT_EQ(seen[i].sender, "A");
    // The parts are round, phase, announced size, slots received and order, so the first entry
    // reads "21/3/1000/1000/true".
    EXPECT_EQ(seen[i].detail, fmt::format("{}/3/1000/1000/true", 21 + i));
  }
  EXPECT_EQ(node(1).comms->IssuedTokenCount(), 1u);
}

// The last node broadcasts to itself and a one-node round streams to
// itself: the server side checks the very host the client side holds.
TEST_F(Network, CallsAndStreamsToItself) {
  auto& a = *node(0).comms;
  auto self = host(0, 0);
  ASSERT_TRUE(a.SendPostPhase(self, batchOf(1, 1, 2)));
  expectSeen(node(0).rec, "PostPhase", "A", "1/1/2", "self");
  mixmessages::BatchInfo info;
  info.mutable_round()->set_id(2);
  info.set_fromphase(4);
  info.set_batchsize(3);
  auto stream = a.GetPostPhaseStreamClient(self, info);
  ASSERT_TRUE(stream) << stream.error().Text();
  auto batch = batchOf(2, 4, 3);
  for (const auto& s : batch.slots()) ASSERT_TRUE((*stream)->Send(s));
  ASSERT_TRUE((*stream)->Close());
  expectSeen(node(0).rec, "StreamPostPhase", "A", "2/4/3/3/true", "self");
  mixmessages::RoundPublicKey key;
  key.set_key("k");
  ASSERT_TRUE(a.SendPostRoundPublicKey(self, key));
  // Three calls, one of them a stream, with the node at both ends, and still a single token was
  // issued.
  EXPECT_EQ(a.IssuedTokenCount(), 1u);
}

// B restarts on the same port with a new comms object: A's token is stale,
// B refuses it, and A authenticates again and gets through.
TEST_F(Network, PeerRestartedOnTheSamePortIsReachedAgain) {
  auto& a = *node(0).comms;
  auto h = host(0, 1);
  ASSERT_TRUE(a.SendPostPhase(h, batchOf(1, 0, 1)));
  const auto oldToken = h->GetTransmissionToken();
  auto& b = node(1);
  // Copied because Start writes addr anew; the check after the restart needs the old value to
  // compare with.
  const std::string address = b.addr;
  // The old server has to let go of the port before the new one can bind the same address.
  b.comms->Shutdown();
  b.comms.reset();
  b.Start(address);
  ASSERT_EQ(b.addr, address);
  // The hosts went with the old Comms. Without this B would not know A and could not authenticate
  // it again.
  b.Know(node(0));
  ASSERT_TRUE(a.SendPostPhase(h, batchOf(2, 0, 1)));
  EXPECT_NE(h->GetTransmissionToken(), oldToken);
  // The Recorder survives the restart and also keeps refused attempts, so the list may hold the
  // first call and a refused one. Only the last entry is the call that got through.
  auto seen = b.rec.Get("PostPhase");
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().authenticated);
  EXPECT_EQ(seen.back().detail, "2/0/1");
  // Streams too.
  mixmessages::BatchInfo info;
  info.set_batchsize(1);
  auto stream = a.GetPostPhaseStreamClient(h, info);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Send(batchOf(3, 0, 1).slots(0)));
  ASSERT_TRUE((*stream)->Close());

  // Restarted again, with a stream as the first call: the stream cannot be
  // sent twice, so it fails, but the refused token is dropped and the next
  // stream authenticates again.
  b.comms->Shutdown();
  b.comms.reset();
  b.Start(address);
  b.Know(node(0));
  // The token in use since the first restart; the second restart has made it worthless to B.
  const auto stale = h->GetTransmissionToken();
  auto refused = a.GetPostPhaseStreamClient(h, info);
  ASSERT_TRUE(refused);
  (*refused)->Send(batchOf(4, 0, 1).slots(0));
  // The refusal surfaces here, not when the stream was opened. The text is the one Note returns
  // for an unauthenticated sender, so it comes from B's handler.
  auto closed = (*refused)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "Failed to authenticate id: A");
  EXPECT_EQ(h->GetTransmissionToken(), "");
  auto again = a.GetPostPhaseStreamClient(h, info);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Send(batchOf(5, 0, 1).slots(0)));
  ASSERT_TRUE((*again)->Close());
  EXPECT_NE(h->GetTransmissionToken(), stale);
}

// Many threads making their first calls to one peer, and to the node
// itself, at once: one handshake each, every call through, no deadlock.
TEST_F(Network, ConcurrentFirstCallsShareOneHandshake) {
  auto& a = *node(0).comms;
  // Eight threads with five calls each make 40 calls. Even threads call C and odd ones call A
  // itself, so each target gets 20.
  constexpr int kThreads = 8, kCalls = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto target = host(0, t % 2 == 0 ? 2 : 0);
        // The threads only count successes and the test thread checks the total after joining,
        // because an ASSERT inside a thread would leave just its lambda.
        if (a.SendPostPhase(target, batchOf(static_cast<std::uint64_t>(t), i, 1))) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(node(2).comms->IssuedTokenCount(), 1u);
  EXPECT_EQ(node(0).comms->IssuedTokenCount(), 1u);
  // An exact match: a call that was refused, noted and then sent again would push the sum above
  // 40.
  EXPECT_EQ(node(2).rec.Count("PostPhase") + node(0).rec.Count("PostPhase"),
            static_cast<std::size_t>(kThreads * kCalls));
}

// A handler that refuses a batch or key fails the sender's call.
TEST_F(Network, RefusedBatchOrKeyFailsTheCall) {
  // D shares B's certificate but has its own id, port and Comms, so A holds it as a separate host.
  // The handlers set here replace the recording ones, so these two operations leave nothing in D's
  // Recorder.
  TestNode d("D", 1, [](Functions& f) {
    f.PostPhase = [](const Batch&, const Auth&) -> Status {
      return Fail(Error::New("round 6 is not in PRECOMPUTING"));
    };
    f.PostRoundPublicKey = [](const mixmessages::RoundPublicKey&, const Auth&) -> Status {
      return Fail(Error::New("key refused"));
    };
  });
  // Both directions are needed: D must know A to authenticate it, and A must know D to call it.
  d.Know(node(0));
  auto hostD = node(0).Know(d);
  auto& a = *node(0).comms;
  auto r = a.SendPostPhase(hostD, batchOf(6, 0, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "round 6 is not in PRECOMPUTING");
  auto k = a.SendPostRoundPublicKey(hostD, mixmessages::RoundPublicKey());
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "key refused");
}

TEST_F(Network, AnswerRules) {
  // A negative buffer size is given as 0.
  TestNode b("D", 1, [](Functions& f) {
    // The other handlers stay the recording ones, so the nonce and precomp checks below can still
    // read what this node saw.
    f.GetRoundBufferInfo = [](const Auth&) -> Result<std::int64_t> { return -1; };
  });
  b.Know(node(0));
  auto h = node(0).Know(b);
  auto& a = *node(0).comms;
  auto buffer = raw<mixmessages::RoundBufferInfo>(a, h, mixmessages::Ping(), &mixmessages::Node::Stub::GetRoundBufferInfo);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->roundbuffersize(), 0u);
  // A nonce request without the server's signature passes an empty one.
  mixmessages::NonceRequest nr;
  nr.set_salt("s");
  ASSERT_TRUE(raw<mixmessages::Nonce>(a, h, nr, &mixmessages::Node::Stub::RequestNonce));
  // Only the salt was set. The public key, the DH key and both signatures arrive as empty strings,
  // which leaves "s" and four slashes.
  expectSeen(b.rec, "RequestNonce", "A", "s////", "no signatures");
  // A refused nonce request fails the call with the handler's text.
  nr.set_salt("refuse");
  auto refused = raw<mixmessages::Nonce>(a, h, nr, &mixmessages::Node::Stub::RequestNonce);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Unable to verify client");
  // A batch without a round reaches PostPrecompResult as round 0.
  Batch noRound;
  noRound.add_slots();
  ASSERT_TRUE(raw<Ack>(a, h, noRound, &mixmessages::Node::Stub::PostPrecompResult));
  EXPECT_EQ(b.rec.Get("PostPrecompResult").back().detail, "0/1");
}

// AskOnline's request is a bare Ping: its caller is known by the "auth"
// header of an authenticated peer (which the node's own client adds) or by
// the address of one of the node's hosts, and by nothing else.
TEST(AskOnline, CallerIsKnownByItsHeaderOrItsAddress) {
  // Pairs of a gRPC peer string and the address expected from it. An IPv6 address loses its
  // brackets; one with a zone, an IPv4 address without a port, a unix socket and an empty string
  // all give an empty result.
  const std::vector<std::pair<std::string, std::string>> peers = {
      {"ipv4:127.0.0.1:5000", "127.0.0.1"}, {"ipv6:[::1]:5000", "::1"}, {"ipv6:[fe80::1%25eth0]:1", ""},
      {"unix:/tmp/socket", ""},           {"ipv4:10.0.0.7", ""},  {"", ""}};
  for (const auto& [peer, ip] : peers) EXPECT_EQ(PeerIP(peer), ip) << peer;

  Recorder rec;
  Comms b(recordingImpl(rec), testTiming());
  ASSERT_TRUE(b.Start("B", "127.0.0.1:0", identity(1).CertPem, identity(1).KeyPem));
  const std::string address = "127.0.0.1:" + std::to_string(b.GetListeningPort());
  Comms a(recordingImpl(rec), testTiming());
  ASSERT_TRUE(a.Start("A", "127.0.0.1:0", identity(0).CertPem, identity(0).KeyPem));
  auto h = a.AddHost("B", address, identity(1).CertPem, false, false);
  ASSERT_TRUE(h);
  // B knows no host: the header names a host B does not have.
  ASSERT_TRUE(a.SendAskOnline(*h));
  EXPECT_EQ(rec.Get("AskOnline").back().detail, "unknown");
  // A host of B's with the caller's address makes it known.
  ASSERT_TRUE(b.AddHost("elsewhere", "10.1.2.3:11420", "", false, true));
  ASSERT_TRUE(a.SendAskOnline(*h));
  EXPECT_EQ(rec.Get("AskOnline").back().detail, "unknown");
  // The port is 1, which is not the port the caller connects from, so the match is on the IP
  // address alone.
  ASSERT_TRUE(b.AddHost("here", "127.0.0.1:1", "", false, true));
  ASSERT_TRUE(a.SendAskOnline(*h));
  EXPECT_EQ(rec.Get("AskOnline").back().detail, "known");
  a.Shutdown();
  b.Shutdown();
}

// The threads of this process whose name starts with `prefix` (gRPC names
// the sync server's threads "grpcpp_sync_ser..."), by thread id.
std::set<std::string> threadsNamed(const std::string& prefix) {
  // Reads the names Linux keeps under /proc, which are cut to 15 characters, so a longer prefix
  // would match nothing; "grpcpp_sync" has 11.
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    // A thread can end between the listing and the read. Its name then cannot be read and it is
    // left out.
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ids.insert(e.path().filename());
  }
  return ids;
}

// A burst of calls past the server's thread cap: the calls beyond it are
// refused at once with RESOURCE_EXHAUSTED, and the server's threads never
// pass the cap while the others hold theirs.
TEST(ThreadCap, BurstPastTheCapIsRefusedWithoutNewThreads) {
  constexpr int kCap = 8, kBurst = 40;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0}, mostInside{0};
  auto impl = NewImplementation();
  // Holds each call until the test releases it, so the calls that got in keep their server threads
  // while the rest of the burst arrives.
  impl->Functions.PostPhase = [&](const Batch&, const Auth&) -> Status {
    const int now = ++inside;
    // Raises mostInside to now unless it is already as high. A failed exchange reloads seen, so if
    // now is 5 and another thread has just stored 6, the loop ends and 6 stays.
    for (int seen = mostInside.load(); now > seen && !mostInside.compare_exchange_weak(seen, now);) {
    }
    std::unique_lock lock(mu);
    // The predicate covers a release that came before the wait began. The 20 seconds keep a
    // handler from waiting forever if the test never gets to release it.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    --inside;
    return Ok();
  };
  // The callers are plain gRPC clients (unauthenticated: the handler here
  // does not look), so every server thread of this process past this point
  // is the capped server's.
  const std::set<std::string> before = threadsNamed("grpcpp_sync");
  const auto serverThreads = [&] {
    int n = 0;
    // Threads that were there before the server started are told apart by id and not counted.
    for (const auto& t : threadsNamed("grpcpp_sync")) n += before.count(t) == 0 ? 1 : 0;
    return n;
  };
  Timing capped = testTiming();
  capped.MaxServerThreads = kCap;
  capped.ServerQueues = 1;
  Comms b(impl, capped);
  ASSERT_TRUE(b.Start("B", "127.0.0.1:0", identity(1).CertPem, identity(1).KeyPem));
  auto creds = tls::NewCredentialsFromPEM(identity(1).CertPem, identity(1).DNSName).value();
  grpc::ChannelArguments args;
  creds.Apply(args);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(b.GetListeningPort()), creds.Creds, args);
  // The burst should start on a ready connection, so the time for connecting and the TLS handshake
  // does not spread the calls out.
  ASSERT_TRUE(channel->WaitForConnected(connect::DeadlineAfter(std::chrono::seconds(20))));
  const int idle = serverThreads();

  std::atomic<int> refused{0}, exhausted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kBurst; ++i) {
    callers.emplace_back([&] {
      AuthenticatedMessage env;
      *env.mutable_message() = *mixmessages::PackAny(batchOf(1, 2, 1));
      grpc::ClientContext ctx;
      // Longer than the 20 seconds a handler may hold a call, so a held call ends through its
      // handler and is not counted as refused for running out of time.
      ctx.set_deadline(connect::DeadlineAfter(std::chrono::seconds(30)));
      Ack ack;
      auto st = mixmessages::Node::Stub(channel).PostPhase(&ctx, env, &ack);
      if (!st.ok()) {
        // Counted apart from the RESOURCE_EXHAUSTED ones, so that comparing the two numbers later
        // shows whether any call failed for another reason.
        ++refused;
        if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ++exhausted;
      }
    });
  }
  // Every call is either held by a handler or refused.
  int most = 0;
  // Waits until held and refused calls add up to 40, for at most about 10 seconds (1000 steps of
  // 10 ms), which stays within the 20 seconds the handlers hold on.
  for (int i = 0; i < 1000 && inside.load() + refused.load() < kBurst; ++i) {
    most = std::max(most, serverThreads());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // While the held calls keep their threads: a thread that ended a moment
  // ago may still be listed during the burst above, not once it settled.
  int settled = 0;
  for (int i = 0; i < 5; ++i) {
    settled = std::max(settled, serverThreads());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  most = std::max(most, settled);
  // Must be read before the release, because each handler lowers inside as it leaves.
  const int held = inside.load();
  {
    // release is set under the lock, so a handler that has checked the predicate but not yet gone
    // to sleep cannot miss the notify.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The callers use the counters and the channel by reference, so all are joined before the
  // numbers are compared.
  for (auto& t : callers) t.join();
  b.Shutdown();
  std::printf(
      "burst of %d at a cap of %d: %d held, %d refused (%d exhausted); server threads %d idle, %d settled, %d at "
      "most\n",
      kBurst, kCap, held, refused.load(), exhausted.load(), idle, settled, most);
  EXPECT_EQ(held + refused.load(), kBurst);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(exhausted.load(), refused.load());
  EXPECT_LE(mostInside.load(), kCap);
  EXPECT_LE(settled, kCap);
  // One more than the cap is allowed for the whole run, as a thread that is ending can still be
  // listed; the settled count has to keep to the cap itself.
  EXPECT_LE(most, kCap + 1);
}

// Envelopes and headers that do not hold what the endpoint needs fail the
// call with the endpoint's text before any handler runs.
TEST_F(Network, BadRequestsAreRefusedBeforeTheHandler) {
  auto& a = *node(0).comms;
  auto h = host(0, 1);
  auto& b = node(1);
  ASSERT_TRUE(a.SendAskOnline(h));  // connects and authenticates

  mixmessages::RoundInfo notABatch;
  notABatch.set_id(3);
  // The envelope is valid and authenticated, but it holds a RoundInfo where PostPhase needs a
  // Batch. The recorded count of 0 shows the call stopped before the handler.
  auto r = raw<Ack>(a, h, notABatch, &mixmessages::Node::Stub::PostPhase);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mismatched message type: got \"mixmessages.RoundInfo\", want \"mixmessages.Batch\"");
  EXPECT_EQ(b.rec.Count("PostPhase"), 0u);

  // Builds an "auth" header value in the compact text form, with A's id and the given token.
  auto authText = [&](const std::string& token) {
    AuthenticatedMessage m;
    m.set_id("A");
    m.set_token(token);
    return mixmessages::CompactTextString(m);
  };
  mixmessages::BatchInfo info;
  info.set_batchsize(1);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // Compared as a prefix of the error, so a case can stop at "column 4: " and leave the parser's
    // own words after it open.
    std::string want;
    bool noted;  // the handler got past both headers (and noted the call)
  };
  const std::vector<Case> cases = {
      {"no auth header", {{"batchinfo", mixmessages::CompactTextString(info)}},
       "Unable to extract authentication info: unable to retrieve meta data / header", false},
      {"unparsable auth header", {{"auth", "ID:"}, {"batchinfo", mixmessages::CompactTextString(info)}},
       "Unable to extract authentication info: could not parse mixmessages.AuthenticatedMessage text: line 1 "
       "column 4: ",
       false},
      {"unknown field in auth header", {{"auth", "Nope:1"}, {"batchinfo", mixmessages::CompactTextString(info)}},
       "Unable to extract authentication info: could not parse mixmessages.AuthenticatedMessage text: line 1 "
       "column 5: Message type \"mixmessages.AuthenticatedMessage\" has no field named \"Nope\"",
       false},
      {"no batchinfo header", {{"auth", authText(h->GetTransmissionToken())}},
       "unable to retrieve meta data / header", false},
      {"unparsable batchinfo header", {{"auth", authText(h->GetTransmissionToken())}, {"batchinfo", "Round:<"}},
       "could not parse mixmessages.BatchInfo text: line 1 column 8: ", false},
      {"stale token", {{"auth", authText(std::string(32, 'x'))}, {"batchinfo", mixmessages::CompactTextString(info)}},
       "Failed to authenticate id: A", true},
  };
  for (const auto& c : cases) {
    const auto before = b.rec.Count("StreamPostPhase");
    grpc::ClientContext ctx;
    ctx.set_deadline(connect::DeadlineAfter(std::chrono::seconds(20)));
    for (const auto& [k, v] : c.headers) ctx.AddMetadata(k, v);
    // The stub is used directly on the host's channel, so the call carries just the headers listed
    // in the case.
    mixmessages::Node::Stub stub(h->Channel());
    Ack ack;
    auto writer = stub.StreamPostPhase(&ctx, &ack);
    // The result is ignored because the server may have refused the call already; the status from
    // Finish is what counts.
    writer->Write(batchOf(1, 0, 1).slots(0));
    writer->WritesDone();
    auto s = writer->Finish();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error_message().substr(0, c.want.size()), c.want) << c.name << ": " << s.error_message();
    // Only the stale token reaches Note, which records the call and refuses it, so the count rises
    // by one there and stays the same in the other cases.
    EXPECT_EQ(b.rec.Count("StreamPostPhase"), before + (c.noted ? 1u : 0u)) << c.name;
  }
}

// The placeholders answer with empty results and log at WARN.
TEST(Placeholders, LogAndAnswerEmpty) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // The log stream and threshold belong to the whole process, so both are put back after the
  // block, before the temporary file is closed. The Comms objects live in the inner block, so they
  // are gone before the file is read.
  log::SetStdoutStream(out);
  auto before = log::StdoutThreshold();
  log::SetStdoutThreshold(log::Level::Warn);
  {
    Comms b(NewImplementation(), testTiming());
    ASSERT_TRUE(b.Start("B", "127.0.0.1:0", identity(1).CertPem, identity(1).KeyPem));
    Comms a(NewImplementation(), testTiming());
    ASSERT_TRUE(a.Start("A", "127.0.0.1:0", identity(0).CertPem, identity(0).KeyPem));
    auto h = *a.AddHost("B", "127.0.0.1:" + std::to_string(b.GetListeningPort()), identity(1).CertPem, false, true);
    b.AddHost("A", "127.0.0.1:" + std::to_string(a.GetListeningPort()), identity(0).CertPem, false, true).value();
    auto batch = raw<Batch>(a, h, mixmessages::Ping(), &mixmessages::Node::Stub::GetCompletedBatch);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->slots_size(), 0);
    EXPECT_FALSE(batch->has_round());
    auto buffer = raw<mixmessages::RoundBufferInfo>(a, h, mixmessages::Ping(),
                                                    &mixmessages::Node::Stub::GetRoundBufferInfo);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->roundbuffersize(), 0u);
    ASSERT_TRUE(a.SendNewRound(h, mixmessages::RoundInfo()));
  }
  log::SetStdoutThreshold(before);
  log::SetStdoutStream(stdout);
  std::fflush(out);
  std::rewind(out);
  std::string text;
  // ch is an int so that EOF stays distinct from every byte value.
  for (int ch; (ch = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(ch));
  std::fclose(out);
  EXPECT_NE(text.find("WARN "), std::string::npos);
  std::size_t count = 0;
  // Each search starts one character past the last match, so every occurrence is counted once.
  for (auto p = text.find("UNIMPLEMENTED FUNCTION!"); p != std::string::npos;
       p = text.find("UNIMPLEMENTED FUNCTION!", p + 1)) {
    ++count;
  }
  // One line for each placeholder the test called: the completed batch, the buffer info and the
  // new round.
  EXPECT_EQ(count, 3u) << text;
}

// DEBUG shows what a batch is, not what it holds; the registration code
// never shows.
TEST(ClientLog, DebugLinesSummariseAndHideSecrets) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  log::SetStdoutStream(out);
  auto before = log::StdoutThreshold();
  log::SetStdoutThreshold(log::Level::Debug);
  {
    Recorder rec;
    Comms b(recordingImpl(rec), testTiming());
    ASSERT_TRUE(b.Start("B", "127.0.0.1:0", identity(1).CertPem, identity(1).KeyPem));
    Comms a(NewImplementation(), testTiming());
    ASSERT_TRUE(a.Start("A", "127.0.0.1:0", identity(0).CertPem, identity(0).KeyPem));
    auto h = *a.AddHost("B", "127.0.0.1:" + std::to_string(b.GetListeningPort()), identity(1).CertPem, false, true);
    b.AddHost("A", "127.0.0.1:" + std::to_string(a.GetListeningPort()), identity(0).CertPem, false, true).value();
    // Slot 0 holds sixteen 'a' characters, so the search for that run further down would find the
    // payload if the log printed the slots.
    ASSERT_TRUE(a.SendPostPhase(h, batchOf(9, 2, 1000, 16)));
    ASSERT_TRUE(a.SendPostPrecompResult(h, 9, batchOf(9, 0, 10, 16).slots()));
    mixmessages::NodeRegistration reg;
    reg.set_registrationcode("SECRET-CODE");
    reg.set_serveraddress("0.0.0.0");
    auto r = a.SendNodeRegistration(h, reg);  // B serves no Registration: the call fails
    EXPECT_FALSE(r);
  }
  log::SetStdoutThreshold(before);
  log::SetStdoutStream(stdout);
  std::fflush(out);
  std::rewind(out);
  std::string text;
  for (int ch; (ch = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(ch));
  std::fclose(out);
  EXPECT_NE(text.find("Sending Post Phase message: Round: 9 FromPhase: 2 Slots: 1000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Sending Post Precomp Result message: Round: 9 FromPhase: 0 Slots: 10\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(16, 'a')), std::string::npos);
  EXPECT_NE(text.find("Sending Node Registration message: "), std::string::npos);
  // The address of the same message is shown, so the line does carry the registration's fields and
  // the code alone is kept out.
  EXPECT_NE(text.find("ServerAddress:\"0.0.0.0\""), std::string::npos);
  EXPECT_EQ(text.find("SECRET-CODE"), std::string::npos);
}

// The registration server's calls, against a stand-in that serves
// Registration beside Generic.
class RegistrationStub final : public mixmessages::Registration::Service {
 public:
  // Guards code and lastUpdate, which the server's threads write and the test reads.
  std::mutex mu;
  std::string code;
  std::uint64_t lastUpdate = 0;
  // The registration arrives bare, while Poll below gets its request inside an envelope that has
  // to be unpacked first.
  grpc::Status RegisterNode(grpc::ServerContext*, const mixmessages::NodeRegistration* req, Ack*) override {
    std::lock_guard lock(mu);
    code = req->registrationcode();
    return grpc::Status::OK;
  }
  grpc::Status Poll(grpc::ServerContext*, const AuthenticatedMessage* req,
                    mixmessages::PermissionPollResponse* resp) override {
    auto p = mixmessages::UnpackAny<mixmessages::PermissioningPoll>(req->message());
    if (!p) return connect::ToStatus(p.error());
    std::lock_guard lock(mu);
    lastUpdate = p->lastupdate();
    resp->mutable_fullndf()->set_ndf("full");
    return grpc::Status::OK;
  }
};

TEST(Permissioning, RegisterAndPoll) {
  // Declared before perm and so destroyed after it: a gRPC server does not own the services
  // registered with it.
  RegistrationStub stub;
  connect::ProtoComms perm(testTiming());
  ASSERT_TRUE(perm.StartCommServer("Permissioning", "127.0.0.1:0", identity(2).CertPem, identity(2).KeyPem, {&stub}));
  Comms node(NewImplementation(), testTiming());
  ASSERT_TRUE(node.Start("N", "127.0.0.1:0", identity(0).CertPem, identity(0).KeyPem));
  const std::string addr = "127.0.0.1:" + std::to_string(perm.GetListeningPort());
  auto h = *node.AddHost("Permissioning", addr, identity(2).CertPem, true, false);
  mixmessages::NodeRegistration reg;
  reg.set_registrationcode("code-1");
  ASSERT_TRUE(node.SendNodeRegistration(h, reg));
  mixmessages::PermissioningPoll poll;
  poll.set_lastupdate(41);
  auto r = node.SendPoll(h, poll);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->fullndf().ndf(), "full");
  std::lock_guard lock(stub.mu);
  EXPECT_EQ(stub.code, "code-1");
  EXPECT_EQ(stub.lastUpdate, 41u);
  EXPECT_EQ(perm.IssuedTokenCount(), 0u);  // auth off: no handshake
}

TEST(StartNode, UsedPortStopsTheProcess) {
  // Stays alive to the end of the test, so the port remains taken for both attempts below.
  Comms running(NewImplementation(), testTiming());
  ASSERT_TRUE(running.Start("R", "127.0.0.1:0", identity(0).CertPem, identity(0).KeyPem));
  const std::string addr = "127.0.0.1:" + std::to_string(running.GetListeningPort());
  Comms second(NewImplementation(), testTiming());
  auto st = second.Start("S", addr, identity(0).CertPem, identity(0).KeyPem);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp " + addr + ": bind: Address already in use");
  // The child starts a server of its own and gets another port, so the pattern accepts any port
  // number where the check above compares the exact address.
  EXPECT_DEATH(StartNode("S", addr, NewImplementation(), identity(0).CertPem, identity(0).KeyPem, testTiming()),
               // The child runs the test again, with a server of its own.
               "Unable to start comms server: listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: Address already in use");
}

// A separate program lists the services through reflection.
TEST(Reflection, ListsTheServices) {
  Comms node(NewImplementation(), testTiming());
  ASSERT_TRUE(node.Start("N", "127.0.0.1:0", identity(0).CertPem, identity(0).KeyPem));
  // A writable array, since mkstemp replaces the X characters in place with the name it chose.
  char certPath[] = "/tmp/corvane-reflection-XXXXXX";
  int fd = mkstemp(certPath);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, identity(0).CertPem.data(), identity(0).CertPem.size()),
            static_cast<ssize_t>(identity(0).CertPem.size()));
  close(fd);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, so what it prints can be read
  // here.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const std::string addr = "127.0.0.1:" + std::to_string(node.GetListeningPort());
  // posix_spawn does not search PATH, so REFLECTION_CLIENT must be the path of the program. The
  // certificate is passed as a file name, which is why it was written out first.
  std::vector<std::string> args = {REFLECTION_CLIENT, addr, certPath, identity(0).DNSName};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away until the spawn is
  // done. The null pointer after them ends the list.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, REFLECTION_CLIENT, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its copy of the write end, or the read loop would never see the end of
  // the output.
  close(pipeFds[1]);
  std::string listed;
  char buf[256];
  // Reads to the end before waiting for the child; waiting first could hang both if the output
  // filled the pipe.
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) listed.append(buf, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unlink(certPath);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The newline is part of the search, so a longer name that merely begins with the service's name
  // does not match.
  for (const char* service : {"mixmessages.Node\n", "mixmessages.Generic\n", "grpc.reflection.v1alpha.ServerReflection\n"}) {
    EXPECT_NE(listed.find(service), std::string::npos) << listed;
  }
}

}  // namespace
}  // namespace corvane::nodecomms

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The child of a death test then runs the program again up to the death statement instead of
  // going on from a bare fork, which would copy only the forking thread while gRPC has others
  // running. Set after InitGoogleTest, so it overrides the command line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
