/*
 * Checks the record kept for a peer and the helpers around it, without opening a connection.
 * NewHost turns a certificate into TLS credentials and a public key or reports an error, and
 * Manager stores hosts by ID, where a later one replaces an earlier one. The two tokens on a host
 * are set, masked in printed text, compared and cleared. The dial limits and the checked circuit
 * constructor are tested as plain functions from input to result.
 */
#include "comms/connect/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comms/connect/circuit.h"
#include "comms/connect/manager.h"
#include "testing/certs.h"

namespace corvane::connect {
namespace {

// The identity is made on first use and shared by later tests.
const testing::TestIdentity& rsaIdentity() {
  static const auto id = testing::MakeTestIdentity("peer.corvane.test");
  return id;
}

TEST(NewHost, CredentialsAndKeyFromTheCertificate) {
  static const auto ec = testing::MakeTestECIdentity("ec.corvane.test");
  struct Case {
    const char* name;
    std::string cert;
    std::string wantError;  // empty: success
    bool tls = false;
  };
  // wantError is matched as a prefix. The EC certificate is a valid certificate and fails one step
  // later than the garbage does, when an RSA key is taken from it.
  const std::vector<Case> cases = {
      {"no certificate: plaintext", "", "", false},
      {"RSA certificate", rsaIdentity().CertPem, "", true},
      {"garbage", "not a certificate", "Error forming transportCredentials: decoding PEM Failed"},
      {"key instead of certificate", rsaIdentity().KeyPem, "Error forming transportCredentials: "},
      {"EC certificate", ec.CertPem, "Error extracting PublicKey: certificate public key is not an RSA key"},
  };
  for (const auto& c : cases) {
    auto h = NewHost("peer", "127.0.0.1:1", c.cert, false, true);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().Text().substr(0, c.wantError.size()), c.wantError) << c.name << ": " << h.error().Text();
      continue;
    }
    ASSERT_TRUE(h) << c.name << ": " << h.error().Text();
    EXPECT_EQ((*h)->GetCredentials().has_value(), c.tls) << c.name;
    EXPECT_EQ(!(*h)->GetPubKey().Empty(), c.tls) << c.name;
    if (c.tls) {
      EXPECT_EQ((*h)->GetCredentials()->ServerNameOverride, "peer.corvane.test");
    }
    EXPECT_FALSE((*h)->Connected()) << c.name;
  }
}

TEST(NewHost, Retries) {
  EXPECT_EQ((*NewHost("p", "a:1", "", false, true))->MaxRetries(), 100);
  // Unlimited attempts are expressed as the largest 32-bit int, 2147483647, and not by a separate
  // flag value.
  EXPECT_EQ((*NewHost("p", "a:1", "", true, true))->MaxRetries(), 2147483647);
}

TEST(Host, StringMasksTokensAndCopesWithShortCertificates) {
  for (const std::string& cert : {std::string(), rsaIdentity().CertPem}) {
    auto h = *NewHost("peer", "127.0.0.1:1", cert, false, true);
    h->SetTransmissionToken("TRANSMISSION-SECRET");
    h->SetReceptionToken("RECEPTION-SECRET");
    auto s = h->String();
    // Both tokens contain the word SECRET, so one search shows that neither is printed.
    EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
    EXPECT_NE(s.find("Transmission Token: [hidden]"), std::string::npos) << s;
    EXPECT_NE(s.find("ConnState: IDLE"), std::string::npos) << s;
    EXPECT_EQ(s.back(), '\n');
    if (!cert.empty()) {
      // The PEM header line has 27 characters and a newline, so position 28 is the start of the
      // Base64 data and the text shows its first 20 characters.
      EXPECT_NE(s.find("Certificate: " + cert.substr(28, 20) + "..."), std::string::npos) << s;
    } else {
      EXPECT_NE(s.find("TLS ServerName: <nil>"), std::string::npos) << s;
    }
  }
}

TEST(Tokens, ConstantTimeEquality) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Two empty tokens count as unequal, so a host without a token cannot be matched by a request
  // without one. The 32 zero bytes show that the comparison goes by length and does not stop at a
  // NUL.
  const std::vector<Case> cases = {
      {"", "", false}, {"x", "", false}, {"", "x", false}, {"abc", "abc", true},
      {"abc", "abd", false}, {"abc", "abcd", false}, {std::string(32, '\0'), std::string(32, '\0'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(TokensEqual(c.a, c.b), c.equal) << c.a << "/" << c.b;
  EXPECT_EQ(MaskToken(""), "[]");
  EXPECT_EQ(MaskToken("secret"), "[hidden]");
}

TEST(Dial, AttemptLimits) {
  // The limit starts at 2 units, grows by 2 every 16 attempts and stops at 15: attempt 96 gives 2
  // + 2 * 6 = 14, and attempt 112 would give 16 but is cut to 15.
  const std::vector<std::pair<int, int>> cases = {{0, 2}, {15, 2}, {16, 4}, {31, 4}, {32, 6},
                                                  {95, 12}, {96, 14}, {111, 14}, {112, 15}, {100000, 15}};
  for (auto [attempt, units] : cases) EXPECT_EQ(DialAttemptUnits(attempt), units) << attempt;
  int total = 0;
  for (int i = 0; i < 100; ++i) total += DialAttemptUnits(i);
  // Attempts 0 to 95 add 16 * (2 + 4 + 6 + 8 + 10 + 12) = 672, and attempts 96 to 99 add 4 * 14 =
  // 56.
  EXPECT_EQ(total, 728);
}

TEST(Manager, AddReplacesAndFailuresStoreNothing) {
  Manager m;
  auto first = m.AddHost("peer", "127.0.0.1:1", "", false, true);
  ASSERT_TRUE(first);
  auto second = m.AddHost("peer", "127.0.0.1:2", "", false, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(m.GetHost("peer"), *second);
  EXPECT_EQ(m.GetHost("peer")->GetAddress(), "127.0.0.1:2");
  EXPECT_FALSE(m.AddHost("bad", "127.0.0.1:3", "garbage", false, true));
  EXPECT_EQ(m.GetHost("bad"), nullptr);

  (*second)->SetTransmissionToken("t");
  (*second)->SetReceptionToken("r");
  // Clears the tokens in both directions but keeps the hosts, so a later send can find the peer
  // and authenticate again.
  m.DisconnectAll();
  EXPECT_EQ((*second)->GetTransmissionToken(), "");
  EXPECT_EQ((*second)->GetReceptionToken(), "");
  EXPECT_NE(m.GetHost("peer"), nullptr);
  EXPECT_NE(m.String().find("[peer]: ID: peer\t"), std::string::npos);
}

TEST(Host, DropTransmissionTokenKeepsANewerOne) {
  auto h = *NewHost("peer", "127.0.0.1:1", "", false, true);
  h->SetTransmissionToken("old");
  // The token is dropped only if it equals the one passed in, so a late refusal of an old token
  // cannot wipe out a newer one.
  h->DropTransmissionToken("other");
  EXPECT_EQ(h->GetTransmissionToken(), "old");
  h->DropTransmissionToken("old");
  EXPECT_EQ(h->GetTransmissionToken(), "");
}

TEST(NewCircuitChecked, RefusesBadTopologies) {
  // Both texts are 44 Base64 characters for 32 bytes. They differ in the first byte, which "AQ"
  // sets to 1.
  const std::string a = std::string(43, 'A') + "=";
  const std::string b = "AQ" + std::string(41, 'A') + "=";
  struct Case {
    const char* name;
    std::vector<std::string> topology;
    std::string want;  // error text prefix; empty: success
  };
  const std::vector<Case> cases = {
      {"empty", {}, "Cannot build a Circuit of len 0"},
      {"not Base64", {a, "%%%"}, "Invalid node ID 1 in topology: Failed to decode id: "},
      {"repeated", {a, b, a}, "NodeIDs must be unique for the circuit.Circuit, " + a + " passed multiple times"},
      {"two nodes", {a, b}, ""},
  };
  for (const auto& c : cases) {
    // Returns an error for input that makes NewCircuit stop the process, which suits a topology
    // given as text. The position in the Base64 error counts from 0, so the second entry is
    // reported as 1.
    auto r = NewCircuitChecked(c.topology);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ((*r)->Len(), 2);
      EXPECT_EQ((*r)->GetNodeAtIndex(1).String(), b);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace corvane::connect
