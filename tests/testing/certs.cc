/*
 * Unwraps the Result of the tls identity makers: a failure becomes a std::runtime_error carrying
 * the error's text, and a success has its three strings moved into a TestIdentity, so callers
 * never see a Result.
 */
#include "testing/certs.h"

#include <stdexcept>

#include "crypto/tls/identity.h"

namespace corvane::testing {
namespace {

TestIdentity fromResult(Result<tls::Identity> id) {
  if (!id) throw std::runtime_error("test identity: " + id.error().Text());
  return TestIdentity{std::move(id->CertPem), std::move(id->KeyPem), std::move(id->DNSName)};
}

}  // namespace

TestIdentity MakeTestIdentity(const std::string& dnsName, int bits) {
  return fromResult(tls::NewSelfSigned(dnsName, bits));
}

TestIdentity MakeTestECIdentity(const std::string& dnsName) { return fromResult(tls::NewSelfSignedEC(dnsName)); }

}  // namespace corvane::testing
