/*
 * Counts each registration step as accepted or refused, and takes a refusal's reason label from a
 * phrase found in its error text. Those phrases tie this table to the handlers: if one is reworded
 * there and not here, its refusals are counted as "internal".
 */
#include "server/io/registration_metrics.h"

#include <string>

#include "primitives/metrics/metrics.h"

namespace corvane::io {

std::string_view RegistrationRefusalReason(std::string_view text) {
  // The texts are registration.cc's own; the first that matches names the
  // check that refused.
  struct Rule {
    std::string_view contains;
    std::string_view reason;
  };
  static constexpr Rule rules[] = {
      {"Failed to authenticate", "unauthenticated"},
      {"cMix group is not available", "not_ready"},
      {"verification of public key signature from registration failed", "bad_server_signature"},
      {"Unable to decode client RSA Pub Key", "bad_client_key"},
      {"Client signature on DH key could not be verified", "bad_request_signature"},
      {"Client DH public key is not in the cMix group", "bad_dh_key"},
      {"could not find a user", "unknown_user"},
      {"Nonce is expired", "nonce_expired"},
      {"user has no RSA public key", "no_client_key"},
      {"signature invalid", "bad_nonce_signature"},
  };
  // The phrases are searched for anywhere in the text, since a cause or a prefix may surround
  // them. "Unable to confirm registration, Nonce is expired" passes seven rules and matches the
  // eighth, giving "nonce_expired".
  for (const Rule& r : rules) {
    if (text.find(r.contains) != std::string_view::npos) return r.reason;
  }
  return "internal";
}

void CountRegistration(RegistrationStep step, const Error* error) {
  // Both counters are looked up once, on the first call; the language makes that initialisation
  // safe when request threads arrive together.
  static auto& accepted = metrics::Default().Counters(
      "corvane_client_registrations_total", "Client registration steps the node accepted", {"step"});
  static auto& refused = metrics::Default().Counters("corvane_client_registration_refusals_total",
                                                     "Client registration steps the node refused, by reason",
                                                     {"step", "reason"});
  const std::string s = step == RegistrationStep::Nonce ? "nonce" : "confirm";
  if (!error) {
    accepted.With({s}).Inc();
  } else {
    refused.With({s, std::string(RegistrationRefusalReason(error->Text()))}).Inc();
  }
}

}  // namespace corvane::io
