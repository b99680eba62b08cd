// The network instance: documents and round updates are stored only when
// the "Permissioning" host's key verifies them (signed outside the library
// in vectors.py, and by a test signer), groups are set once, update
// identifiers are stored once, and hosts are added, never replaced.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/tls/identity.h"

#include "comms/connect/comms.h"
#include "comms/mixmessages/signable.h"
#include "comms/mixmessages/text.h"
#include "comms/network/instance.h"
#include "crypto/csprng/csprng.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/signature/signature.h"
#include "testing/certs.h"
#include "testing/grpc_tsan.h"
#include "testing/vectors.h"

namespace corvane::network {
namespace {

using testing::Unhex;
using testing::Vectors;

// Decodes one hexadecimal field of the vector file into raw bytes. Building the string from an
// iterator pair keeps embedded zero bytes, which nonces and signatures may contain.
std::string Text(const std::string& hex) {
  auto b = Unhex(hex);
  return {b.begin(), b.end()};
}

// Reads a file named relative to the source tree, whatever the working directory. A file that
// cannot be opened gives an empty string and no error, so a wrong path shows up later, for example
// as a permissioning host without a key.
std::string ReadFile(const std::string& rel) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + rel);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A lone "-" stands for an empty list, so an empty column stays visible in the vector file. A
// trailing separator adds no element: "a:b:" gives two parts, while "a::b" gives three with an
// empty middle one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s == "-") return out;
  std::stringstream in(s);
  for (std::string x; std::getline(in, x, sep);) out.push_back(x);
  return out;
}

// The permissioning server's identity, made once.
const ::corvane::testing::TestIdentity& Perm() {
  // A function-local static is initialised once even when threads race to it. Every caller must
  // see the same identity, because Document embeds its certificate while Key loads the private key
  // that belongs to it.
  static const auto id = ::corvane::testing::MakeTestIdentity("permissioning.corvane.test");
  return id;
}
// Plays two parts: its certificate is the one Document gives to nodes and gateways, and its key is
// the wrong signer in the refusal cases.
const ::corvane::testing::TestIdentity& Other() {
  static const auto id = ::corvane::testing::MakeTestIdentity("other.corvane.test");
  return id;
}

// The load result is dereferenced unchecked, so the identity must hold a private key that parses.
rsa::PrivateKey Key(const ::corvane::testing::TestIdentity& who) { return *rsa::LoadPrivateKeyFromPem(who.KeyPem); }

// Group numbers are hexadecimal text: "17" is the prime 23 and "5" the generator. Tests that read
// the group back expect 23, not 17.
ndf::Group SmallGroup() { return {"17", "", "5"}; }

// Builds a definition with as many gateways as nodes, paired by position. The default groups
// differ from each other, prime 23 for cmix and 29 ("1D") for end-to-end, so a mix-up of the two
// would be noticed.
ndf::NetworkDefinition Document(int nodes, ndf::Group cmix = SmallGroup(), ndf::Group e2e = {"1D", "", "2"}) {
  ndf::NetworkDefinition d;
  // The time is fixed rather than taken from the clock, so equal arguments give equal documents.
  d.Timestamp = ndf::TimeFromSys(std::chrono::system_clock::time_point(std::chrono::seconds(1577934245)));
  // Both lists are optional members and must be engaged before anything is pushed through them.
  // With zero nodes they are present but empty.
  d.Gateways.emplace();
  d.Nodes.emplace();
  for (int i = 0; i < nodes; ++i) {
    // Node 0 gets 32 bytes of value 1, node 1 gets 32 bytes of value 2, and so on. Node 0 is
    // therefore the node that SignedRound puts in its topology.
    std::vector<std::uint8_t> idBytes(32, static_cast<std::uint8_t>(i + 1));
    d.Nodes->push_back({idBytes, "127.0.0.1:" + std::to_string(11000 + i), Other().CertPem});
    d.Gateways->push_back({"127.0.0.1:" + std::to_string(12000 + i), Other().CertPem});
  }
  d.Registration = {"127.0.0.1:10999", Perm().CertPem};
  d.CMIX = std::move(cmix);
  d.E2E = std::move(e2e);
  return d;
}

// Marshals and signs a document the way the permissioning server would. The text and nonce are set
// before Sign runs, because a change made to the signed content afterwards invalidates the
// signature. Passing a key other than the permissioning one yields a well-formed message that must
// be refused.
mixmessages::NDF SignedNdf(const ndf::NetworkDefinition& d, const rsa::PrivateKey& key) {
  mixmessages::NDF m;
  m.set_ndf(*d.Marshal());
  m.mutable_signature()->set_nonce("nonce");
  auto rng = csprng::NewSystemRNG();
  EXPECT_TRUE(signature::Sign(mixmessages::Signable(m), key, *rng).has_value());
  return m;
}

// Every field is filled in before signing, so a test that wants a different round must sign a new
// one instead of editing the result.
mixmessages::RoundInfo SignedRound(std::uint64_t id, std::uint64_t updateID, const rsa::PrivateKey& key) {
  mixmessages::RoundInfo r;
  r.set_id(id);
  r.set_updateid(updateID);
  r.set_state(1);
  r.add_topology(id::NewNodeFromBytes(std::vector<std::uint8_t>(32, 1)).String());
  auto rng = csprng::NewSystemRNG();
  EXPECT_TRUE(signature::Sign(mixmessages::Signable(r), key, *rng).has_value());
  return r;
}

// An empty certPem still adds the host, but without a public key to verify with. That differs from
// having no host at all, and the tests cover both.
std::shared_ptr<connect::ProtoComms> CommsWithPermissioning(const std::string& certPem) {
  auto comms = std::make_shared<connect::ProtoComms>();
  EXPECT_TRUE(comms->AddHost(kPermissioningId, "127.0.0.1:10999", certPem, true, false).has_value());
  return comms;
}

// Both documents come from one definition, so their groups agree. They are locals that end with
// this function, so the returned instance can only work if it keeps its own copies and not the
// pointers passed here.
std::unique_ptr<Instance> MakeInstance(std::shared_ptr<connect::ProtoComms> comms, int nodes = 3) {
  const auto full = Document(nodes);
  const auto partial = full.StripNdf();
  auto inst = NewInstance(std::move(comms), &partial, &full);
  // ASSERT cannot be used in a function that returns a value, hence EXPECT. The streamed text is
  // evaluated only when the check fails, so error() is not called on a success.
  EXPECT_TRUE(inst.has_value()) << inst.error().Text();
  return std::move(*inst);
}

// Success becomes the empty string, so a status can be compared with expected text directly. A
// prefix check against an empty expectation matches anything, so success needs its own check.
std::string ErrText(const Status& st) { return st ? "" : st.error().Text(); }

// Each case hands over either document or a null pointer. The accepted cases show that one
// document is enough and that a cmix group missing from the full document is taken from the
// partial one.
TEST(NewInstance, RefusesWhatGivesNoGroup) {
  const auto good = Document(1);
  auto noCmix = good;
  noCmix.CMIX = {};
  auto badCmix = good;
  badCmix.CMIX = {"xyz", "", "5"};
  // The cmix group stays valid here, so the refusal can only come from the end-to-end generator,
  // "g" not being a hexadecimal digit.
  auto badE2E = good;
  badE2E.E2E = {"17", "", "g"};
  struct Case {
    const char* name;
    const ndf::NetworkDefinition* partial;
    const ndf::NetworkDefinition* full;
    std::string want;  // prefix of the error; empty: success
  };
  const Case cases[] = {
      {"neither", nullptr, nullptr, "Cannot create a network instance without an NDF"},
      {"no cmix in either", &noCmix, &noCmix, "No cmix group was found in either NDF"},
      {"cmix not hexadecimal", nullptr, &badCmix, "Unable to set cmix group: "},
      {"e2e not hexadecimal", &badE2E, nullptr, "Unable to set e2e group: "},
      {"full without cmix, partial with", &good, &noCmix, ""},
      {"partial only", &good, nullptr, ""},
      {"full only", nullptr, &good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = NewInstance(std::make_shared<connect::ProtoComms>(), c.partial, c.full);
    if (c.want.empty()) {
      ASSERT_TRUE(inst.has_value()) << inst.error().Text();
      ASSERT_TRUE((*inst)->GetCmixGroup().has_value());
      // Hexadecimal 17 is 1 * 16 + 7 = 23.
      EXPECT_EQ((*inst)->GetCmixGroup()->GetP().Int64(), 23);
      EXPECT_EQ((*inst)->GetFullNdf() != nullptr, c.full != nullptr);
      EXPECT_EQ((*inst)->GetPartialNdf() != nullptr, c.partial != nullptr);
    } else {
      ASSERT_FALSE(inst.has_value());
      // rfind with position 0 looks only at the start of the text, so a result of 0 means "starts
      // with". Only the prefix is compared because the rest carries detail from lower layers.
      EXPECT_EQ(inst.error().Text().rfind(c.want, 0), 0u) << inst.error().Text();
    }
  }
}

TEST(NewInstance, GroupTextsWithPrefixAndLineBreaksGiveTheGroup) {
  // Once the prefix and the line break are dropped, "0x1\n7" reads as 17, which is 23, and "0x05"
  // as 5.
  auto d = Document(1, {"0x1\n7", "", "0x05"});
  auto inst = NewInstance(std::make_shared<connect::ProtoComms>(), nullptr, &d);
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  ASSERT_TRUE((*inst)->GetCmixGroup().has_value());
  EXPECT_EQ((*inst)->GetCmixGroup()->GetP().Int64(), 23);
  EXPECT_EQ((*inst)->GetCmixGroup()->GetG().Int64(), 5);
  // No end-to-end prime in either document: that group stays unset.
  d.E2E = {};
  // A missing end-to-end group does not stop construction, unlike a missing cmix group, so callers
  // must check GetE2EGroup before using it.
  inst = NewInstance(std::make_shared<connect::ProtoComms>(), nullptr, &d);
  ASSERT_TRUE(inst.has_value());
  EXPECT_FALSE((*inst)->GetE2EGroup().has_value());
  EXPECT_EQ((*inst)->GetPermissioningAddress(), "127.0.0.1:10999");
  EXPECT_EQ((*inst)->GetPermissioningCert(), Perm().CertPem);
}

// Each case starts from a fresh instance holding three nodes and offers a message that, apart from
// the malformed one, describes four. The node count afterwards tells which document is held.
TEST(Instance, DocumentUpdatesAreVerifiedAndNothingIsStoredOnRefusal) {
  const rsa::PrivateKey perm = Key(Perm());
  const rsa::PrivateKey other = Key(Other());
  auto tampered = SignedNdf(Document(4), perm);
  // The extra space leaves the described network as it was, so only the signature check can object
  // to it.
  tampered.set_ndf(tampered.ndf() + " ");
  auto unsignedNdf = SignedNdf(Document(4), perm);
  // Only the signature bytes are cleared; the nonce and the document text stay as signed.
  unsignedNdf.mutable_signature()->clear_signature();
  struct Case {
    const char* name;
    std::string permCert;  // the "Permissioning" host's certificate; "none": no host
    mixmessages::NDF message;
    std::string want;  // prefix of the error of either update; empty: success
  };
  // The group cases carry valid signatures, so they get past verification and fail only because
  // the instance already holds other groups. Groups are compared by value, not by text: "0x17"
  // with "05" equals "17" with "5", and "1d" equals "1D".
  const Case cases[] = {
      {"no permissioning host", "none", SignedNdf(Document(4), perm),
       "Could not get permissioning Public Keyfor "},
      {"permissioning host without key", "", SignedNdf(Document(4), perm),
       "Could not get permissioning Public Keyfor "},
      {"another key", Perm().CertPem, SignedNdf(Document(4), other), "Could not validate NDF: "},
      {"changed after signing", Perm().CertPem, tampered, "Could not validate NDF: "},
      {"no signature", Perm().CertPem, unsignedNdf, "Could not validate NDF: "},
      {"another cmix group", Perm().CertPem, SignedNdf(Document(4, {"1D", "", "5"}), perm),
       "Unable to update cmix group: Attempt to modify an already initialized group"},
      {"another e2e group", Perm().CertPem, SignedNdf(Document(4, SmallGroup(), {"1D", "", "3"}), perm),
       "Unable to update e2e group: Attempt to modify an already initialized group"},
      {"not a document", Perm().CertPem, [&] {
         mixmessages::NDF m;
         // The text is signed with the right key, but its Nodes value is a number and not a list,
         // so the refusal has to come from decoding.
         m.set_ndf("{\"Nodes\":1}");
         auto rng = csprng::NewSystemRNG();
         (void)signature::Sign(mixmessages::Signable(m), perm, *rng);
         return m;
       }(),
       "Could not decode the NDF: "},
      {"same groups written otherwise", Perm().CertPem,
       SignedNdf(Document(4, {"0x17", "", "05"}, {"1d", "", "0x2"}), perm), ""},
      {"good", Perm().CertPem, SignedNdf(Document(4), perm), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "none" leaves the comms without any permissioning host, while an empty certificate gives a
    // host that has no key. Both must end in the same error.
    std::shared_ptr<connect::ProtoComms> comms =
        c.permCert == "none" ? std::make_shared<connect::ProtoComms>() : CommsWithPermissioning(c.permCert);
    auto inst = MakeInstance(comms);
    // Taken before the updates, so a refused message can be shown to have left both documents and
    // the group text untouched.
    const auto fullHash = inst->GetFullNdf()->GetHash();
    const auto partialHash = inst->GetPartialNdf()->GetHash();
    const auto cmixText = inst->GetCmixGroupString();
    // The same message goes to both updates. They are independent, so a refusal by one must not
    // hide the result of the other.
    Status full = inst->UpdateFullNdf(c.message);
    Status partial = inst->UpdatePartialNdf(c.message);
    if (c.want.empty()) {
      ASSERT_TRUE(full.has_value()) << full.error().Text();
      ASSERT_TRUE(partial.has_value()) << partial.error().Text();
      EXPECT_EQ(inst->GetFullNdf()->Get()->Nodes->size(), 4u);
      // The signed message is kept beside the decoded document. It is null until an update
      // succeeds, because the instance was built from plain definitions, and a refusal must leave
      // it null.
      ASSERT_NE(inst->GetFullNdf()->GetPb(), nullptr);
      EXPECT_EQ(inst->GetFullNdf()->GetPb()->ndf(), c.message.ndf());
      EXPECT_EQ(inst->GetPartialNdf()->Get()->Nodes->size(), 4u);
      EXPECT_EQ(inst->GetCmixGroupString(), cmixText);  // the first text stays
    } else {
      EXPECT_EQ(ErrText(full).rfind(c.want, 0), 0u) << ErrText(full);
      EXPECT_EQ(ErrText(partial).rfind(c.want, 0), 0u) << ErrText(partial);
      EXPECT_EQ(inst->GetFullNdf()->GetHash(), fullHash);
      EXPECT_EQ(inst->GetPartialNdf()->GetHash(), partialHash);
      EXPECT_EQ(inst->GetFullNdf()->GetPb(), nullptr);
      EXPECT_EQ(inst->GetPartialNdf()->GetPb(), nullptr);
      EXPECT_EQ(inst->GetFullNdf()->Get()->Nodes->size(), 3u);
      EXPECT_EQ(inst->GetCmixGroupString(), cmixText);
    }
  }
}

// The messages are correctly signed and the permissioning host is known, so the missing document
// is the only reason left for refusal. An update replaces a held document and never creates one.
TEST(Instance, UpdatingADocumentTheInstanceDoesNotHoldFails) {
  const auto d = Document(1);
  auto inst = NewInstance(CommsWithPermissioning(Perm().CertPem), &d, nullptr);
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(ErrText((*inst)->UpdateFullNdf(SignedNdf(d, Key(Perm())))), "Cannot update the full ndf when it is nil");
  inst = NewInstance(CommsWithPermissioning(Perm().CertPem), nullptr, &d);
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(ErrText((*inst)->UpdatePartialNdf(SignedNdf(d, Key(Perm())))),
            "Cannot update the partial ndf when it is nil");
}

TEST(Instance, SignedRoundUpdatesFromOutsideTheLibraryVerify) {
  // Columns: 0 case name, 1 round id, 2 update id, 3 state, 4 batch size, 5 topology, 6
  // timestamps, 7 errors as error:nonce:signature, 8 nonce, 9 expected compact text, 10 signature.
  // Numbers are decimal; the topology, the error parts and columns 8 to 10 are hexadecimal.
  for (const auto& row : Vectors("tests/comms/network/vectors.txt", "round")) {
    SCOPED_TRACE(row[0]);
    // These signatures were made with another key than Perm()'s, so the permissioning host must
    // carry the matching certificate.
    auto inst = MakeInstance(CommsWithPermissioning(ReadFile("tests/crypto/signature/testdata/rsa_cert.pem")));
    mixmessages::RoundInfo r;
    r.set_id(std::stoull(row[1]));
    r.set_updateid(std::stoull(row[2]));
    r.set_state(static_cast<std::uint32_t>(std::stoul(row[3])));
    r.set_batchsize(static_cast<std::uint32_t>(std::stoul(row[4])));
    for (const auto& t : Split(row[5], ',')) r.add_topology(Text(t));
    for (const auto& t : Split(row[6], ',')) r.add_timestamps(std::stoull(t));
    for (const auto& e : Split(row[7], ',')) {
      auto parts = Split(e, ':');
      ASSERT_EQ(parts.size(), 3u);
      auto* err = r.add_errors();
      err->set_error(Text(parts[0]));
      err->mutable_signature()->set_nonce(Text(parts[1]));
      err->mutable_signature()->set_signature(Text(parts[2]));
    }
    r.mutable_signature()->set_nonce(Text(row[8]));
    // Compared while the outer signature is still unset, so the expected text holds the nonce but
    // no signature. Checking the text first separates a formatting difference from a failure to
    // verify.
    EXPECT_EQ(mixmessages::CompactTextString(r), Text(row[9]));
    r.mutable_signature()->set_signature(Text(row[10]));

    // Any change to the signed fields is refused, and nothing is stored.
    for (int change = 0; change < 3; ++change) {
      // Each pass changes a fresh copy in one way: the state, the nonce, or the topology. The
      // original r stays valid for the accepted update below.
      mixmessages::RoundInfo bad = r;
      if (change == 0) bad.set_state(bad.state() + 1);
      if (change == 1) bad.mutable_signature()->set_nonce(bad.signature().nonce() + "x");
      if (change == 2) bad.add_topology("AAAA");
      const auto lastUpdate = inst->GetLastUpdateID();
      Status st = inst->RoundUpdate(bad);
      EXPECT_EQ(ErrText(st).rfind("Could not validate the roundInfo signature: {", 0), 0u) << ErrText(st);
      EXPECT_EQ(inst->GetLastUpdateID(), lastUpdate);
      // Update identifiers are unsigned in the message but signed in the lookup, hence the cast.
      EXPECT_FALSE(inst->GetRoundUpdate(static_cast<std::int64_t>(r.updateid())).has_value());
    }
    // The streamed call runs only if the check fails, and then it is a second attempt that
    // supplies the error text. On success the update is sent once, which matters because a
    // repeated identifier is refused.
    ASSERT_TRUE(inst->RoundUpdate(r).has_value()) << ErrText(inst->RoundUpdate(r));
    auto stored = inst->GetRoundUpdate(static_cast<std::int64_t>(r.updateid()));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)->SerializeAsString(), r.SerializeAsString());
    // The same update is reachable by round id as well as by update id.
    auto round = inst->GetRound(r.id());
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ((*round)->updateid(), r.updateid());
  }
}

// Every update here is properly signed, so the refusals come from the identifiers alone. Each case
// runs its steps in order on one instance and then checks both last identifiers.
TEST(Instance, RoundUpdatesAreStoredOnceAndInRange) {
  const rsa::PrivateKey perm = Key(Perm());
  // 2^40 is a huge jump from update 1 and must still be accepted, as must the identifier right
  // after it.
  const std::uint64_t kFar = std::uint64_t{1} << 40;
  // 2^63 is one more than the largest signed 64-bit value, 9223372036854775807, so it cannot be
  // tracked as a signed identifier.
  const std::uint64_t kBeyond = std::uint64_t{1} << 63;
  struct Step {
    std::uint64_t id, updateID;
    std::string want;  // substring of the error; empty: success
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t lastUpdate, lastRound;
  };
  // A refusal leaves both counters alone: when the round id is out of range, the last update stays
  // 1 even though update id 2 was valid. In the final case update 9 was never used, yet it is
  // refused because round 5 already holds update 10.
  const Case cases[] = {
      {"in order", {{1, 1, ""}, {1, 2, ""}, {2, 3, ""}}, 3, 2},
      {"repeated update id", {{1, 1, ""}, {2, 1, "comp function returned false"}}, 1, 1},
      {"update id of 2^40", {{1, 1, ""}, {2, kFar, ""}, {3, kFar + 1, ""}}, static_cast<std::int64_t>(kFar + 1), 3},
      {"update id beyond the signed range", {{1, 1, ""}, {2, kBeyond, "beyond the largest tracked id"}}, 1, 1},
      {"round id beyond the signed range", {{1, 1, ""}, {kBeyond, 2, "beyond the largest tracked id"}}, 1, 1},
      {"update older than the round holds", {{5, 10, ""}, {5, 9, "comp function returned false"}}, 10, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = MakeInstance(CommsWithPermissioning(Perm().CertPem));
    // -1 means that nothing has been stored yet.
    EXPECT_EQ(inst->GetLastUpdateID(), -1);
    for (const Step& s : c.steps) {
      Status st = inst->RoundUpdate(SignedRound(s.id, s.updateID, perm));
      if (s.want.empty()) {
        EXPECT_TRUE(st.has_value()) << ErrText(st);
      } else {
        EXPECT_NE(ErrText(st).find(s.want), std::string::npos) << ErrText(st);
      }
    }
    EXPECT_EQ(inst->GetLastUpdateID(), c.lastUpdate);
    EXPECT_EQ(inst->GetLastRoundID(), c.lastRound);
  }
}

// The argument is exclusive: after 2 gives 3, 5, 6, and after 3 gives 5, 6. Values below the first
// update return everything, and values at or past the last one return an empty list.
TEST(Instance, UpdatesAfterTheLastOneAreReadBackOldestFirst) {
  const rsa::PrivateKey perm = Key(Perm());
  auto inst = MakeInstance(CommsWithPermissioning(Perm().CertPem));
  // Update 4 is never announced: its slot stays empty and is left out.
  for (std::uint64_t u : {1, 2, 3, 5, 6}) ASSERT_TRUE(inst->RoundUpdate(SignedRound(u, u, perm)).has_value());
  struct Case {
    std::int64_t after;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {{0, {1, 2, 3, 5, 6}}, {-1, {1, 2, 3, 5, 6}}, {2, {3, 5, 6}}, {3, {5, 6}}, {6, {}}, {7, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    std::vector<std::uint64_t> got;
    for (const auto& r : inst->GetRoundUpdates(c.after)) got.push_back(r->updateid());
    EXPECT_EQ(got, c.want);
  }
}

// The document's registration entry does carry the right certificate, but the key is taken from
// the permissioning host in the comms. Without that host, or without a key on it, even a correctly
// signed update is refused.
TEST(Instance, NoPermissioningKeyRefusesRoundUpdates) {
  const auto update = SignedRound(1, 1, Key(Perm()));
  for (const std::string& cert : {std::string("none"), std::string()}) {
    auto comms = cert == "none" ? std::make_shared<connect::ProtoComms>() : CommsWithPermissioning(cert);
    auto inst = MakeInstance(comms);
    EXPECT_EQ(ErrText(inst->RoundUpdate(update)), "Could not get permissioning Public Keyfor round info verification");
    EXPECT_EQ(inst->GetLastUpdateID(), -1);
    EXPECT_EQ(inst->GetLastRoundID(), -1);
  }
}

// A node whose certificate in the document is out of its validity or
// names no DNS host is refused by name; the others get their hosts, and
// the refused one is tried again with the next walk.
TEST(Instance, NodesWithUnusableCertificatesAreRefused) {
  // The first certificate was valid from two hours ago until one hour ago. The second is valid
  // now, so the lack of a DNS name is the only thing wrong with it.
  auto expired = tls::NewSelfSignedWith("old.corvane.test", 2048, {std::chrono::seconds(-7200), std::chrono::seconds(-3600), true});
  auto nameless = tls::NewSelfSignedWith("x.corvane.test", 2048, {std::chrono::seconds(-60), std::chrono::seconds(3600), false});
  ASSERT_TRUE(expired && nameless);
  auto full = Document(3);
  (*full.Nodes)[1].TlsCertificate = expired->CertPem;
  (*full.Nodes)[2].TlsCertificate = nameless->CertPem;
  const auto partial = full.StripNdf();
  auto comms = CommsWithPermissioning(Perm().CertPem);
  auto inst = NewInstance(comms, &partial, &full);
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  // The walk reports success although two nodes are refused. A certificate that does not parse is
  // different: it makes the walk return an error.
  ASSERT_TRUE((*inst)->UpdateNodeConnections().has_value());
  auto host = [&](int i) { return comms->GetHost(id::NewNodeFromBytes(*(*full.Nodes)[i].ID).String()); };
  EXPECT_NE(host(0), nullptr);
  EXPECT_EQ(host(1), nullptr);
  EXPECT_EQ(host(2), nullptr);
}

TEST(Instance, HostsAreAddedForEveryNodeAndGatewayAndNeverReplaced) {
  auto comms = CommsWithPermissioning(Perm().CertPem);
  auto inst = MakeInstance(comms, 3);
  const auto doc = inst->GetFullNdf()->Get();
  // A host already known under node 1's identifier stays as it is.
  const std::string node1 = id::NewNodeFromBytes(*(*doc->Nodes)[1].ID).String();
  // Added before the first walk, with another address and no certificate, so that a replacement
  // would be visible.
  auto known = comms->AddHost(node1, "127.0.0.1:1", "", false, false);
  ASSERT_TRUE(known.has_value());

  ASSERT_TRUE(inst->UpdateNodeConnections().has_value());
  ASSERT_TRUE(inst->UpdateGatewayConnections().has_value());
  // Filled as node 0, gateway 0, node 1, gateway 1 and so on. Node i is at 2 * i and its gateway
  // at 2 * i + 1, so node 2 is at 4 and gateway 2 at 5.
  std::vector<std::shared_ptr<connect::Host>> first;
  for (std::size_t i = 0; i < 3; ++i) {
    const id::Node node = id::NewNodeFromBytes(*(*doc->Nodes)[i].ID);
    auto n = comms->GetHost(node.String());
    auto g = comms->GetHost(node.NewGateway().String());
    ASSERT_NE(n, nullptr);
    ASSERT_NE(g, nullptr);
    // A gateway has no identifier of its own in the document; its host name is derived from the
    // node at the same position.
    EXPECT_EQ(g->GetId(), node.String() + "-Gateway");
    EXPECT_EQ(g->GetAddress(), (*doc->Gateways)[i].Address);
    EXPECT_TRUE(g->EnableAuth());
    if (i == 1) {
      // Compares pointers, so an equal host created anew would fail too.
      EXPECT_EQ(n, *known);
    } else {
      EXPECT_EQ(n->GetAddress(), (*doc->Nodes)[i].Address);
      EXPECT_TRUE(n->EnableAuth());
      EXPECT_EQ(n->MaxRetries(), connect::kDefaultRetries);
    }
    first.push_back(n);
    first.push_back(g);
  }
  // A second walk adds nothing and replaces nothing.
  ASSERT_TRUE(inst->UpdateNodeConnections().has_value());
  ASSERT_TRUE(inst->UpdateGatewayConnections().has_value());
  for (std::size_t i = 0; i < 3; ++i) {
    const id::Node node = id::NewNodeFromBytes(*(*doc->Nodes)[i].ID);
    EXPECT_EQ(comms->GetHost(node.String()), first[2 * i]);
    EXPECT_EQ(comms->GetHost(node.NewGateway().String()), first[2 * i + 1]);
  }
}

TEST(Instance, DocumentsThatCannotNameHostsAreErrors) {
  auto moreGateways = Document(2);
  // Three gateways face two nodes, so the gateway at position 2 has no node to take its name from.
  // The nodes themselves are fine and their walk succeeds.
  moreGateways.Gateways->push_back({"127.0.0.1:1", ""});
  auto shortId = Document(2);
  (*shortId.Nodes)[1].ID = std::vector<std::uint8_t>(5, 1);
  auto badCert = Document(2);
  (*badCert.Nodes)[0].TlsCertificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  (*badCert.Gateways)[0].TlsCertificate = (*badCert.Nodes)[0].TlsCertificate;
  struct Case {
    const char* name;
    ndf::NetworkDefinition doc;
    std::string nodes, gateways;  // error prefixes; empty: success
  };
  const Case cases[] = {
      {"more gateways than nodes", moreGateways, "", "Could not add gateway host at position 2: "},
      {"identifier of 5 bytes", shortId, "Could not add node host at position 1: ",
       "Could not add gateway host at position 1: "},
      {"certificate that does not parse", badCert, "Could not add node host ", "Could not add gateway host "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = NewInstance(std::make_shared<connect::ProtoComms>(), nullptr, &c.doc);
    ASSERT_TRUE(inst.has_value());
    // Both walks run in each case, whatever the first returns, because they can differ in outcome.
    Status n = (*inst)->UpdateNodeConnections();
    Status g = (*inst)->UpdateGatewayConnections();
    EXPECT_EQ(ErrText(n).rfind(c.nodes, 0), 0u) << ErrText(n);
    EXPECT_EQ(ErrText(g).rfind(c.gateways, 0), 0u) << ErrText(g);
    // With an empty prefix the comparison above holds for any text, so success has to be checked
    // on its own.
    if (c.nodes.empty()) {
      EXPECT_TRUE(n.has_value());
    }
  }
}

// After a swap the walk must add hosts to the new comms only, and verification must find the
// permissioning key there.
TEST(Instance, SwappedCommsReceiveTheHostsAndKeepTheirKey) {
  auto first = CommsWithPermissioning(Perm().CertPem);
  auto inst = MakeInstance(first, 2);
  auto second = CommsWithPermissioning(Perm().CertPem);
  inst->SetProtoComms(second);
  inst->SetProtoComms(nullptr);  // ignored
  EXPECT_EQ(inst->GetProtoComms(), second);
  ASSERT_TRUE(inst->UpdateNodeConnections().has_value());
  const std::string node0 = id::NewNodeFromBytes(*(*inst->GetFullNdf()->Get()->Nodes)[0].ID).String();
  EXPECT_NE(second->GetHost(node0), nullptr);
  EXPECT_EQ(first->GetHost(node0), nullptr);
  EXPECT_TRUE(inst->RoundUpdate(SignedRound(1, 1, Key(Perm()))).has_value());
}

// One thread uses the instance while another keeps exchanging its comms. The test is mainly of use
// under a thread sanitizer, since a data race need not make any expectation fail.
TEST(Instance, CommsCanBeSwappedWhileOthersReadThem) {
  auto inst = MakeInstance(CommsWithPermissioning(Perm().CertPem), 2);
  const auto update = SignedRound(1, 1, Key(Perm()));
  // Each spare has a permissioning host with the key, so the round update verifies whichever comms
  // is current at that moment.
  std::vector<std::shared_ptr<connect::ProtoComms>> spares;
  for (int i = 0; i < 4; ++i) spares.push_back(CommsWithPermissioning(Perm().CertPem));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int updates = 0;
    for (int i = 0; i < 300; ++i) {
      EXPECT_NE(inst->GetProtoComms(), nullptr);
      // Only the first pass sends the update, because identifier 1 would be refused the second
      // time.
      if (updates++ == 0) {
        EXPECT_TRUE(inst->RoundUpdate(update).has_value());
      }
      EXPECT_TRUE(inst->UpdateNodeConnections().has_value());
    }
  });
  std::thread writer([&] {
    // The count bounds the loop even if the flag were never set; normally the writer stops once
    // the reader has finished.
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      inst->SetProtoComms(spares[static_cast<std::size_t>(i) % spares.size()]);
    }
  });
  // The reader is joined before the flag is set, so swapping can go on while it works. Both
  // threads capture locals by reference and must be joined before the test returns.
  reader.join();
  done = true;
  writer.join();
  EXPECT_EQ(inst->GetLastUpdateID(), 1);
}

}  // namespace
}  // namespace corvane::network
