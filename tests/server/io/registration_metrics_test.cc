// Each refusal text of the registration handlers maps to its reason label,
// and the counters count what they are told.
#include "server/io/registration_metrics.h"

#include <gtest/gtest.h>

#include "primitives/metrics/metrics.h"

namespace corvane::io {
namespace {

// Drives the registration counters from error text to rendered output. The first case passes
// refusal texts to RegistrationRefusalReason; the second counts three steps and searches what the
// default metrics registry renders. Its expected values are exact, so it relies on no earlier
// count of the same labels in that registry.
TEST(RegistrationMetrics, RefusalTextsNameTheirReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The texts carry different tails after their fixed part, such as ": abc" or ": no PEM".
  // "database down" fits none of the handler texts and shows the fallback label, internal.
  const Case cases[] = {
      {"Failed to authenticate id: abc", "unauthenticated"},
      {"cMix group is not available", "not_ready"},
      {"verification of public key signature from registration failed: bad", "bad_server_signature"},
      {"Unable to decode client RSA Pub Key: no PEM", "bad_client_key"},
      {"Client signature on DH key could not be verified: x", "bad_request_signature"},
      {"Client DH public key is not in the cMix group", "bad_dh_key"},
      {"Unable to confirm registration, could not find a user: user not found", "unknown_user"},
      {"Unable to confirm registration, Nonce is expired", "nonce_expired"},
      {"Unable to confirm registration, user has no RSA public key", "no_client_key"},
      {"Unable to confirm registration, signature invalid", "bad_nonce_signature"},
      {"database down", "internal"},
  };
  for (const Case& c : cases) EXPECT_EQ(RegistrationRefusalReason(c.text), c.reason) << c.text;
}

TEST(RegistrationMetrics, CountsAcceptedAndRefusedSteps) {
  CountRegistration(RegistrationStep::Nonce, nullptr);
  CountRegistration(RegistrationStep::Confirm, nullptr);
  // Confirm is now counted twice, once with a null error and once with this one, and each call
  // must reach its own counter.
  Error e = Error::New("Unable to confirm registration, Nonce is expired");
  CountRegistration(RegistrationStep::Confirm, &e);
  const std::string out = metrics::Default().Render();
  // The closing line break pins the whole number: a count of 10 would not match.
  EXPECT_NE(out.find("corvane_client_registrations_total{step=\"nonce\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("corvane_client_registrations_total{step=\"confirm\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("corvane_client_registration_refusals_total{step=\"confirm\",reason=\"nonce_expired\"} 1\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace corvane::io
