// Client registrations counted for the operator's monitoring:
//   corvane_client_registrations_total{step}                 accepted
//   corvane_client_registration_refusals_total{step,reason}  refused
// with step "nonce" (RequestNonce) or "confirm" (ConfirmRegistration).
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::io {

enum class RegistrationStep { Nonce, Confirm };

// The reason label of a refusal, from the handler's error text: one of
// unauthenticated, not_ready, bad_server_signature, bad_client_key,
// bad_request_signature, bad_dh_key, unknown_user, nonce_expired,
// no_client_key, bad_nonce_signature, or internal.
std::string_view RegistrationRefusalReason(std::string_view errorText);

// Counts one answered step: accepted when `error` is null.
void CountRegistration(RegistrationStep step, const Error* error);

}  // namespace corvane::io
