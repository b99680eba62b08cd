// Client registration end to end on both registry backends: the handlers
// called directly with requests built by the client stand-in or by the
// Python script beside this file (vectors.py, whose answers pin every signed
// and derived form), and the client stand-in's side of the exchange.
#include "server/io/registration.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "server/globals/user_database.h"
#include "testing/pg.h"
#include "testing/vectors.h"
#include "tools/client/client.h"

namespace corvane::io {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using corvane::testing::Hex;
using corvane::testing::Unhex;

// The authentication result of an envelope from `sender`.
connect::Auth AuthOf(bool authenticated, std::string sender) {
  // Runs the two-step registration, RequestNonce then ConfirmRegistration, against a map and a
  // Postgres registry. The fixture owns the registry and the node settings, and its Request and
  // Confirm helpers unpack messages into handler arguments. Requests come from the fixed answers
  // in K() or from Stranger(), a client whose key is made at run time. The settings' clock reads
  // now_, so a case moves time by changing that member between the two steps. Cases check the
  // returned text and then the registry, to see what was or was not stored. The cases after the
  // fixture cover short lifetimes and the client's own checks.
  return connect::Auth{authenticated, std::make_shared<connect::Host>(std::move(sender))};
}

const cyclic::Group& Group() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

std::string Str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
// The result is a view into the string, so the string must outlive the call it is passed to.
// Message fields and the members of K() do; a temporary would live only to the end of the full
// expression.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RSA-PSS over SHA-256 of `data`, made with the library (for requests whose
// signed bytes are not the point of the case).
Bytes SignSHA256(const rsa::PrivateKey& key, std::span<const std::uint8_t> data) {
  csprng::SystemRNG rng;
  auto sig = rsa::Sign(rng, key, rsa::Hash::SHA256, rsa::Digest(rsa::Hash::SHA256, data));
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed signature
  // is reported here and the caller goes on with empty bytes instead of dereferencing an error.
  EXPECT_TRUE(sig.has_value());
  return sig ? *sig : Bytes{};
}

// Hands out a fixed byte stream, then fails: a group drawing from it draws
// the private values the Python script computed.
class StreamSource final : public large::Source {
 public:
  explicit StreamSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    // A read is served in full or not at all. pos_ never passes the size, so the subtraction
    // cannot wrap; with 40 bytes held and 32 read, a second read of 32 finds 8 and fails without
    // moving pos_.
    if (bytes_.size() - pos_ < buffer.size()) return Fail("stream exhausted");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), buffer.size(), buffer.begin());
    pos_ += buffer.size();
    return buffer.size();
  }
  // Accepts a seed and ignores it: the bytes handed out must stay the ones given to the
  // constructor.
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

cyclic::Group GroupDrawingFrom(const Bytes& stream) {
  // Takes the prime and generator of Group(), so elements of both groups can be compared and
  // combined. Each call makes a new source that starts at the first byte of the stream.
  return cyclic::NewGroup(Group().GetP(), Group().GetG(), std::make_shared<StreamSource>(stream));
}

// The Python script's answers.
struct Known {
  rsa::PrivateKey clientKey, permKey;
  rsa::PublicKey permPub;
  std::string clientPem;
  Bytes salt, userID, endorsement, pemDigest;
  // These belong together: a group drawing from yStream yields the client's public value Y,
  // yDigest is the SHA-256 digest of Y, and requestSig is the client key's signature over it.
  Bytes yStream, Y, yDigest, requestSig;
  // The node's half of the exchange: drawing from xStream yields gx, and baseKey is the key both
  // sides must reach from their own private value and the other's public one.
  Bytes xStream, gx, baseKey;
  Bytes nonce, nonceDigest, nonceSig;
};

const Known& K() {
  // The static makes the file load once, on first use, and keeps the result until the process
  // ends, so views into its members stay valid across a whole case.
  static const Known k = [] {
    const std::string file = "tests/server/io/vectors.txt";
    auto one = [&](const char* kind) { return corvane::testing::Vectors(file, kind).at(0); };
    Known k;
    auto c = one("client");
    k.clientKey = *rsa::LoadPrivateKeyFromPem(Str(Unhex(c.at(0))));
    k.clientPem = Str(Unhex(c.at(1)));
    k.salt = Unhex(c.at(2));
    k.userID = Unhex(c.at(3));
    auto p = one("permissioning");
    k.permKey = *rsa::LoadPrivateKeyFromPem(Str(Unhex(p.at(0))));
    k.permPub = *rsa::LoadPublicKeyFromPem(Str(Unhex(p.at(1))));
    k.endorsement = Unhex(p.at(2));
    k.pemDigest = Unhex(p.at(3));
    auto y = one("client_dh");
    k.yStream = Unhex(y.at(0));
    k.Y = Unhex(y.at(1));
    k.yDigest = Unhex(y.at(2));
    k.requestSig = Unhex(y.at(3));
    auto x = one("node_dh");
    k.xStream = Unhex(x.at(0));
    k.gx = Unhex(x.at(1));
    k.baseKey = Unhex(x.at(2));
    auto n = one("nonce");
    k.nonce = Unhex(n.at(0));
    k.nonceDigest = Unhex(n.at(1));
    k.nonceSig = Unhex(n.at(2));
    return k;
  }();
  return k;
}

id::User UserOf(std::span<const std::uint8_t> b) {
  // The array starts as zeros, so a shorter input is padded at the end and a longer one is cut.
  // The handler treats other lengths differently, which
  // IdentifierOfAnotherLengthLooksUpTheZeroUser covers.
  std::array<std::uint8_t, id::ArrIDLen> a{};
  std::copy_n(b.begin(), std::min(b.size(), a.size()), a.begin());
  return id::User(a);
}

// A client with a key of its own, made once.
const client::Client& Stranger() {
  // The identifier is therefore the same throughout, and registering twice in one registry meets
  // the user already stored.
  static const client::Client c = *client::Client::New();
  return c;
}

client::KeySigner Permissioning() { return client::NewPermissioningSigner(K().permKey); }

const id::Node kNode = id::NewNodeFromBytes(Bytes(32, 7));

enum class Backend { Map, Postgres };
// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// of a failing case.
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::Map ? "map" : "postgres"); }

// GoogleTest builds a new fixture object for each case and backend, so no case sees users stored
// by another. The settings hold a plain pointer to the registry and a clock that captures this;
// both are valid only while the fixture lives.
class RegistrationTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Postgres) {
      auto server = corvane::testing::PgServerFromEnvironment();
      // GTEST_SKIP returns from SetUp at once and the test body does not run, so the settings left
      // unset below are not used.
      if (!server) GTEST_SKIP() << "CORVANE_TEST_PG_* not set: the database cases run through scripts/test";
      // The core group is global and outlives the fixture, so it is set only when no earlier case
      // in the process has done so.
      if (globals::CoreGroup() == nullptr) globals::SetCoreGroup(Group());
      db_ = std::make_unique<corvane::testing::TestDatabase>(*server, "corvane_io");
      registry_ = globals::NewUserRegistry(server->user, server->password, db_->Name(), server->Address());
      // NewUserRegistry returns the base type. Without this check a registry of another kind would
      // let the Postgres cases pass without touching a database.
      ASSERT_NE(dynamic_cast<globals::UserDatabase*>(registry_.get()), nullptr);
    } else {
      registry_ = std::make_unique<globals::UserMap>();
    }
    node_.CmixGroup = Group();
    node_.Registry = registry_.get();
    node_.PermissioningKey = K().permPub;
    node_.GatewayIdText = kNode.NewGateway().String();
    now_ = std::chrono::system_clock::now();
    // The lambda reads now_ at each call rather than copying it, so a later change to now_ is what
    // the handlers see.
    node_.Clock = [this] { return now_; };
  }

  connect::Auth FromGateway() const { return AuthOf(true, node_.GatewayIdText); }

  Result<NonceReply> Request(const mixmessages::NonceRequest& r, const connect::Auth& auth) {
    // The spans point into r, which the caller keeps alive for the length of the call.
    return RequestNonce(node_, Span(r.salt()), r.clientrsapubkey(), Span(r.clientdhpubkey()),
                        Span(r.clientsignedbyserver().signature()), Span(r.requestsignature().signature()), auth);
  }
  Result<Bytes> Confirm(const mixmessages::RequestRegistrationConfirmation& c, const connect::Auth& auth) {
    return ConfirmRegistration(node_, Span(c.userid()), Span(c.noncesignedbyclient().signature()), auth);
  }

  // The gateway's relay as the client stand-in sees it.
  client::Client::NonceCall NonceCall() {
    // A handler error becomes a failed Result here; the error field of the Nonce message stays
    // unset. The lambda captures this and must not outlive the fixture.
    return [this](const mixmessages::NonceRequest& r) -> Result<mixmessages::Nonce> {
      auto reply = Request(r, FromGateway());
      if (!reply) return Fail(reply.error());
      mixmessages::Nonce n;
      n.set_nonce(Str(reply->Nonce));
      n.set_dhpubkey(Str(reply->DHPubKey));
      return n;
    };
  }
  client::Client::ConfirmCall ConfirmCall() {
    return [this](const mixmessages::RequestRegistrationConfirmation& c)
               -> Result<mixmessages::RegistrationConfirmation> {
      // Confirms as the gateway, as NonceCall does, and wraps the returned bytes in the message
      // the client expects.
      auto sig = Confirm(c, FromGateway());
      if (!sig) return Fail(sig.error());
      mixmessages::RegistrationConfirmation rc;
      rc.mutable_clientsignedbyserver()->set_signature(Str(*sig));
      return rc;
    };
  }

  // The Python script's request.
  mixmessages::NonceRequest KnownRequest() const {
    // Returned by value, so a case can overwrite one field and leave the rest acceptable; the
    // refusal then comes from that field alone.
    mixmessages::NonceRequest r;
    r.set_salt(Str(K().salt));
    r.set_clientrsapubkey(K().clientPem);
    r.mutable_clientsignedbyserver()->set_signature(Str(K().endorsement));
    r.set_clientdhpubkey(Str(K().Y));
    r.mutable_requestsignature()->set_signature(Str(K().requestSig));
    return r;
  }

  std::unique_ptr<globals::User> Stored(const id::User& uid) {
    auto u = registry_->GetUser(uid);
    // A failed lookup becomes a null pointer, which cases must check before use. The caller owns
    // the returned object, so they read again after a handler call to see its effect.
    return u ? std::move(*u) : nullptr;
  }

  // Stores a user directly: the Python client's key (unless `withKey` is
  // false) and the Python nonce, issued now.
  void StoreKnownUser(const id::User& uid, bool withKey = true) {
    std::shared_ptr<globals::User> u = registry_->NewUser(Group());
    u->ID = uid;
    if (withKey) u->RsaPublicKey = K().clientKey.GetPublic();
    std::copy(K().nonce.begin(), K().nonce.end(), u->Nonce.Value.begin());
    // The three times must agree: expiry is issue time plus lifetime. They come from now_, the
    // clock the handlers read, so the nonce is good until a case moves now_ by 180 seconds.
    u->Nonce.GenTime = now_;
    u->Nonce.TTL = 180s;
    u->Nonce.ExpiryTime = now_ + 180s;
    registry_->UpsertUser(u);
  }

  // Members are destroyed in reverse order, so registry_ goes before db_ and the registry is gone
  // by the time its test database is torn down.
  std::unique_ptr<corvane::testing::TestDatabase> db_;
  std::unique_ptr<globals::UserRegistry> registry_;
  RegistrationSettings node_;
  std::chrono::system_clock::time_point now_;
};

// The lambda supplies the suffix of each case name, which GoogleTest requires to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, RegistrationTest, ::testing::Values(Backend::Map, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::Map ? "Map" : "Postgres"; });

TEST_P(RegistrationTest, OnlyTheAuthenticatedGatewayIsServed) {
  const std::string gw = kNode.NewGateway().String();
  struct Case {
    bool authenticated;
    std::string sender;
  };
  const Case cases[] = {
      {false, gw},                            // the gateway's name without a token
      {true, kNode.String()},                 // the node's own identifier
      {true, id::NewNodeFromBytes(Bytes(32, 8)).NewGateway().String()},  // another node's gateway
      {true, gw + " "},
      {true, ""},
      {false, ""},
  };
  // With this user stored, the identifier and nonce signature below would confirm if the sender
  // were accepted, so the refusals come from authentication alone.
  StoreKnownUser(UserOf(K().userID));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    auto reply = Request(KnownRequest(), AuthOf(c.authenticated, c.sender));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text(), "Failed to authenticate id: " + c.sender);
    auto confirm = ConfirmRegistration(node_, K().userID, K().nonceSig, AuthOf(c.authenticated, c.sender));
    ASSERT_FALSE(confirm);
    EXPECT_EQ(confirm.error().Text(), "Failed to authenticate id: " + c.sender);
  }
  EXPECT_EQ(registry_->CountUsers(), 1);
  EXPECT_FALSE(Stored(UserOf(K().userID))->IsRegistered);
}

TEST_P(RegistrationTest, ClientKeyMustBeEndorsedUnlessSkipReg) {
  const std::string refused = "verification of public key signature from registration failed: ";
  struct Case {
    const char* name;
    bool skipReg;
    bool permissioningKey;
    std::string pem;
    Bytes endorsement;
    std::string want;  // empty: accepted
  };
  // A valid signature over the right text but made by the client's key, so the signer is the only
  // thing wrong with it.
  const Bytes otherSigner = SignSHA256(K().clientKey, Span(K().clientPem));
  const Case cases[] = {
      {"endorsed", false, true, K().clientPem, K().endorsement, ""},
      // The endorsement covers the text as sent, not the key it parses to.
      {"text with a final line break", false, true, K().clientPem + "\n", K().endorsement,
       refused + "rsa: verification error"},
      {"no endorsement", false, true, K().clientPem, {}, refused + "rsa: verification error"},
      {"endorsed by another key", false, true, K().clientPem, otherSigner, refused + "rsa: verification error"},
      {"no permissioning key configured", false, false, K().clientPem, K().endorsement,
       refused + "no permissioning public key is configured"},
      {"not a key: the endorsement is checked first", false, true, "not a key", K().endorsement,
       refused + "rsa: verification error"},
      {"skipReg without endorsement", true, true, K().clientPem, {}, ""},
      {"skipReg without permissioning key", true, false, K().clientPem, otherSigner, ""},
      {"skipReg with a final line break", true, true, K().clientPem + "\n", {}, ""},
      {"skipReg, not a key", true, true, "not a key", {},
       "Unable to decode client RSA Pub Key: No RSA PUBLIC KEY block in PEM file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an accepted pass stored. Otherwise the zero count expected after a refusal would
    // fail, and the lookup after an acceptance could find an older user.
    registry_->DeleteUser(UserOf(K().userID));
    node_.SkipReg = c.skipReg;
    // A default-constructed key is how the settings express that no permissioning key is
    // configured.
    node_.PermissioningKey = c.permissioningKey ? K().permPub : rsa::PublicKey();
    auto r = KnownRequest();
    r.set_clientrsapubkey(c.pem);
    r.mutable_clientsignedbyserver()->set_signature(Str(c.endorsement));
    auto reply = Request(r, FromGateway());
    if (c.want.empty()) {
      ASSERT_TRUE(reply) << reply.error().Text();
      // The lookup uses the script's identifier in the accepted cases, including the one whose
      // text has an extra line break, so the identifier follows from the parsed key and the salt,
      // not from the text as sent.
      auto u = Stored(UserOf(K().userID));
      ASSERT_NE(u, nullptr);
      EXPECT_FALSE(u->IsRegistered);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().Text(), c.want);
      EXPECT_EQ(registry_->CountUsers(), 0);
    }
  }
}

TEST_P(RegistrationTest, RequestSignatureMustCoverTheDHValue) {
  Bytes flipped = K().Y;
  flipped.back() ^= 1;
  // Padding keeps the number and changes the bytes, as 05 and 00 05 are both five. The request
  // still sends Y unpadded, and the signature must cover the bytes as sent.
  Bytes padded = K().Y;
  padded.insert(padded.begin(), 0);
  const struct {
    const char* name;
    Bytes sig;
  } cases[] = {
      {"over other bytes", SignSHA256(K().clientKey, flipped)},
      {"over a padded form", SignSHA256(K().clientKey, padded)},
      {"by the permissioning key", SignSHA256(K().permKey, K().Y)},
      {"of Y's bytes taken as the digest", [] {
         csprng::SystemRNG rng;
         // rsa::Sign takes a digest, and 32 bytes is the length of a SHA-256 one, so these bytes
         // are signed without being hashed. The handler hashes Y first and gets a different
         // digest.
         return *rsa::Sign(rng, K().clientKey, rsa::Hash::SHA256,
                           std::span<const std::uint8_t>(K().Y).first(32));
       }()},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = KnownRequest();
    r.mutable_requestsignature()->set_signature(Str(c.sig));
    auto reply = Request(r, FromGateway());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text(), "Client signature on DH key could not be verified: rsa: verification error");
  }
  EXPECT_EQ(registry_->CountUsers(), 0);
}

TEST_P(RegistrationTest, DHValueOutsideTheGroupIsRefused) {
  const Bytes p = Group().GetPBytes();
  auto plus = [&](int d) {
    large::Int v = Group().GetP();
    // Gives p + d as big-endian bytes; plus(-1) is p - 1, the largest value accepted below.
    v.Add(v, large::Int::NewInt(d));
    return v.Bytes();
  };
  Bytes pSub1 = plus(-1);
  Bytes zeroThenPSub1 = pSub1;
  zeroThenPSub1.insert(zeroThenPSub1.begin(), 0);
  // The value is 1 but takes one byte more than p. Leading zeros are allowed only up to the width
  // of p: 00 01 passes, while the same number in 257 bytes is refused for a 256-byte prime.
  Bytes longOne(p.size() + 1, 0);
  longOne.back() = 1;
  const struct {
    const char* name;
    Bytes value;
    bool accepted;
  } cases[] = {
      {"empty", {}, false},
      {"00", {0}, false},
      // Passes the plain byte test; making it an element would stop the node.
      {"00 00", {0, 0}, false},
      {"zero at full width", Bytes(p.size(), 0), false},
      {"p", p, false},
      {"p + 1", plus(1), false},
      {"a byte longer than p", longOne, false},
      {"p - 1 after a zero byte", zeroThenPSub1, false},
      {"1", {1}, true},
      {"00 01", {0, 1}, true},
      {"p - 1", pSub1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->DeleteUser(UserOf(K().userID));
    auto r = KnownRequest();
    r.set_clientdhpubkey(Str(c.value));
    // Signs each value afresh, since the script's signature covers only its own Y. Without this
    // the signature check would refuse the request with another text.
    r.mutable_requestsignature()->set_signature(Str(SignSHA256(K().clientKey, c.value)));
    auto reply = Request(r, FromGateway());
    if (c.accepted) {
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(registry_->CountUsers(), 1);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().Text(), "Client DH public key is not in the cMix group");
      EXPECT_EQ(registry_->CountUsers(), 0);
    }
  }
}

TEST_P(RegistrationTest, NoCmixGroupIsAnError) {
  // The request itself stays acceptable, so the missing group is the only cause. The answer must
  // be an error and nothing may be stored.
  node_.CmixGroup.reset();
  auto reply = Request(KnownRequest(), FromGateway());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "cMix group is not available");
  EXPECT_EQ(registry_->CountUsers(), 0);
}

TEST_P(RegistrationTest, EmptySaltIsRefused) {
  auto r = KnownRequest();
  // The key is still present; one empty field of the two named in the text is enough for this
  // refusal.
  r.clear_salt();
  auto reply = Request(r, FromGateway());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "PubKey and/or Salt are empty");
  EXPECT_EQ(registry_->CountUsers(), 0);
}

TEST_P(RegistrationTest, NodeAndClientShareTheBaseKey) {
  // Register runs the whole exchange through the two callbacks, so the client and the handlers
  // each work out the base key and only public values pass between them.
  auto base = Stranger().Register(Group(), Permissioning(), NonceCall(), ConfirmCall());
  ASSERT_TRUE(base) << base.error().Text();
  auto u = Stored(Stranger().ID());
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->IsRegistered);
  // Compares the key the node stored with the one the client derived; Cmp gives 0 for equal
  // elements.
  EXPECT_EQ(u->BaseKey.Cmp(*base), 0);
  EXPECT_EQ(u->RsaPublicKey.GetN().Cmp(Stranger().Key().GetPublic().GetN()), 0);
  EXPECT_EQ(registry_->CountUsers(), 1);
}

TEST_P(RegistrationTest, RepeatedRequestRestartsTheRegistration) {
  const client::Client& c = Stranger();
  // The pending request is kept so that exactly the same bytes can be sent again below, rather
  // than a new draw of Y.
  auto first = c.NewNonceRequest(Group(), Permissioning());
  ASSERT_TRUE(first);
  auto reply1 = Request(first->Request, FromGateway());
  ASSERT_TRUE(reply1);
  auto stored1 = Stored(c.ID());
  ASSERT_NE(stored1, nullptr);
  auto conf = c.NewConfirmation(reply1->Nonce);
  ASSERT_TRUE(conf);
  ASSERT_TRUE(Confirm(*conf, FromGateway()));
  ASSERT_TRUE(Stored(c.ID())->IsRegistered);

  // The same request again (same key, salt, Y): same user, new nonce, new
  // node value, new base key, and unregistered until confirmed again.
  auto reply2 = Request(first->Request, FromGateway());
  ASSERT_TRUE(reply2);
  auto stored2 = Stored(c.ID());
  ASSERT_NE(stored2, nullptr);
  EXPECT_NE(reply1->Nonce, reply2->Nonce);
  EXPECT_NE(reply1->DHPubKey, reply2->DHPubKey);
  // Key, salt and Y are unchanged, so the new base key comes from the node drawing a new private
  // value, which also shows in its new public value.
  EXPECT_NE(stored1->BaseKey.Cmp(stored2->BaseKey), 0);
  EXPECT_EQ(Bytes(stored2->Nonce.Value.begin(), stored2->Nonce.Value.end()), reply2->Nonce);
  EXPECT_FALSE(stored2->IsRegistered);
  EXPECT_EQ(registry_->CountUsers(), 1);
  // The first nonce no longer confirms.
  auto stale = Confirm(*conf, FromGateway());
  // The old confirmation signs the first nonce while the registry now holds the second. The clock
  // has not moved, so the refusal is for the signature and not for expiry.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "Unable to confirm registration, signature invalid");
}

TEST_P(RegistrationTest, NonceExpiresAfterItsTimeToLive) {
  const struct {
    std::chrono::seconds after;
    bool expired;
  } cases[] = {{0s, false}, {179s, false}, {180s, true}, {181s, true}, {3600s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    // The previous pass moved the clock, so it is set afresh before the nonce is issued. The new
    // request also makes the user unregistered again, which the refused passes rely on.
    now_ = std::chrono::system_clock::now();
    auto pending = Stranger().NewNonceRequest(Group(), Permissioning());
    ASSERT_TRUE(pending);
    auto reply = Request(pending->Request, FromGateway());
    ASSERT_TRUE(reply);
    now_ += c.after;
    auto conf = Stranger().NewConfirmation(reply->Nonce);
    ASSERT_TRUE(conf);
    auto done = Confirm(*conf, FromGateway());
    if (c.expired) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Text(), "Unable to confirm registration, Nonce is expired");
      EXPECT_FALSE(Stored(Stranger().ID())->IsRegistered);
    } else {
      ASSERT_TRUE(done) << done.error().Text();
      // A successful confirmation carries no bytes; success shows in the result and in the stored
      // flag.
      EXPECT_TRUE(done->empty());
      EXPECT_TRUE(Stored(Stranger().ID())->IsRegistered);
    }
  }
}

TEST_P(RegistrationTest, ConfirmationMustSignTheNonce) {
  const id::User uid = UserOf(K().userID);
  Bytes other = K().nonce;
  other[0] ^= 1;
  const struct {
    const char* name;
    Bytes sig;
  } cases[] = {
      {"over other bytes", SignSHA256(K().clientKey, other)},
      {"by another key", SignSHA256(Stranger().Key(), K().nonce)},
      {"of the nonce taken as the digest", [] {
         csprng::SystemRNG rng;
         // The nonce is 32 bytes, the length of a SHA-256 digest, so it can be signed without
         // hashing. The handler verifies against the hash of the nonce and refuses this signature.
         return *rsa::Sign(rng, K().clientKey, rsa::Hash::SHA256, K().nonce);
       }()},
      {"the request signature", K().requestSig},
      {"empty", {}},
  };
  // Stored once for all passes: a refused confirmation must leave the user unregistered, so each
  // pass starts from the same state.
  StoreKnownUser(uid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = ConfirmRegistration(node_, K().userID, c.sig, FromGateway());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), "Unable to confirm registration, signature invalid");
    EXPECT_FALSE(Stored(uid)->IsRegistered);
  }
}

TEST_P(RegistrationTest, IdentifierOfAnotherLengthLooksUpTheZeroUser) {
  // One byte short, one byte long, empty, and the known identifier without its last byte, which
  // must not match the known user by prefix.
  const Bytes lengths[] = {Bytes(31, 0xab), Bytes(33, 0xab), Bytes(), Bytes(K().userID.begin(), K().userID.end() - 1)};
  StoreKnownUser(UserOf(K().userID));
  for (const Bytes& userID : lengths) {
    SCOPED_TRACE(userID.size());
    auto done = ConfirmRegistration(node_, userID, K().nonceSig, FromGateway());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Text().starts_with("Unable to confirm registration, could not find a user: "))
        << done.error().Text();
    // The registry's own error is kept as the cause, so a caller can tell an unknown user from
    // another lookup failure without reading the text.
    ASSERT_NE(done.error().Cause(), nullptr);
    EXPECT_TRUE(globals::IsUserNotFound(*done.error().Cause()));
  }
  EXPECT_FALSE(Stored(UserOf(K().userID))->IsRegistered);

  // In the first loop the zero user did not exist and the lookup failed. Now it holds the script's
  // key and nonce, so the same calls reach it and confirm it.
  StoreKnownUser(id::ZeroUser);
  for (const Bytes& userID : lengths) {
    SCOPED_TRACE(userID.size());
    registry_->UpsertUser([&] {
      std::shared_ptr<globals::User> u = Stored(id::ZeroUser);
      // Clears the flag set by the previous pass, so that each length has to set it again.
      u->IsRegistered = false;
      return u;
    }());
    ASSERT_TRUE(ConfirmRegistration(node_, userID, K().nonceSig, FromGateway()));
    EXPECT_TRUE(Stored(id::ZeroUser)->IsRegistered);
  }
  EXPECT_FALSE(Stored(UserOf(K().userID))->IsRegistered);
}

TEST_P(RegistrationTest, StoredUserWithoutKeyIsAnError) {
  const id::User uid = UserOf(K().userID);
  StoreKnownUser(uid, /*withKey=*/false);
  auto done = ConfirmRegistration(node_, K().userID, K().nonceSig, FromGateway());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "Unable to confirm registration, user has no RSA public key");
  EXPECT_FALSE(Stored(uid)->IsRegistered);
  // db_ is set only for the Postgres backend; the map stores no key bytes that could be spoiled.
  if (db_) {
    // A stored key that no longer parses reads back as no key.
    StoreKnownUser(uid);
    // The user was just stored again with a good key, so this update alone makes the key
    // unreadable. It has no WHERE clause, and the table holds only this one user.
    db_->Exec("UPDATE users SET rsa_public_key = 'not a key'::bytea");
    done = ConfirmRegistration(node_, K().userID, K().nonceSig, FromGateway());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), "Unable to confirm registration, user has no RSA public key");
    EXPECT_FALSE(Stored(uid)->IsRegistered);
  }
}

TEST_P(RegistrationTest, UserWithoutNonceCannotConfirm) {
  // The nonce stays as NewUser leaves it. A nonce that was never issued is reported with the
  // expiry text, not with one of its own.
  std::shared_ptr<globals::User> u = registry_->NewUser(Group());
  u->ID = UserOf(K().userID);
  u->RsaPublicKey = K().clientKey.GetPublic();
  registry_->UpsertUser(u);
  auto done = ConfirmRegistration(node_, K().userID, SignSHA256(K().clientKey, Bytes(32, 0)), FromGateway());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "Unable to confirm registration, Nonce is expired");
}

// The node's side against the script's request, and the stand-in's against
// the script's forms: the same identifier, values and base key on both.
TEST_P(RegistrationTest, KnownAnswers) {
  // Fixes the node's private value, so its public value and the base key can be compared with the
  // script's. The nonce is compared only with what was stored, as the script does not determine
  // it.
  node_.CmixGroup = GroupDrawingFrom(K().xStream);
  auto reply = Request(KnownRequest(), FromGateway());
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(Hex(reply->DHPubKey), Hex(K().gx));
  EXPECT_EQ(reply->Nonce.size(), 32u);
  auto u = Stored(UserOf(K().userID));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(Hex(u->ID.Bytes()), Hex(K().userID));
  EXPECT_EQ(Hex(u->BaseKey.Bytes()), Hex(K().baseKey));
  EXPECT_EQ(Bytes(u->Nonce.Value.begin(), u->Nonce.Value.end()), reply->Nonce);
  // No case in this fixture sets NonceTTL, so this pins the default lifetime of 180 seconds.
  EXPECT_EQ(u->Nonce.ExpiryTime - u->Nonce.GenTime, 180s);
  EXPECT_FALSE(u->IsRegistered);

  // The script's signature over its nonce confirms a user holding it.
  StoreKnownUser(UserOf(K().userID));
  ASSERT_TRUE(ConfirmRegistration(node_, K().userID, K().nonceSig, FromGateway()));
  EXPECT_TRUE(Stored(UserOf(K().userID))->IsRegistered);

  // The stand-in with the script's key and salt, drawing y from the
  // script's stream.
  auto c = client::Client::FromKey(K().clientKey, K().salt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PublicKeyPem(), K().clientPem);
  EXPECT_EQ(Hex(c->ID().Bytes()), Hex(K().userID));
  auto pending = c->NewNonceRequest(GroupDrawingFrom(K().yStream), Permissioning());
  ASSERT_TRUE(pending);
  const mixmessages::NonceRequest& r = pending->Request;
  EXPECT_EQ(Hex(Span(r.clientdhpubkey())), Hex(K().Y));
  EXPECT_EQ(r.clientrsapubkey(), K().clientPem);
  EXPECT_EQ(Hex(Span(r.salt())), Hex(K().salt));
  const rsa::PublicKey clientPub = K().clientKey.GetPublic();
  EXPECT_TRUE(rsa::Verify(clientPub, rsa::Hash::SHA256, K().yDigest, Span(r.requestsignature().signature())));
  EXPECT_TRUE(rsa::Verify(K().permPub, rsa::Hash::SHA256, K().pemDigest, Span(r.clientsignedbyserver().signature())));
  mixmessages::Nonce nodeReply;
  nodeReply.set_nonce(Str(K().nonce));
  nodeReply.set_dhpubkey(Str(K().gx));
  // The plain group serves here: the client's private value was drawn when the request was made,
  // and deriving the key needs the pending request and the node's answer.
  auto base = c->DeriveBaseKey(Group(), *pending, nodeReply);
  ASSERT_TRUE(base) << base.error().Text();
  EXPECT_EQ(Hex(base->Bytes()), Hex(K().baseKey));
  auto conf = c->NewConfirmation(K().nonce);
  ASSERT_TRUE(conf);
  EXPECT_EQ(Hex(Span(conf->userid())), Hex(K().userID));
  EXPECT_TRUE(rsa::Verify(clientPub, rsa::Hash::SHA256, K().nonceDigest, Span(conf->noncesignedbyclient().signature())));
}

TEST(RegistrationTiming, ShortTimeToLiveOnTheMap) {
  globals::UserMap registry;
  RegistrationSettings node;
  node.CmixGroup = Group();
  node.Registry = &registry;
  // Lets the request through without an endorsement; the signer below returns empty bytes and the
  // handler is given an empty span.
  node.SkipReg = true;
  node.GatewayIdText = kNode.NewGateway().String();
  node.NonceTTL = 1;
  auto now = std::chrono::system_clock::now();
  node.Clock = [&] { return now; };
  const connect::Auth gw = AuthOf(true, node.GatewayIdText);
  // NonceTTL is in seconds while these steps are in milliseconds, so a lifetime of 1 must still
  // accept at 999 and refuse at 1000.
  for (auto [after, expired] : {std::pair{0ms, false}, {999ms, false}, {1000ms, true}, {2000ms, true}}) {
    SCOPED_TRACE(after.count());
    auto pending = Stranger().NewNonceRequest(Group(), [](std::string_view) { return Result<Bytes>(Bytes{}); });
    ASSERT_TRUE(pending);
    const auto& r = pending->Request;
    auto reply = RequestNonce(node, Span(r.salt()), r.clientrsapubkey(), Span(r.clientdhpubkey()), {},
                              Span(r.requestsignature().signature()), gw);
    ASSERT_TRUE(reply) << reply.error().Text();
    // The clock runs on across passes, to 0, 999, 1999 and 3999 milliseconds after the start. Each
    // pass issues its nonce at the current reading, so only its own step counts towards expiry.
    now += after;
    auto conf = Stranger().NewConfirmation(reply->Nonce);
    auto done = ConfirmRegistration(node, Span(conf->userid()), Span(conf->noncesignedbyclient().signature()), gw);
    EXPECT_EQ(done.has_value(), !expired) << (done ? "" : done.error().Text());
  }
}

TEST(ClientStandIn, RefusesABadNodeAnswer) {
  auto pending = Stranger().NewNonceRequest(Group(), Permissioning());
  ASSERT_TRUE(pending);
  const struct {
    const char* name;
    Bytes value;
    std::string error;
  } cases[] = {
      {"zero", {0, 0}, ""},
      {"p", Group().GetPBytes(), ""},
      {"an error answer", {2}, "Failed to authenticate id: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mixmessages::Nonce reply;
    reply.set_nonce(Str(K().nonce));
    reply.set_dhpubkey(Str(c.value));
    // The third case carries 2, a value inside the group, so only the error text can make the
    // client refuse that answer.
    reply.set_error(c.error);
    EXPECT_FALSE(Stranger().DeriveBaseKey(Group(), *pending, reply));
  }
  // A failed call fails the registration without a confirmation.
  int confirms = 0;
  auto base = Stranger().Register(
      Group(), Permissioning(), [](const mixmessages::NonceRequest&) -> Result<mixmessages::Nonce> {
        return Fail("unreachable");
      },
      [&](const mixmessages::RequestRegistrationConfirmation&) -> Result<mixmessages::RegistrationConfirmation> {
        // Counts calls and answers with success, so a wrongly sent confirmation would show in the
        // count instead of being hidden by a second failure.
        ++confirms;
        return mixmessages::RegistrationConfirmation{};
      });
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().Text(), "Unable to request a nonce: unreachable");
  EXPECT_EQ(confirms, 0);
}

TEST(ClientStandIn, PermissioningSignerSignsThePemText) {
  csprng::SystemRNG rng;
  // Checks both routes to an endorsement, the direct function and the signer that Register takes,
  // against the script's digest of the same PEM text.
  auto sig = client::SignClientKey(K().permKey, K().clientPem, rng);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(rsa::Verify(K().permPub, rsa::Hash::SHA256, K().pemDigest, *sig));
  auto viaSigner = Permissioning()(K().clientPem);
  ASSERT_TRUE(viaSigner);
  EXPECT_TRUE(rsa::Verify(K().permPub, rsa::Hash::SHA256, K().pemDigest, *viaSigner));
  EXPECT_NE(*sig, *viaSigner);  // PSS draws a fresh salt each time
}

}  // namespace
}  // namespace corvane::io
