// Test identities: an RSA key and a self-signed certificate for it that
// names one DNS host (the name TLS clients check, since tests dial IP
// addresses), made by crypto/tls/identity.h at run time. This form throws
// when OpenSSL fails. Used by the tests and the benchmarks.
#pragma once

#include <string>

namespace corvane::testing {

struct TestIdentity {
  // "CERTIFICATE" PEM block.
  std::string CertPem;
  // "PRIVATE KEY" (PKCS #8) PEM block.
  std::string KeyPem;
  // The certificate's DNS name.
  std::string DNSName;
};

// A new RSA key of `bits` bits and a self-signed certificate (SHA-256,
// valid from an hour ago for ten years) whose subject common name and only
// subject alternative name are `dnsName`. Throws std::runtime_error when
// OpenSSL fails.
TestIdentity MakeTestIdentity(const std::string& dnsName, int bits = 2048);

// The same key and certificate type with an EC (P-256) key, for the cases
// that must refuse keys other than RSA.
TestIdentity MakeTestECIdentity(const std::string& dnsName);

}  // namespace corvane::testing
