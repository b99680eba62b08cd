#include "crypto/tls/tls.h"

#include "crypto/pem/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <optional>
#include <vector>

#include <grpcpp/security/credentials.h>

#include "primitives/log/log.h"

namespace corvane::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string opensslError() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown OpenSSL error") : out;
}

// The DER as one certificate, with nothing after it.
Result<std::shared_ptr<X509>> parseDer(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return Fail(Errorf("x509: could not parse certificate: {}", opensslError()));
  std::shared_ptr<X509> owned(cert, X509_free);
  if (p != der.data() + der.size()) return Fail(Error::New("x509: trailing data after the certificate"));
  return owned;
}

std::string toPem(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

Result<Certificate> parseCertificate(std::string_view pem, bool logErrors) {
  pem::Reader reader(pem);
  auto block = reader.Next();
  if (!block) return Fail(Error::New("decoding PEM Failed"));
  auto cert = parseDer(block->Der);
  if (!cert) {
    if (logErrors) log::Errorf("Error parsing PEM into certificate: {}", cert.error().Text());
    return Fail(cert.error());
  }
  return Certificate(std::move(*cert));
}

void Credentials::Apply(grpc::ChannelArguments& args) const {
  if (!ServerNameOverride.empty()) args.SetSslTargetNameOverride(ServerNameOverride);
}

Result<Credentials> NewCredentialsFromPEM(std::string_view certificate, std::string_view nameOverride) {
  if (nameOverride.empty()) log::Warn("Failure to provide name override can result in TLS connection timeouts");
  std::string roots;
  pem::Reader reader(certificate);
  while (auto block = reader.Next()) {
    if (block->Type != "CERTIFICATE" || block->HasHeaders) continue;
    auto cert = parseDer(block->Der);
    if (!cert) continue;
    roots += toPem(cert->get());
  }
  if (roots.empty()) {
    log::Errorf("Error appending certs to cert pool: {}", certificate);
    return Fail(Error::New("failed to append cert to pool"));
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = roots;
  auto creds = grpc::SslCredentials(options);
  if (!creds) return Fail(Error::New("could not create TLS credentials"));
  return Credentials{std::move(creds), std::string(nameOverride), std::move(roots)};
}

Result<rsa::PublicKey> Certificate::GetRSAPublicKey() const {
  if (!cert_) return Fail(Error::New("empty certificate"));
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  if (key == nullptr) {
    ERR_clear_error();
    return Fail(Error::New("certificate public key could not be decoded"));
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Fail(Error::New("certificate public key is not an RSA key"));
  }
  return rsa::PublicKey::FromNative(key);
}

std::string Certificate::Pem() const { return cert_ ? toPem(cert_.get()) : std::string(); }

Result<Certificate> LoadCertificate(std::string_view certificate) { return parseCertificate(certificate, false); }

Result<rsa::PublicKey> NewPublicKeyFromPEM(std::string_view certificate) {
  auto cert = parseCertificate(certificate, true);
  if (!cert) return Fail(cert.error());
  return cert->GetRSAPublicKey();
}

}  // namespace corvane::tls
