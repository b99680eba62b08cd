/*
 * Checks signing and verification of protobuf messages wrapped in a Signable. Messages signed
 * elsewhere must verify, altered ones must fail, and freshly signed ones must verify with the
 * matching key. Two builders fill an NDF and a RoundInfo from hex fields of the shared vector
 * data, and the tests pass these to Verify or Sign. Verification works on the text with the
 * signature bytes cleared, so several tests serialize the message before and after the call to
 * show that it comes back unchanged.
 */
#include "crypto/signature/signature.h"

#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "comms/mixmessages/signable.h"
#include "crypto/csprng/csprng.h"
#include "crypto/signature/fixtures.h"
#include "testing/vectors.h"

namespace corvane::signature {
namespace {

using mixmessages::NDF;
using mixmessages::RoundInfo;
using mixmessages::Signable;
using testfixtures::ReadTestdata;
using testfixtures::Unhex;
using testfixtures::Vectors;

rsa::PublicKey serverKey() { return *rsa::LoadPublicKeyFromPem(ReadTestdata("rsa_public.pem")); }
rsa::PublicKey otherKey() { return *rsa::LoadPublicKeyFromPem(ReadTestdata("other_public.pem")); }

// Protobuf keeps bytes fields in std::string. The iterator pair carries the length, so zero bytes
// inside a nonce or signature are kept.
std::string str(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The signed messages of the fixture, built field by field as the fixture's
// comments describe them.
NDF signedNdf() {
  const auto& v = Vectors()["signed"][0];
  NDF m;
  m.set_ndf(str(Unhex(v["ndf"])));
  m.mutable_signature()->set_nonce(str(Unhex(v["nonce"])));
  m.mutable_signature()->set_signature(str(Unhex(v["signature"])));
  return m;
}

// The values set here are covered by the stored signature, so changing one of them makes the
// fixture fail to verify.
RoundInfo signedRoundInfo() {
  const auto& v = Vectors()["signed"][1];
  RoundInfo m;
  m.set_id(7);
  m.set_updateid(9);
  m.set_state(1);
  m.set_batchsize(4);
  m.add_topology("n1");
  m.add_topology("n2");
  // A zero in a repeated field is still an element, so the signed list has three timestamps.
  for (std::uint64_t t : {1, 0, 3}) m.add_timestamps(t);
  m.mutable_signature()->set_nonce(str(Unhex(v["nonce"])));
  m.mutable_signature()->set_signature(str(Unhex(v["signature"])));
  return m;
}

TEST(Verify, SignaturesOfTheIndependentSigner) {
  NDF ndf = signedNdf();
  std::string before = ndf.SerializeAsString();
  auto st = Verify(Signable(ndf), serverKey());
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ndf.SerializeAsString(), before);

  RoundInfo ri = signedRoundInfo();
  // The text the signer hashed, with the signature bytes cleared.
  RoundInfo cleared = ri;
  // Only the signature bytes go; the slot and its nonce stay, so the nonce is part of the text
  // that is hashed.
  cleared.mutable_signature()->clear_signature();
  EXPECT_EQ(Signable(cleared).String(), Vectors()["signed"][1]["text"].get<std::string>());
  before = ri.SerializeAsString();
  st = Verify(Signable(ri), serverKey());
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ri.SerializeAsString(), before);
}

TEST(Verify, AnyChangeFailsAndTheSlotIsRestored) {
  // The change is applied to a freshly built message, while otherKey swaps the verifying key and
  // leaves the message as signed. The name is used in failure output.
  struct Case {
    const char* name;
    std::function<void(NDF&)> change;
    bool otherKey = false;
  };
  const std::vector<Case> cases = {
      {"another key", [](NDF&) {}, true},
      {"changed ndf byte", [](NDF& m) { (*m.mutable_ndf())[2] ^= 1; }},
      {"ndf byte appended", [](NDF& m) { m.mutable_ndf()->push_back(' '); }},
      {"changed nonce", [](NDF& m) { (*m.mutable_signature()->mutable_nonce())[0] ^= 1; }},
      {"nonce removed", [](NDF& m) { m.mutable_signature()->clear_nonce(); }},
      {"changed signature", [](NDF& m) { (*m.mutable_signature()->mutable_signature())[9] ^= 1; }},
  };
  for (const auto& c : cases) {
    NDF m = signedNdf();
    c.change(m);
    // Taken after the change, so the later comparison shows that the altered signature bytes are
    // put back on the failure path too.
    std::string before = m.SerializeAsString();
    auto st = Verify(Signable(m), c.otherKey ? otherKey() : serverKey());
    ASSERT_FALSE(st) << c.name;
    // The text is the same in every row, so a caller can't tell from it whether key, content,
    // nonce or signature was wrong.
    EXPECT_EQ(st.error().Text(), "rsa: verification error") << c.name;
    EXPECT_EQ(m.SerializeAsString(), before) << c.name;
  }
}

TEST(Verify, EmptySignatureSlot) {
  // No slot at all, and a slot holding only a nonce.
  NDF none;
  none.set_ndf("{}");
  NDF nonceOnly = none;
  nonceOnly.mutable_signature()->set_nonce("n");
  RoundInfo ri;
  ri.set_id(1);
  // A Signable works on the message it was given, as Sign shows by writing its result there, so
  // the messages are declared first and outlive the wrappers.
  Signable a(none), b(nonceOnly);
  Signable c(ri);
  // The loop sees just the common base pointer, so each row carries a lambda that serializes its
  // own concrete message. The expected texts differ between the types: RoundInfo ends in "nil
  // value", NDF in "nil".
  for (auto [g, want, bytes] : std::vector<std::tuple<GenericSignable*, std::string, std::function<std::string()>>>{
           {&a, "Unable to reset signature: Cannot set signature to nil", [&] { return none.SerializeAsString(); }},
           {&b, "Unable to reset signature: Cannot set signature to nil",
            [&] { return nonceOnly.SerializeAsString(); }},
           {&c, "Unable to reset signature: Cannot set signature to nil value",
            [&] { return ri.SerializeAsString(); }},
       }) {
    std::string before = bytes();
    auto st = Verify(*g, serverKey());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), want);
    ASSERT_NE(st.error().Cause(), nullptr);
    // The cause carries the text without the outer prefix, for example "Cannot set signature to
    // nil" for the first row.
    EXPECT_EQ(st.error().Cause()->Text(), want.substr(std::string("Unable to reset signature: ").size()));
    EXPECT_EQ(bytes(), before);
  }
}

TEST(Sign, SignThenVerify) {
  auto key = rsa::LoadPrivateKeyFromPem(ReadTestdata("rsa_pkcs8.pem"));
  ASSERT_TRUE(key);
  csprng::SystemRNG rng;
  RoundInfo ri = signedRoundInfo();
  ri.mutable_signature()->clear_signature();
  // The state moves from 1 to 2, so the signature from the fixture would not cover this message.
  ri.set_state(2);
  ASSERT_TRUE(Sign(Signable(ri), *key, rng));
  // An RSA signature is as long as the modulus: 256 bytes are 2048 bits.
  EXPECT_EQ(ri.signature().signature().size(), 256u);
  // Sign keeps a nonce that is already present; this one came with the fixture.
  EXPECT_EQ(ri.signature().nonce(), "nonce\t");
  EXPECT_TRUE(Verify(Signable(ri), key->GetPublic()));
  EXPECT_FALSE(Verify(Signable(ri), otherKey()));
  // Re-signing replaces the old signature rather than covering it.
  ASSERT_TRUE(Sign(Signable(ri), *key, rng));
  // The public key from the separate PEM file accepts it as well, so both files hold halves of one
  // key pair.
  EXPECT_TRUE(Verify(Signable(ri), serverKey()));
}

// A message that has no signature slot yet: the signer must hash the text a
// verifier computes (slot present, signature bytes empty), pinned by an
// independent signer with the same salt.
TEST(Sign, WithoutNonceSignsTheVerifiersText) {
  auto key = rsa::LoadPrivateKeyFromPem(ReadTestdata("rsa_pkcs1.pem"));
  ASSERT_TRUE(key);
  // The columns are read as the hashed text, the salt and the expected signature, all in hex.
  for (const auto& row : corvane::testing::Vectors("tests/crypto/signature/sign_vectors.txt", "nononce")) {
    RoundInfo ri;
    ri.set_id(7);
    ri.set_batchsize(4);
    ri.add_topology("n1");
    ASSERT_FALSE(ri.has_signature());
    // With a fixed source in place of the system generator the signature is reproducible and can
    // be compared byte for byte.
    testfixtures::FixedSource salt(Unhex(row[1]));
    ASSERT_TRUE(Sign(Signable(ri), *key, salt));
    EXPECT_EQ(corvane::testing::Hex(testfixtures::Bytes(ri.signature().signature())), row[2]);
    EXPECT_TRUE(ri.signature().nonce().empty());
    RoundInfo cleared = ri;
    cleared.mutable_signature()->clear_signature();
    // Clearing the bytes leaves the slot that Sign created, which is the form a verifier hashes.
    EXPECT_EQ(corvane::testing::Hex(testfixtures::Bytes(Signable(cleared).String())), row[0]);
    auto st = Verify(Signable(ri), serverKey());
    EXPECT_TRUE(st) << st.error().Text();
  }
}

}  // namespace
}  // namespace corvane::signature
