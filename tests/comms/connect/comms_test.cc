// The comms core over real gRPC and TLS on 127.0.0.1: the handshake, the
// token table, dynamic authentication, the receiver check and the refusals
// of bad input.
#include "comms/connect/comms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/server_context.h>

#include "comms/connect/context.h"
#include "crypto/registration/registration.h"
#include "crypto/signature/fixtures.h"
#include "crypto/tls/tls.h"
#include "testing/certs.h"
#include "testing/grpc_tsan.h"
#include "testing/vectors.h"

namespace corvane::connect {
namespace {

using mixmessages::AssignToken;
using mixmessages::AuthenticatedMessage;
using testing::TestIdentity;

// The three identities are made on the first call and shared by every test in this program, so an
// index stands for the same certificate and key wherever it appears. The index must be 0, 1 or 2;
// it is not checked.
const TestIdentity& identity(int i) {
  static const std::vector<TestIdentity> ids = {
      testing::MakeTestIdentity("a.corvane.test"), testing::MakeTestIdentity("b.corvane.test"),
      testing::MakeTestIdentity("c.corvane.test")};
  return ids[static_cast<std::size_t>(i)];
}

// Base settings for the servers here. The 1 ms NDF wait keeps the retry loop in RetrieveNdf short;
// a test that needs another clock or dial pace changes its own copy before starting a server.
Timing testTiming() {
  Timing t;
  t.CallTimeout = std::chrono::seconds(20);
  t.ShutdownGrace = std::chrono::seconds(2);
  t.ShutdownWait = std::chrono::milliseconds(0);
  t.NdfRetryWait = std::chrono::milliseconds(1);
  return t;
}

// A comms core serving Generic (and `extra`) on 127.0.0.1:0.
struct Server {
  explicit Server(const std::string& id, const TestIdentity& ident, Timing t = testTiming(),
                  std::vector<grpc::Service*> extra = {}) {
    comms = std::make_unique<ProtoComms>(std::move(t));
    auto st = comms->StartCommServer(id, "127.0.0.1:0", ident.CertPem, ident.KeyPem, extra);
    // A constructor cannot use ASSERT, which returns from the function, so a failed start is
    // recorded here and the test goes on.
    EXPECT_TRUE(st) << st.error().Text();
  }
  // Services passed in extra are held as plain pointers, so they must be declared before the
  // Server: it is then destroyed first and stops while they still exist.
  ~Server() { comms->Shutdown(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(comms->GetListeningPort()); }

  std::unique_ptr<ProtoComms> comms;
};

// Makes `from` know `to` as host `id`.
std::shared_ptr<Host> know(Server& from, const std::string& id, const Server& to, const TestIdentity& ident) {
  // The certificate is the one `to` serves with, which `from` needs to check the connection and,
  // when `to` signs a handshake, its signature. The last two arguments ask for a limited number of
  // dial attempts and for the token handshake; other tests pass true or false there to get the
  // opposite.
  auto h = from.comms->AddHost(id, to.Address(), ident.CertPem, false, true);
  EXPECT_TRUE(h) << h.error().Text();
  return *h;
}

Result<google::protobuf::Any> ackAny() { return mixmessages::PackAny(mixmessages::Ack()); }

TEST(StartCommServer, RefusesBadKeysAndUsedPorts) {
  static const auto ec = testing::MakeTestECIdentity("ec.corvane.test");
  // Holds its port for the whole test, which the last case needs to provoke the bind error.
  Server running("running", identity(0));
  struct Case {
    const char* name;
    std::string address, cert, key, want;
  };
  // The want texts are beginnings of the expected error. Two cases stop after the fixed prefix
  // because the rest comes from the parsing of the garbage input; the others give the cause as
  // well.
  const std::vector<Case> cases = {
      {"garbage key", "127.0.0.1:0", identity(0).CertPem, "garbage", "Could not load TLS keys: "},
      {"key of another certificate", "127.0.0.1:0", identity(0).CertPem, identity(1).KeyPem,
       "Could not load TLS keys: tls: private key does not match public key"},
      {"garbage certificate", "127.0.0.1:0", "garbage", identity(0).KeyPem, "Could not load TLS keys: "},
      {"EC key", "127.0.0.1:0", ec.CertPem, ec.KeyPem,
       "Could not set private key: Failed to form private key from given data: decoded key is not an RSA key"},
      {"port in use", running.Address(), identity(0).CertPem, identity(0).KeyPem,
       "listen tcp " + running.Address() + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    // Each case gets a new core, so nothing left by one failed start can affect the next.
    ProtoComms p(testTiming());
    auto st = p.StartCommServer("x", c.address, c.cert, c.key, {});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text().substr(0, c.want.size()), c.want) << c.name << ": " << st.error().Text();
    // A failed start must leave no local server behind, whichever step refused.
    EXPECT_EQ(p.LocalServer(), nullptr) << c.name;
  }
  // A certificate without a key serves in plaintext, without a signing key.
  ProtoComms plain(testTiming());
  // Only the key is empty here. That is accepted, unlike the garbage key above, and the missing
  // key shows up later, when something has to be signed.
  ASSERT_TRUE(plain.StartCommServer("p", "127.0.0.1:0", identity(0).CertPem, "", {}));
  EXPECT_TRUE(plain.GetPrivateKey().Empty());
  auto sig = plain.SignMessage(AssignToken());
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "Cannot sign message: No private key");
}

// The signature of the handshake against an independent signer.
TEST(SignMessage, KnownAnswers) {
  const auto cert = testfixtures::ReadTestdata("rsa_cert.pem");
  const auto key = testfixtures::ReadTestdata("rsa_pkcs1.pem");
  ProtoComms p(testTiming());
  ASSERT_TRUE(p.StartCommServer("kat", "127.0.0.1:0", cert, key, {}));
  // The address is empty because this host is never dialled; only the public key in its
  // certificate is used, to verify.
  auto signer = *NewHost("kat", "", cert, false, true);
  auto other = *NewHost("other", "", testfixtures::ReadTestdata("other_cert.pem"), false, true);
  // Each row holds, in hex, the token, the serialised AssignToken, the salt and the expected
  // signature.
  for (const auto& row : corvane::testing::Vectors("tests/comms/connect/vectors.txt", "assigntoken")) {
    AssignToken msg;
    auto token = corvane::testing::Unhex(row[0]);
    msg.set_token(std::string(token.begin(), token.end()));
    // Comparing the serialised bytes first separates a change in encoding from a change in
    // signing, since the signature is made over the message.
    EXPECT_EQ(corvane::testing::Hex(testfixtures::Bytes(msg.SerializeAsString())), row[1]);
    // The salt normally makes each signature different. Taking it from the row makes the result
    // repeatable, so it can be compared byte for byte with row[3].
    testfixtures::FixedSource salt(corvane::testing::Unhex(row[2]));
    auto sig = p.SignMessage(msg, salt);
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_EQ(corvane::testing::Hex(testfixtures::Bytes(*sig)), row[3]);
    auto want = corvane::testing::Unhex(row[3]);
    const std::string wantSig(want.begin(), want.end());
    EXPECT_TRUE(p.VerifyMessage(msg, wantSig, *signer));
    EXPECT_FALSE(p.VerifyMessage(msg, wantSig, *other));
    // Flips the lowest bit of the token's last byte; the signature that was accepted two lines
    // earlier must now fail. The token must not be empty for back() to be valid.
    msg.mutable_token()->back() ^= 1;
    EXPECT_FALSE(p.VerifyMessage(msg, wantSig, *signer));
  }
}

// Follows one token through its life: issued by B on the first Send, held by both ends, reused by
// the second Send, carried in an envelope, then replaced after Disconnect.
TEST(Handshake, FirstSendAuthenticatesLaterSendsDoNot) {
  Server a("A", identity(0)), b("B", identity(1));
  auto hostB = know(a, "B", b, identity(1));
  // B must know A as well, because it checks the signature on A's handshake with the certificate
  // stored for that ID.
  know(b, "A", a, identity(0));
  int calls = 0;
  auto call = [&](const std::shared_ptr<grpc::Channel>&) -> Result<google::protobuf::Any> {
    ++calls;
    return ackAny();
  };
  ASSERT_TRUE(a.comms->Send(hostB, call));
  EXPECT_EQ(b.comms->IssuedTokenCount(), 1u);
  const auto token = hostB->GetTransmissionToken();
  EXPECT_EQ(token.size(), 32u);
  // Both ends must hold the same bytes: A sends this token with later requests and B compares what
  // arrives with its own copy.
  EXPECT_EQ(b.comms->GetHost("A")->GetReceptionToken(), token);
  ASSERT_TRUE(a.comms->Send(hostB, call));
  // Still 1: the second Send found a token and asked for no other, while the call itself ran
  // again.
  EXPECT_EQ(b.comms->IssuedTokenCount(), 1u);
  EXPECT_EQ(hostB->GetTransmissionToken(), token);
  EXPECT_EQ(calls, 2);

  // The envelope carries our ID and that token; the receiver accepts it.
  auto env = a.comms->PackAuthenticatedMessage(mixmessages::Ping(), *hostB, false);
  // With false as the last argument the envelope is not signed; the token alone proves who the
  // sender is.
  ASSERT_TRUE(env);
  EXPECT_EQ(env->id(), "A");
  EXPECT_TRUE(env->signature().empty());
  EXPECT_TRUE(env->has_client());
  auto auth = b.comms->AuthenticatedReceiver(*env);
  EXPECT_TRUE(auth.IsAuthenticated);
  EXPECT_EQ(auth.Sender->GetId(), "A");

  // After Disconnect the next Send dials and authenticates again.
  hostB->Disconnect();
  EXPECT_EQ(hostB->GetTransmissionToken(), "");
  ASSERT_TRUE(a.comms->Send(hostB, call));
  // Disconnect cleared the token, so this Send had to fetch a second one from B, and it must
  // differ from the first.
  EXPECT_EQ(b.comms->IssuedTokenCount(), 2u);
  EXPECT_NE(hostB->GetTransmissionToken(), token);
}

TEST(Handshake, HostWithoutAuthSendsNoToken) {
  Server a("A", identity(0)), b("B", identity(1));
  // Auth is switched off for this host, so A connects and makes the call without asking B for a
  // token. B does not know A here, and need not.
  auto h = a.comms->AddHost("B", b.Address(), identity(1).CertPem, true, false);
  ASSERT_TRUE(h);
  ASSERT_TRUE(a.comms->Send(*h, [](const auto&) { return ackAny(); }));
  EXPECT_EQ(b.comms->IssuedTokenCount(), 0u);
  EXPECT_EQ((*h)->GetTransmissionToken(), "");
}

// A peer that forgot our token refuses with "Failed to authenticate": the
// token is dropped, the handshake runs again and the call is made once more.
TEST(Handshake, RefusedTokenIsRenewedOnce) {
  Server a("A", identity(0)), b("B", identity(1));
  auto hostB = know(a, "B", b, identity(1));
  know(b, "A", a, identity(0));
  // wantCalls counts runs of the call, wantTokens the tokens B issues during the case. One refusal
  // gives 2 and 2: refused, new handshake, accepted. Two refusals also give 2 and 2, since there
  // is no third try, and the last error is returned. Any other error gives 1 and 1.
  struct Case {
    const char* name;
    int refusals;
    std::string error;
    int wantCalls, wantTokens;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"refused once", 1, "Failed to authenticate id: A", 2, 2, true},
      {"refused twice", 2, "Failed to authenticate id: A", 2, 2, false},
      {"other error", 1, "round 3 not found", 1, 1, false},
  };
  for (const auto& c : cases) {
    // Drops the token left by the case before, so each case starts with a handshake of its own.
    // That first token is included in wantTokens.
    hostB->Disconnect();
    const auto before = b.comms->IssuedTokenCount();
    int calls = 0;
    auto r = a.comms->Send(hostB, [&](const auto&) -> Result<google::protobuf::Any> {
      // The counter is compared before it is raised: with refusals at 1, call 0 is refused and
      // call 1 gets the reply.
      if (calls++ < c.refusals) return Fail(Error::New(c.error));
      return ackAny();
    });
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // The error reaches the caller unchanged, with nothing put in front of it.
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(b.comms->IssuedTokenCount() - before, static_cast<std::size_t>(c.wantTokens)) << c.name;
  }
}

TEST(Dial, GivesUpAfterTheLastAttempt) {
  // A port nobody listens on: bind one, then stop.
  std::string address;
  {
    Server gone("gone", identity(2));
    address = gone.Address();
  }
  Timing t = testTiming();
  // The short unit makes the limited attempts run out quickly; at its default this test would
  // spend its time waiting between dials.
  t.DialUnit = std::chrono::milliseconds(1);
  Server a("A", identity(0), t);
  auto h = a.comms->AddHost("gone", address, identity(2).CertPem, false, true);
  ASSERT_TRUE(h);
  auto r = a.comms->Send(*h, [](const auto&) { return ackAny(); });
  ASSERT_FALSE(r);
  // The give-up text, followed by the last attempt's cause when there was one.
  EXPECT_EQ(r.error().Text().rfind("Last try to connect to " + address + " failed. Giving up", 0), 0u)
      << r.error().Text();
  EXPECT_FALSE((*h)->Connected());
}

TEST(Dial, StopDialingEndsALoopUnderWayAndLaterDials) {
  std::string address;
  {
    Server gone("gone", identity(2));
    address = gone.Address();
  }
  // Unlimited attempts of the real length: only StopDialing ends the loop.
  Server a("A", identity(0));
  // The first true lifts the limit on attempts, so the loop cannot end by itself during the test.
  auto h = a.comms->AddHost("gone", address, identity(2).CertPem, true, true);
  ASSERT_TRUE(h);
  std::promise<Result<google::protobuf::Any>> result;
  // Send blocks while it dials, so it runs on a thread of its own and hands its result back
  // through the promise, leaving this thread free to call StopDialing.
  std::thread dialer([&] { result.set_value(a.comms->Send(*h, [](const auto&) { return ackAny(); })); });
  // Gives the dialer time to get into its loop, so that StopDialing interrupts a dial under way
  // and not one about to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  a.comms->StopDialing();
  // Blocks until Send returns. If StopDialing did not end the loop, the test would hang here.
  auto r = result.get_future().get();
  dialer.join();
  ASSERT_FALSE(r);
  // The give-up text, followed by the last attempt's cause when there was one.
  EXPECT_EQ(r.error().Text().rfind("Last try to connect to " + address + " failed. Giving up", 0), 0u)
      << r.error().Text();

  // A host added afterwards does not dial at all.
  auto later = a.comms->AddHost("later", address, identity(2).CertPem, true, true);
  ASSERT_TRUE(later);
  // The stop is lasting and covers the whole core, not just the hosts that existed when it was
  // called. This host also has unlimited attempts, so a Send that did dial would not return.
  EXPECT_FALSE(a.comms->Send(*later, [](const auto&) { return ackAny(); }));
}

// ---- the server side of the handshake, called directly ----

// 2027-01-02T03:00:00Z.
const Timing::Clock::time_point kFixedNow = Timing::Clock::from_time_t(1798858800);

// The node under test is B, whose clock the tests move by hand. A is a peer it knows, C runs a
// server but is unknown to B, and bare is known to B without a certificate, so there is no key to
// check its signature with.
struct ValidateFixture : ::testing::Test {
  void SetUp() override {
    now = kFixedNow;
    Timing t = testTiming();
    // B reads the clock through this object, so moving now is seen at once by tokens issued or
    // checked afterwards. It is set before B is built, as B may read it from the start.
    t.Now = [this] { return now.load(); };
    b = std::make_unique<Server>("B", identity(1), t);
    a = std::make_unique<Server>("A", identity(0));
    c = std::make_unique<Server>("C", identity(2));
    know(*b, "A", *a, identity(0));
    bare = b->comms->AddHost("bare", "127.0.0.1:1", "", false, true).value();
  }

  // An AuthenticateToken envelope from `from` (ID `id`) returning `token`.
  AuthenticatedMessage envelope(Server& from, const std::string& id, const std::string& token) {
    // The signature covers the AssignToken alone, not the ID or the client fields. The cases can
    // therefore change those afterwards and still carry a valid signature, or claim one ID while
    // signing with another server's key.
    AssignToken t;
    t.set_token(token);
    AuthenticatedMessage env;
    env.set_id(id);
    *env.mutable_message() = *mixmessages::PackAny(t);
    env.set_signature(from.comms->SignMessage(t).value());
    return env;
  }

  // Atomic because B's server threads may read it while a test changes it. It is declared before
  // the servers, so it is still there when they shut down.
  std::atomic<Timing::Clock::time_point> now;
  std::unique_ptr<Server> a, b, c;
  std::shared_ptr<Host> bare;
};

TEST_F(ValidateFixture, RefusalsStoreNothing) {
  auto rsaPub = [](const Server& s) {
    auto v = rsa::CreatePublicKeyPem(s.comms->GetPrivateKey().GetPublic());
    return std::string(v.begin(), v.end());
  };
  const std::string salt(32, 's');
  // The ID that belongs to C's key with this salt. The node derives the same value from the key
  // and salt in the envelope and compares it with the ID claimed there.
  const std::string dynamicID = registration::GenUserID(c->comms->GetPrivateKey().GetPublic(),
                                                        std::span(reinterpret_cast<const std::uint8_t*>(salt.data()),
                                                                  salt.size()))
                                    ->String();
  // make receives a token freshly issued by B and builds the envelope to be refused; want is the
  // complete error text. shift runs between issue and check and does nothing unless a case sets
  // it.
  struct Case {
    const char* name;
    std::function<AuthenticatedMessage(const std::string& token)> make;
    std::string want;
    std::function<void()> shift = [] {};
  };
  const std::vector<Case> cases = {
      {"unknown sender without key",
       [&](const std::string& tok) { return envelope(*c, "stranger", tok); },
       "Unable to complete dynamic authentication: Invalid dynamic authentication attempt!"},
      {"wrong Any type",
       [&](const std::string& tok) {
         // The envelope is correct until its message is replaced by a Ping. The error names the
         // type and not the signature, so unpacking comes before the signature check.
         auto env = envelope(*a, "A", tok);
         *env.mutable_message() = *mixmessages::PackAny(mixmessages::Ping());
         return env;
       },
       "Unable to unmarshal token: mismatched message type: got \"mixmessages.Ping\", want "
       "\"mixmessages.AssignToken\""},
      {"signed with another key", [&](const std::string& tok) { return envelope(*c, "A", tok); },
       "Invalid token signature: rsa: verification error"},
      {"unsigned", [&](const std::string& tok) {
         // A missing signature gives the same error as a wrong one.
         auto env = envelope(*a, "A", tok);
         env.clear_signature();
         return env;
       },
       "Invalid token signature: rsa: verification error"},
      {"host without certificate", [&](const std::string& tok) { return envelope(*a, "bare", tok); },
       "Invalid token signature: Cannot verify message: host \"bare\" has no public key"},
      {"token never issued",
       [&](const std::string&) { return envelope(*a, "A", std::string(32, 'x')); },
       "Unable to locate token: []"},
      {"token with a byte of its MAC altered",
       [&](std::string tok) {
         // Index 31 is the last of the token's 32 bytes. A signs the changed token, so the
         // signature is valid and the refusal can come only from the check of the token itself.
         tok[31] ^= 1;
         return envelope(*a, "A", tok);
       },
       "Unable to locate token: []"},
      {"token with its expiry moved later",
       [&](std::string tok) {
         // Again signed after the change, so only the node's own check of the token can notice it.
         tok[5] ^= 0x40;
         return envelope(*a, "A", tok);
       },
       "Unable to locate token: []"},
      {"token one byte short",
       [&](std::string tok) {
         // Leaves 31 bytes: a token of the wrong length must be refused, not read past its end.
         tok.pop_back();
         return envelope(*a, "A", tok);
       },
       "Unable to locate token: []"},
      {"token issued by another node",
       [&](const std::string&) { return envelope(*a, "A", c->comms->GenerateToken().value()); },
       "Unable to locate token: []"},
      {"expired token", [&](const std::string& tok) { return envelope(*a, "A", tok); },
       "Invalid or expired token: [hidden]: it expired at 2027-01-02T03:03:00Z, the node's clock reads "
       "2027-01-02T03:03:01Z (1s after it; issued at 2027-01-02T03:00:00Z, valid for 3m0s)",
       [&] { now = now.load() + std::chrono::seconds(181); }},
      {"token used at its expiry", [&](const std::string& tok) { return envelope(*a, "A", tok); },
       "Invalid or expired token: [hidden]: it expired at 2027-01-02T03:03:00Z, the node's clock reads "
       "2027-01-02T03:03:00Z (0s after it; issued at 2027-01-02T03:00:00Z, valid for 3m0s)",
       [&] { now = now.load() + std::chrono::seconds(180); }},
      {"dynamic: empty salt",
       [&](const std::string& tok) {
         // The ID and key are right and only the salt is left out. A key without a salt is handled
         // like no key at all: the error is the one an unknown sender without a key gets.
         auto env = envelope(*c, dynamicID, tok);
         env.mutable_client()->set_publickey(rsaPub(*c));
         return env;
       },
       "Unable to complete dynamic authentication: Invalid dynamic authentication attempt!"},
      {"dynamic: garbage key",
       [&](const std::string& tok) {
         auto env = envelope(*c, dynamicID, tok);
         env.mutable_client()->set_publickey("garbage");
         env.mutable_client()->set_salt(salt);
         return env;
       },
       "Unable to complete dynamic authentication: No RSA PUBLIC KEY block in PEM file"},
      {"dynamic: ID mismatch",
       [&](const std::string& tok) {
         // Key and salt are genuine and belong together, but they lead to dynamicID and not to the
         // ID claimed, so the error shows both.
         auto env = envelope(*c, "claimed", tok);
         env.mutable_client()->set_publickey(rsaPub(*c));
         env.mutable_client()->set_salt(salt);
         return env;
       },
       "Unable to complete dynamic authentication: Provided ID does not match. Expected: " + dynamicID +
           ", Actual: claimed"},
      {"dynamic: signature by another key",
       [&](const std::string& tok) {
         // A claims C's key, salt and matching ID, all of which are public values. The signature
         // is the only thing that shows A does not hold the private key.
         auto env = envelope(*a, dynamicID, tok);
         env.mutable_client()->set_publickey(rsaPub(*c));
         env.mutable_client()->set_salt(salt);
         return env;
       },
       "Invalid token signature: rsa: verification error"},
  };
  for (const auto& cs : cases) {
    // Two cases move the clock, and the expected texts contain exact times, so each token must be
    // issued at the same starting moment.
    now = kFixedNow;
    auto token = b->comms->GenerateToken();
    ASSERT_TRUE(token);
    // The token is issued at 03:00:00 and lasts 180 seconds. Moving 181 gives 03:03:01, one second
    // late. Moving 180 gives 03:03:00 exactly, which is refused too: a token is valid only before
    // its expiry, not at it.
    cs.shift();
    auto st = b->comms->ValidateToken(cs.make(*token));
    ASSERT_FALSE(st) << cs.name;
    EXPECT_EQ(st.error().Text(), cs.want) << cs.name;
    // A refusal must leave no trace: no token on the known hosts, and no new host for the IDs that
    // unknown senders claimed, even when the key and ID were right and only the signature failed.
    EXPECT_EQ(b->comms->GetHost("A")->GetReceptionToken(), "") << cs.name;
    EXPECT_EQ(bare->GetReceptionToken(), "") << cs.name;
    for (const char* id : {"stranger", "claimed"}) EXPECT_EQ(b->comms->GetHost(id), nullptr) << cs.name;
    EXPECT_EQ(b->comms->GetHost(dynamicID), nullptr) << cs.name;
  }

  // The same signature by another key passes with auth checking disabled.
  auto token = *b->comms->GenerateToken();
  // Comes last because it stays in force for this server and would make the signature cases above
  // pass.
  b->comms->DisableAuth();
  EXPECT_TRUE(b->comms->ValidateToken(envelope(*c, "A", token)));
  // With checking off the token is stored for A although C signed it.
  EXPECT_EQ(b->comms->GetHost("A")->GetReceptionToken(), token);
}

TEST_F(ValidateFixture, ValidatedTokenOutlivesItsLifetime) {
  auto token = *b->comms->GenerateToken();
  // One second before the expiry, the last whole second at which the handshake can still succeed.
  now = now.load() + std::chrono::seconds(179);
  ASSERT_TRUE(b->comms->ValidateToken(envelope(*a, "A", token)));
  now = now.load() + std::chrono::hours(1);
  AuthenticatedMessage req;
  req.set_id("A");
  req.set_token(token);
  // The lifetime limits only the time between issue and handshake. Once stored, the token is
  // compared with the one in the request and its age no longer counts, so it works an hour later.
  EXPECT_TRUE(b->comms->AuthenticatedReceiver(req).IsAuthenticated);
}

TEST_F(ValidateFixture, ReceiverVerdicts) {
  auto token = *b->comms->GenerateToken();
  ASSERT_TRUE(b->comms->ValidateToken(envelope(*a, "A", token)));
  std::string flipped = token;
  // Differs from the stored token only in the last bit of the last byte, so a comparison that
  // stopped early would accept it.
  flipped[31] ^= 1;
  struct Case {
    const char* name;
    std::string id, token;
    bool authenticated;
    std::string sender;
  };
  const std::vector<Case> cases = {
      {"right token", "A", token, true, "A"},
      {"last byte differs", "A", flipped, false, "A"},
      {"no token", "A", "", false, "A"},
      {"token of another sender", "bare", token, false, "bare"},
      {"unknown sender", "nobody", token, false, ""},
  };
  for (const auto& c : cases) {
    AuthenticatedMessage req;
    req.set_id(c.id);
    req.set_token(c.token);
    auto auth = b->comms->AuthenticatedReceiver(req);
    EXPECT_EQ(auth.IsAuthenticated, c.authenticated) << c.name;
    // Sender is set for every verdict, so handlers can read it without a null check; for an
    // unknown ID it is a host whose own ID is empty.
    ASSERT_NE(auth.Sender, nullptr) << c.name;
    EXPECT_EQ(auth.Sender->GetId(), c.sender) << c.name;
  }
  // A host that never authenticated has no token, and an empty one in the
  // request does not match it.
  AuthenticatedMessage req;
  req.set_id("bare");
  // Both sides are empty strings here, so plain equality would say yes. An empty stored token must
  // count as not authenticated.
  EXPECT_FALSE(b->comms->AuthenticatedReceiver(req).IsAuthenticated);
}

// Issuing keeps nothing, so no number of requests makes the node refuse a
// token: after a flood of 2^17 tokens a peer's handshake still completes,
// and every flooded token is still valid on its own.
TEST_F(ValidateFixture, TokenFloodLeavesNothingToExhaust) {
  // 131,072 tokens, issued by direct calls; the flood test further down sends its requests over
  // the network.
  constexpr std::size_t kFlood = std::size_t{1} << 17;
  std::string first, last;
  for (std::size_t i = 0; i < kFlood; ++i) {
    auto t = b->comms->GenerateToken();
    ASSERT_TRUE(t) << i;
    ASSERT_EQ(t->size(), 32u);
    if (i == 0) first = *t;
    last = *t;
  }
  // The clock stands still during the loop, so the tokens cannot owe their difference to the time
  // of issue.
  EXPECT_NE(first, last);
  // This is a count of tokens issued, not of tokens held.
  EXPECT_EQ(b->comms->IssuedTokenCount(), kFlood);
  // The flooded tokens now have one second left, while the one issued next has its full 180.
  now = now.load() + std::chrono::seconds(179);
  auto token = b->comms->GenerateToken();
  ASSERT_TRUE(token);
  ASSERT_TRUE(b->comms->ValidateToken(envelope(*a, "A", *token)));
  EXPECT_EQ(b->comms->GetHost("A")->GetReceptionToken(), *token);
  // The oldest flooded token is still good (nothing was evicted to make
  // room) until its own expiry.
  EXPECT_TRUE(b->comms->ValidateToken(envelope(*a, "A", first)));
  // The clock reaches 180 seconds after the first token was issued, exactly its expiry, so the
  // call that just succeeded must now fail.
  now = now.load() + std::chrono::seconds(1);
  EXPECT_FALSE(b->comms->ValidateToken(envelope(*a, "A", first)));
}

// The same flood over the wire: more than 65,536 RequestToken calls from a
// caller with no credentials (bounded in count and in time), after which a
// peer's first call (handshake included) is still answered.
long rssKiB() {
  // Linux only: elsewhere the file cannot be opened and the result is -1. The figure is printed
  // for the reader and no check depends on it.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Lines that do not begin with VmRSS match nothing and leave kib at -1; the first that does
    // ends the loop.
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

TEST(Flood, UnauthenticatedTokenRequestsLockNoPeerOut) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "67,200 calls take minutes under ThreadSanitizer; the plain and ASan builds run the flood";
#endif
  Server node("node", identity(1)), gateway("gateway", identity(0));
  auto hostNode = know(gateway, "node", node, identity(1));
  know(node, "gateway", gateway, identity(0));
  auto creds = tls::NewCredentialsFromPEM(identity(1).CertPem, identity(1).DNSName).value();
  grpc::ChannelArguments args;
  creds.Apply(args);
  // A bare channel outside any comms core, so these requests carry no ID, token or signature. It
  // trusts the node's certificate only to set up TLS.
  auto channel = grpc::CreateCustomChannel(node.Address(), creds.Creds, args);
  constexpr int kThreads = 8, kPerThread = 8400;  // 67,200 requests
  // Limits the whole flood. A thread that reaches it stops early, answered then falls short of
  // 67,200, and the check below fails instead of the test running on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::atomic<int> answered{0}, refused{0};
  const auto start = std::chrono::steady_clock::now();
  const long rssBefore = rssKiB();
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&] {
      mixmessages::Generic::Stub stub(channel);
      for (int i = 0; i < kPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        AssignToken resp;
        // A reply counts as answered only with a full 32-byte token; an OK status with an empty
        // one is counted as refused.
        if (stub.RequestToken(&ctx, mixmessages::Ping(), &resp).ok() && resp.token().size() == 32) {
          ++answered;
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto& th : flood) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("token flood: %d answered, %d refused in %.2f s; resident memory %ld -> %ld KiB\n", answered.load(),
              refused.load(), secs, rssBefore, rssKiB());
  // Together these two checks mean that every one of the 8 x 8,400 requests was sent and served;
  // the one after makes sure the flood went past 65,536.
  EXPECT_EQ(answered.load(), kThreads * kPerThread);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GE(node.comms->IssuedTokenCount(), 65537u);
  int calls = 0;
  ASSERT_TRUE(gateway.comms->Send(hostNode, [&](const auto&) {
    ++calls;
    return ackAny();
  }));
  // Exactly one run means the first handshake was accepted: a refused token would have been
  // renewed and the call made again.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(hostNode->GetTransmissionToken().empty());
  EXPECT_EQ(node.comms->GetHost("gateway")->GetReceptionToken(), hostNode->GetTransmissionToken());
}

// A client that is no known host authenticates with its key and salt.
TEST(DynamicAuth, ClientWithKeyAndSaltBecomesAHost) {
  Server b("B", identity(1));
  const std::string salt = "a salt of the client";
  const auto& key = identity(2);
  auto priv = rsa::LoadPrivateKeyFromPem(key.KeyPem).value();
  auto pem = rsa::CreatePublicKeyPem(priv.GetPublic());
  // Derived here from the key and salt, as the node will do, so the client can use it as its own
  // ID. A different salt with the same key would give a different ID.
  const std::string id =
      registration::GenUserID(priv.GetPublic(), std::span(reinterpret_cast<const std::uint8_t*>(salt.data()),
                                                          salt.size()))
          ->String();
  Server client(id, key);
  // Must come before the first Send, since that handshake has to carry the key and salt for B to
  // accept a sender it does not know.
  client.comms->SetDynamicIdentity(std::string(pem.begin(), pem.end()), salt);
  auto hostB = know(client, "B", b, identity(1));
  ASSERT_EQ(b.comms->GetHost(id), nullptr);
  ASSERT_TRUE(client.comms->Send(hostB, [](const auto&) { return ackAny(); }));
  auto dyn = b.comms->GetHost(id);
  ASSERT_NE(dyn, nullptr);
  EXPECT_TRUE(dyn->IsDynamicHost());
  EXPECT_FALSE(dyn->EnableAuth());
  // The new host entry already holds the token, so the client's next request is accepted like that
  // of any known host.
  EXPECT_EQ(dyn->GetReceptionToken(), hostB->GetTransmissionToken());
  auto env = client.comms->PackAuthenticatedMessage(mixmessages::Ping(), *hostB, false);
  auto auth = b.comms->AuthenticatedReceiver(*env);
  EXPECT_TRUE(auth.IsAuthenticated);
  // It is a client: never a peer of the node, whatever its identifier.
  EXPECT_FALSE(auth.IsPeer());
  EXPECT_FALSE(auth.IsFrom(id));
  // A known host with its token is.
  Server a("A", identity(0));
  auto hostBofA = know(a, "B", b, identity(1));
  know(b, "A", a, identity(0));
  ASSERT_TRUE(a.comms->Send(hostBofA, [](const auto&) { return ackAny(); }));
  auto fromA = b.comms->AuthenticatedReceiver(*a.comms->PackAuthenticatedMessage(mixmessages::Ping(), *hostBofA, false));
  EXPECT_TRUE(fromA.IsPeer());
  EXPECT_TRUE(fromA.IsFrom("A"));
  EXPECT_FALSE(fromA.IsFrom(id));
}

// ---- the network definition ----

class PermissioningStub final : public mixmessages::Registration::Service {
 public:
  // One answer for each call in turn. The list must hold at least one and be complete before the
  // server starts, as it is read without a lock.
  std::vector<std::function<grpc::Status(mixmessages::NDF*)>> answers;
  std::atomic<int> calls{0};
  grpc::Status PollNdf(grpc::ServerContext*, const AuthenticatedMessage* req, mixmessages::NDF* resp) override {
    auto hash = mixmessages::UnpackAny<mixmessages::NDFHash>(req->message());
    {
      // The handler runs on gRPC threads while the test reads the hash from its own. Only the hash
      // is covered; the call counter is atomic.
      std::lock_guard lock(mu_);
      if (hash) lastHash_ = hash->hash();
    }
    int i = calls++;
    // Calls beyond the list repeat its last answer. With three answers, calls 0, 1 and 2 take them
    // in order and call 3 takes the third again.
    return answers[std::min<std::size_t>(static_cast<std::size_t>(i), answers.size() - 1)](resp);
  }
  std::string LastHash() {
    std::lock_guard lock(mu_);
    return lastHash_;
  }

 private:
  std::mutex mu_;
  std::string lastHash_;
};

TEST(RetrieveNdf, RetriesWhileThereIsNoDocument) {
  // The same status code as the "boom" case, which is not retried, so it is this message that
  // tells RetrieveNdf to try again.
  const grpc::Status notReady(grpc::StatusCode::UNKNOWN, "Permissioning server does not have an ndf to give");
  auto doc = [](mixmessages::NDF* r) {
    r->set_ndf("{\"doc\":1}");
    return grpc::Status::OK;
  };
  struct Case {
    const char* name;
    std::vector<std::function<grpc::Status(mixmessages::NDF*)>> answers;
    // The document the node already holds, or nothing. It decides which hash is sent and whether
    // an empty reply is a proper answer.
    std::optional<std::string> current;
    std::string want;  // "error: ..." or the document, "" for none
    int calls;
  };
  const std::vector<Case> cases = {
      {"ready after two refusals", {[&](auto*) { return notReady; }, [&](auto*) { return notReady; }, doc}, {},
       "{\"doc\":1}", 3},
      {"ours is current", {[](auto*) { return grpc::Status::OK; }}, std::string("{}"), "", 1},
      {"other failure",
       {[](auto*) { return grpc::Status(grpc::StatusCode::UNKNOWN, "boom"); }}, {},
       "error: Failed to get ndf from permissioning: boom", 1},
  };
  for (const auto& c : cases) {
    PermissioningStub stub;
    // Set before the server starts. The stub is also declared before perm, so perm shuts down
    // before the stub is destroyed.
    stub.answers = c.answers;
    Server perm("Permissioning", identity(1), testTiming(), {&stub});
    Server node("N", identity(0));
    // Asked before the host is added, so it fails without reaching the stub and adds nothing to
    // the call count. The result is checked in the first case only, the one with three calls.
    auto missing = node.comms->RetrieveNdf(std::nullopt);
    if (c.calls == 3) {
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().Text(), "Failed to find permissioning host");
    }
    ASSERT_TRUE(node.comms->AddHost("Permissioning", perm.Address(), identity(1).CertPem, true, false));
    int tries = 0;
    // The callback turns false on its tenth call, which keeps a stub that never has a document
    // from holding the loop for ever. The longest case here needs only two retries.
    auto r = node.comms->RetrieveNdf(c.current ? std::optional<std::string_view>(*c.current) : std::nullopt,
                                     [&] { return ++tries < 10; });
    EXPECT_EQ(stub.calls.load(), c.calls) << c.name;
    if (c.want.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want.substr(7)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // Success without a document means that ours is current; value_or turns that into the empty
    // string used in the table.
    EXPECT_EQ(r->value_or(""), c.want) << c.name;
    if (c.current) {
      // The request carries the SHA-256 of the document exactly as held, as raw bytes and not hex.
      // Without a document the hash field stays empty.
      auto d = rsa::Digest(rsa::Hash::SHA256, testfixtures::Bytes(*c.current));
      EXPECT_EQ(stub.LastHash(), std::string(d.begin(), d.end())) << c.name;
    } else {
      EXPECT_EQ(stub.LastHash(), "") << c.name;
    }
  }
}

TEST(Contexts, Deadlines) {
  auto before = std::chrono::system_clock::now();
  auto ctx = ConnectionContext(std::chrono::seconds(2));
  // before was read first, so the deadline can only be at or after this sum; checking for equality
  // would depend on timing.
  EXPECT_GE(ctx->deadline(), before + std::chrono::seconds(2));
  // Adding the longest duration to the current time would overflow, so it has to become the latest
  // time point, which means no deadline.
  EXPECT_EQ(DeadlineAfter(std::chrono::milliseconds::max()), std::chrono::system_clock::time_point::max());
  EXPECT_EQ(StreamingContext()->deadline(), std::chrono::system_clock::time_point::max());
  EXPECT_EQ(DurationText(std::chrono::seconds(2)), "2s");
  // A fraction of a second is written as a decimal once the value reaches one second; below that
  // the text uses whole milliseconds, as in the next line.
  EXPECT_EQ(DurationText(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(DurationText(std::chrono::milliseconds(300)), "300ms");
}

}  // namespace
}  // namespace corvane::connect

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Set after InitGoogleTest, so it overrides a value given on the command line. In this style a
  // death test runs the program afresh instead of continuing from a bare fork, which matters in a
  // process where gRPC has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
