// Self-signed TLS identities: an RSA (or EC) key and a certificate for it
// that names one DNS host, the name a TLS client checks when it dials an
// IP address. Made through OpenSSL's API, so no key or certificate file
// is needed: the local network runner mints one per node, gateway and
// permissioning server, and the tests and benchmarks use them too.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace corvane::tls {

struct Identity {
  // "CERTIFICATE" PEM block.
  std::string CertPem;
  // "PRIVATE KEY" (PKCS #8) PEM block.
  std::string KeyPem;
  // The certificate's DNS name.
  std::string DNSName;
};

// A new RSA key of `bits` bits and a self-signed certificate (SHA-256,
// valid from an hour ago for ten years) whose subject common name and only
// subject alternative name are `dnsName`.
Result<Identity> NewSelfSigned(const std::string& dnsName, int bits = 2048);

// When a certificate is valid, relative to now, and whether it carries its
// DNS name as a subject alternative name; the defaults are NewSelfSigned's.
// Tests make expired, not yet valid and nameless certificates with it.
struct Validity {
  std::chrono::seconds NotBefore{-3600};
  std::chrono::seconds NotAfter{10L * 365 * 24 * 3600};
  bool WithDNSName = true;
};
Result<Identity> NewSelfSignedWith(const std::string& dnsName, int bits, const Validity& validity);

// The same with an EC (P-256) key.
Result<Identity> NewSelfSignedEC(const std::string& dnsName);

}  // namespace corvane::tls
