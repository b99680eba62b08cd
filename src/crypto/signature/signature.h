// Verification (and, for the permissioning stand-in and tests, creation) of
// the signatures that signed wire messages carry.
//
// The signed bytes are the SHA-256 digest of the message's compact text
// form with the signature bytes cleared (the nonce stays in and is covered);
// the signature is RSASSA-PSS with a salt as long as the digest. Verify and
// Sign leave the message's signature slot as they found it on every path
// (Sign then stores the new signature). Not safe while another thread uses
// the same message.
#pragma once

#include <vector>

#include "base/error.h"
#include "crypto/large/source.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/signature/signable.h"

namespace corvane::signature {

// No error when the message's signature is valid under `key`. An empty
// signature fails with "Unable to reset signature: <cause>" (the cause is
// the message's refusal of empty signature bytes); an invalid one with the
// rsa.Verify error.
Status Verify(GenericSignable& message, const rsa::PublicKey& key);
inline Status Verify(GenericSignable&& message, const rsa::PublicKey& key) { return Verify(message, key); }

// Signs the message as Verify checks it and stores the signature in its
// slot (the nonce, if any, must be set before). A message without a slot
// gets one; if signing then fails, the slot stays, empty.
Status Sign(GenericSignable& message, const rsa::PrivateKey& key, large::Source& rand);
inline Status Sign(GenericSignable&& message, const rsa::PrivateKey& key, large::Source& rand) {
  return Sign(message, key, rand);
}

}  // namespace corvane::signature
