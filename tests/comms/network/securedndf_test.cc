// The signature-checked holder: NDF messages signed outside the library
// (tests/primitives/ndf/vectors.py, the key of
// tests/crypto/signature/testdata) are taken; any change to the signed
// bytes, another key, a missing key or signature leaves everything as it
// was.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "comms/network/securedndf.h"
#include "crypto/signature/rsa/rsa.h"
#include "testing/vectors.h"

namespace corvane::network {
namespace {

using testing::Hex;
using testing::Unhex;
using testing::Vectors;

// Checks a SecuredNdf holder against signed messages read from a vector file. Text decodes the
// hexadecimal fields, SignedMessages builds the protobuf messages, Key loads the public keys, and
// Local makes the holder under test. One test feeds in valid documents and compares the held
// document, message and hash with each. The other puts the holder in a known state and shows that
// failed updates, whether at verification or at decoding, leave all of it in place.
std::string Text(const std::string& hex) {
  auto b = Unhex(hex);
  return {b.begin(), b.end()};
}

rsa::PublicKey Key(const char* file) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/crypto/signature/testdata/" + file);
  std::stringstream s;
  s << in.rdbuf();
  auto key = rsa::LoadPublicKeyFromPem(s.str());
  EXPECT_TRUE(key.has_value()) << file;
  return *key;
}

// One row of the vector file. The signature is meant to verify even where json is empty; such a
// row fails only later, at decoding.
struct Signed {
  std::string name;
  mixmessages::NDF message;
  std::string json;  // the document's JSON form; empty when it is none
};

std::vector<Signed> SignedMessages() {
  std::vector<Signed> out;
  for (const auto& row : Vectors("tests/primitives/ndf/vectors.txt", "signed")) {
    Signed s;
    s.name = row[0];
    s.message.set_ndf(Text(row[1]));
    s.message.mutable_signature()->set_nonce(Text(row[2]));
    s.message.mutable_signature()->set_signature(Text(row[3]));
    // "-" marks a signed text that is not a document, and is turned into the empty string that the
    // tests look for.
    s.json = row[4] == "-" ? "" : Text(row[4]);
    out.push_back(std::move(s));
  }
  return out;
}

// Starts with an empty document that was never signed, which is why GetPb is null until the first
// accepted update.
std::unique_ptr<SecuredNdf> Local() {
  auto s = NewSecuredNdf(ndf::NetworkDefinition{});
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(SecuredNdf, TakesSignedDocuments) {
  const rsa::PublicKey key = Key("rsa_public.pem");
  auto s = Local();
  EXPECT_EQ(s->GetPb(), nullptr);
  for (const Signed& m : SignedMessages()) {
    // These verify but do not decode, so they belong to the refusal test.
    if (m.json.empty()) continue;
    SCOPED_TRACE(m.name);
    ASSERT_TRUE(s->Update(m.message, &key).has_value());
    EXPECT_EQ(s->Get()->Marshal().value(), m.json);
    ASSERT_NE(s->GetPb(), nullptr);
    EXPECT_EQ(s->GetPb()->SerializeAsString(), m.message.SerializeAsString());
    // The hash is computed afresh from the held document, which shows that the stored hash moved
    // along with it.
    auto hash = dataStructures::GenerateNDFHash(*s->Get());
    EXPECT_TRUE(s->CompareHash(*hash));
  }
}

TEST(SecuredNdf, RefusesWhatDoesNotVerify) {
  const rsa::PublicKey key = Key("rsa_public.pem");
  const rsa::PublicKey other = Key("other_public.pem");
  const rsa::PublicKey empty;
  const auto messages = SignedMessages();
  const Signed& good = messages.front();
  auto s = Local();
  // The holder needs a stored message first; otherwise "nothing changed" would only compare null
  // with null.
  ASSERT_TRUE(s->Update(good.message, &key).has_value());
  const auto doc = s->Get();
  const auto pb = s->GetPb();
  const auto hash = s->GetHash();

  struct Case {
    const char* why;
    mixmessages::NDF message;
    const rsa::PublicKey* key;
  };
  // Works on a copy of the last message, whose text does not decode even when untouched. Getting
  // the validation error for it therefore shows that the signature is checked before the text is
  // parsed.
  auto changed = [&](auto f) {
    mixmessages::NDF m = messages.back().message;  // a different document, validly signed
    f(m);
    return m;
  };
  // Flipping the lowest bit of one byte alters the content but not the length. The last three
  // cases use an unaltered message, so there the key alone is at fault.
  const Case cases[] = {
      {"a changed document byte", changed([](auto& m) { (*m.mutable_ndf())[2] ^= 1; }), &key},
      {"a changed nonce", changed([](auto& m) { (*m.mutable_signature()->mutable_nonce())[0] ^= 1; }), &key},
      {"no nonce", changed([](auto& m) { m.mutable_signature()->clear_nonce(); }), &key},
      {"a changed signature", changed([](auto& m) { (*m.mutable_signature()->mutable_signature())[7] ^= 1; }), &key},
      {"no signature", changed([](auto& m) { m.mutable_signature()->clear_signature(); }), &key},
      {"no signature slot", changed([](auto& m) { m.clear_signature(); }), &key},
      {"another key", messages[1].message, &other},
      {"no key", messages[1].message, nullptr},
      {"an empty key", messages[1].message, &empty},
  };
  for (const Case& c : cases) {
    auto st = s->Update(c.message, c.key);
    ASSERT_FALSE(st.has_value()) << c.why;
    EXPECT_TRUE(st.error().Text().starts_with("Could not validate NDF: ")) << c.why << ": " << st.error().Text();
    // Compares pointers: a refusal must keep the very same objects, not equal copies.
    EXPECT_EQ(s->Get(), doc) << c.why;
    EXPECT_EQ(s->GetPb(), pb) << c.why;
    EXPECT_EQ(s->GetHash(), hash) << c.why;
  }

  // A validly signed text that is not a document is refused after the
  // signature check, again leaving everything as it was.
  auto st = s->Update(messages.back().message, &key);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("Could not decode the NDF: ")) << st.error().Text();
  EXPECT_EQ(s->Get(), doc);
  EXPECT_EQ(s->GetPb(), pb);
}

}  // namespace
}  // namespace corvane::network
