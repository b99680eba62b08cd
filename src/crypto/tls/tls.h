// TLS client credentials and X.509 certificates.
//
// The node trusts each peer through the certificate given for it (in the
// configuration or the network definition): NewCredentialsFromPEM makes
// gRPC client credentials that trust exactly the certificates of a PEM text
// and expect a given server name. Certificates load with LoadCertificate;
// NewPublicKeyFromPEM takes a certificate's RSA key (the key that checks a
// peer's signatures).
//
// Credentials and Certificate are immutable handles: copies share their
// state and may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "crypto/signature/rsa/rsa.h"

namespace corvane::tls {

// Client credentials for one peer.
struct Credentials {
  // Channel credentials whose only trusted roots are the certificates given.
  std::shared_ptr<grpc::ChannelCredentials> Creds;
  // The name the server's certificate must carry (empty: the target's host).
  std::string ServerNameOverride;
  // The trusted certificates, re-encoded as PEM.
  std::string RootsPem;

  // Puts the server name override into the channel arguments (nothing when
  // it is empty). A channel must be made with these arguments for the
  // override to apply.
  void Apply(grpc::ChannelArguments& args) const;
};

// Credentials trusting every "CERTIFICATE" block of `certificate` that
// parses, expecting the server name `nameOverride`. An empty override logs
// the WARN line "Failure to provide name override can result in TLS
// connection timeouts". When no certificate can be added it logs "Error
// appending certs to cert pool: <PEM text>" at ERROR and fails with
// "failed to append cert to pool".
Result<Credentials> NewCredentialsFromPEM(std::string_view certificate, std::string_view nameOverride);

// A parsed X.509 certificate.
class Certificate {
 public:
  Certificate() = default;
  bool Empty() const { return !cert_; }
  X509* Native() const { return cert_.get(); }
  // The certificate's RSA public key; another key type fails with
  // "certificate public key is not an RSA key".
  Result<rsa::PublicKey> GetRSAPublicKey() const;
  // The certificate in PEM form.
  std::string Pem() const;
  // The DNS names of the subject alternative name extension, in order
  // (empty when there is none).
  std::vector<std::string> DNSNames() const;
  // The size in bits of the certificate's public key (0 when unreadable).
  int KeyBits() const;
  // Why the certificate cannot serve at `now`, naming both times and its
  // validity (utils::TimesText): "certificate expired at ..., the node's
  // clock reads ... (... after it; valid from ... until ...)", "certificate
  // is not valid before ..., the node's clock reads ... (... before it;
  // valid from ... until ...)", or "certificate carries no DNS name
  // (subject alternative name): peers dial by that name".
  Status CheckUsable(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

 private:
  friend Result<Certificate> parseCertificate(std::string_view pem, bool logErrors);
  explicit Certificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}
  std::shared_ptr<X509> cert_;
};

// The certificate of the first PEM block: none fails with "decoding PEM
// Failed"; a block that is not a certificate gives the parser's error.
Result<Certificate> LoadCertificate(std::string_view certificate);

// The RSA public key of the certificate in the first PEM block. A parse
// failure logs "Error parsing PEM into certificate: <error>" at ERROR and is
// returned; no PEM block fails with "decoding PEM Failed"; a key of another
// type fails with "certificate public key is not an RSA key".
Result<rsa::PublicKey> NewPublicKeyFromPEM(std::string_view certificate);

// Server credentials presenting the certificate of `certificate` (its
// first "CERTIFICATE" block) with the private key of `key`; clients are not
// asked for certificates. A certificate or key that does not parse, or a
// key that does not belong to the certificate, fails with the reason (never
// with the key material).
// The smallest RSA key the node serves TLS with.
inline constexpr int kMinKeyBits = 2048;

// Whether the private key of `key` (PEM) belongs to the certificate of
// `certificate` and is an RSA key of at least kMinKeyBits bits; the
// failure names which (never the key material).
Status CheckKeyPair(std::string_view certificate, std::string_view key);

Result<std::shared_ptr<grpc::ServerCredentials>> NewServerCredentialsFromPEM(std::string_view certificate,
                                                                             std::string_view key);

}  // namespace corvane::tls
