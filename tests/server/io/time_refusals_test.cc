// Every refusal for a time names both times: the one refused (an expiry, a
// start of validity) and the node's clock, how far apart they are, and the
// window the node accepts. One table over the token check of the comms,
// the registration nonce (whose answer text is fixed, the times go to a
// WARN line) and the certificate check the node runs on its own and its
// peers' certificates. The clocks are fixed, so every text is written out.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "comms/connect/comms.h"
#include "comms/mixmessages/mixmessages.h"
#include "crypto/cyclic/modp.h"
#include "crypto/tls/tls.h"
#include "primitives/log/log.h"
#include "server/globals/log_capture.h"
#include "server/globals/user.h"
#include "server/io/registration.h"
#include "testing/certs.h"
#include "tools/client/client.h"

namespace corvane::io {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// 2027-01-02T03:00:00Z.
const Clock::time_point kNow = Clock::from_time_t(1798858800);

// What a case gives back: the error's text and the WARN lines it logged.
struct Refusal {
  std::string error;
  std::string warnings;
};

// Runs `f` and returns the WARN lines it logged.
std::string Warnings(const std::function<void()>& f) {
  globals::LogCapture console;
  f();
  std::string lines;
  const std::string all = console.Text();
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    if (all.compare(pos, 5, "WARN ") == 0) lines += all.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }
  return lines;
}

// A token issued at kNow by a comms core whose tokens live `ttl`, returned
// `after` later.
Refusal TokenReturned(std::chrono::seconds ttl, Clock::duration after) {
  Clock::time_point now = kNow;
  connect::Timing timing;
  timing.TokenTTL = ttl;
  timing.Now = [&now] { return now; };
  connect::ProtoComms comms(timing);
  // The signature is not the point here.
  comms.DisableAuth();
  EXPECT_TRUE(comms.AddHost("A", "127.0.0.1:1", "", false, true));
  auto token = comms.GenerateToken();
  EXPECT_TRUE(token);
  if (!token) return {};
  mixmessages::AssignToken t;
  t.set_token(*token);
  mixmessages::AuthenticatedMessage env;
  env.set_id("A");
  *env.mutable_message() = *mixmessages::PackAny(t);
  now += after;
  Refusal r;
  r.warnings = Warnings([&] {
    auto st = comms.ValidateToken(env);
    if (!st) r.error = st.error().Text();
  });
  return r;
}

const cyclic::Group& Group() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

// A client's nonce issued at kNow (time to live `ttl` seconds), confirmed
// `after` later.
Refusal NonceConfirmed(std::uint32_t ttl, Clock::duration after) {
  static const client::Client c = *client::Client::New();
  globals::UserMap registry;
  RegistrationSettings node;
  node.CmixGroup = Group();
  node.Registry = &registry;
  node.SkipReg = true;
  node.GatewayIdText = id::NewNodeFromBytes(std::vector<std::uint8_t>(32, 7)).NewGateway().String();
  node.NonceTTL = ttl;
  Clock::time_point now = kNow;
  node.Clock = [&now] { return now; };
  const connect::Auth gw{true, std::make_shared<connect::Host>(node.GatewayIdText)};
  auto pending = c.NewNonceRequest(Group(), [](std::string_view) { return Result<std::vector<std::uint8_t>>(); });
  EXPECT_TRUE(pending);
  if (!pending) return {};
  const auto& req = pending->Request;
  auto span = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto reply = RequestNonce(node, span(req.salt()), req.clientrsapubkey(), span(req.clientdhpubkey()), {},
                            span(req.requestsignature().signature()), gw);
  EXPECT_TRUE(reply) << reply.error().Text();
  if (!reply) return {};
  now += after;
  auto conf = c.NewConfirmation(reply->Nonce);
  EXPECT_TRUE(conf);
  if (!conf) return {};
  Refusal r;
  r.warnings = Warnings([&] {
    auto done = ConfirmRegistration(node, span(conf->userid()), span(conf->noncesignedbyclient().signature()), gw);
    if (!done) r.error = done.error().Text();
  });
  return r;
}

// A certificate valid from `notBefore` until `notAfter` (ASN.1 texts such
// as "20270101000000Z"), checked at kNow. The dates are set on a loaded
// certificate: the check reads them, not the signature.
Refusal CertificateAt(const char* notBefore, const char* notAfter) {
  static const testing::TestIdentity ident = testing::MakeTestIdentity("time.corvane.test");
  auto cert = tls::LoadCertificate(ident.CertPem);
  EXPECT_TRUE(cert);
  if (!cert) return {};
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert->Native()), notBefore), 1);
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert->Native()), notAfter), 1);
  Refusal r;
  r.warnings = Warnings([&] {
    auto st = cert->CheckUsable(kNow);
    if (!st) r.error = st.error().Text();
  });
  return r;
}

TEST(TimeRefusals, EachNamesBothTimesHowFarApartAndTheWindow) {
  struct Case {
    const char* name;
    std::function<Refusal()> run;
    std::string error;    // the whole error text; empty when accepted
    std::string warning;  // a WARN line holds this; empty for none
  };
  const std::vector<Case> cases = {
      {"token a quarter second past its expiry", [] { return TokenReturned(180s, 180s + 250ms); },
       "Invalid or expired token: [hidden]: it expired at 2027-01-02T03:03:00Z, the node's clock reads "
       "2027-01-02T03:03:00Z (250ms after it; issued at 2027-01-02T03:00:00Z, valid for 3m0s)",
       ""},
      {"token of a short lifetime an hour later", [] { return TokenReturned(2s, 1h); },
       "Invalid or expired token: [hidden]: it expired at 2027-01-02T03:00:02Z, the node's clock reads "
       "2027-01-02T04:00:00Z (59m58s after it; issued at 2027-01-02T03:00:00Z, valid for 2s)",
       ""},
      {"token just inside its lifetime", [] { return TokenReturned(180s, 179s + 999ms); }, "", ""},
      {"nonce an hour later", [] { return NonceConfirmed(180, 1h); },
       "Unable to confirm registration, Nonce is expired",
       "expired at 2027-01-02T03:03:00Z, the node's clock reads 2027-01-02T04:00:00Z (57m0s after it; issued "
       "at 2027-01-02T03:00:00Z, valid for 3m0s)"},
      {"nonce at its expiry", [] { return NonceConfirmed(180, 180s); },
       "Unable to confirm registration, Nonce is expired",
       "expired at 2027-01-02T03:03:00Z, the node's clock reads 2027-01-02T03:03:00Z (0s after it; issued "
       "at 2027-01-02T03:00:00Z, valid for 3m0s)"},
      {"certificate expired yesterday", [] { return CertificateAt("20260101000000Z", "20270101000000Z"); },
       "certificate expired at 2027-01-01T00:00:00Z, the node's clock reads 2027-01-02T03:00:00Z (27h0m0s after "
       "it; valid from 2026-01-01T00:00:00Z until 2027-01-01T00:00:00Z)",
       ""},
      {"certificate valid in two and a half hours",
       [] { return CertificateAt("20270102053000Z", "20370101000000Z"); },
       "certificate is not valid before 2027-01-02T05:30:00Z, the node's clock reads 2027-01-02T03:00:00Z "
       "(2h30m0s before it; valid from 2027-01-02T05:30:00Z until 2037-01-01T00:00:00Z)",
       ""},
      {"certificate valid from the year 9999", [] { return CertificateAt("99991231235959Z", "99991231235959Z"); },
       "certificate is not valid before 9999-12-31T23:59:59Z, the node's clock reads 2027-01-02T03:00:00Z "
       "(69889844h before it; valid from 9999-12-31T23:59:59Z until 9999-12-31T23:59:59Z)",
       ""},
      {"certificate in its validity", [] { return CertificateAt("20270102025959Z", "20270102030001Z"); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Refusal r = c.run();
    EXPECT_EQ(r.error, c.error);
    if (c.warning.empty()) {
      EXPECT_EQ(r.warnings, "");
    } else {
      EXPECT_NE(r.warnings.find(c.warning), std::string::npos) << r.warnings;
    }
  }
}

}  // namespace
}  // namespace corvane::io
