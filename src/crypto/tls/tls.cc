/*
 * Turns PEM text into X.509 certificates and gRPC credentials, with OpenSSL doing the parsing and
 * the key checks. Certificate text goes through pem::Reader to DER and on to parseDer, whose
 * shared X509 handle then lives in a Certificate or is re-encoded by toPem for gRPC; private keys
 * take their own path through readPrivateKey. OpenSSL keeps its errors in a queue per thread,
 * which these functions share: opensslError empties it into a message, and other failure paths
 * clear it so that a later message carries no stale cause.
 */
#include "crypto/tls/tls.h"

#include "crypto/pem/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include <grpcpp/security/credentials.h>

#include "primitives/log/log.h"
#include "primitives/utils/times.h"

namespace corvane::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Drains the calling thread's error queue, oldest entry first, joining the entries with "; ". Call
// it right after the failing OpenSSL call, before anything else clears the queue.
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
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy of the start;
  // the check for trailing data below relies on that.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return Fail(Errorf("x509: could not parse certificate: {}", opensslError()));
  // Takes ownership before the length check, so that the failing return frees the certificate too.
  std::shared_ptr<X509> owned(cert, X509_free);
  // If 900 bytes come in and the certificate ends after 890, p stops 10 bytes short of the end and
  // the input is refused.
  if (p != der.data() + der.size()) return Fail(Error::New("x509: trailing data after the certificate"));
  return owned;
}

// Gives an empty text on failure, so callers can append or return the result without a separate
// error path.
std::string toPem(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  // The bytes belong to the BIO and go away with it, hence the copy into a string.
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

// Looks at the first PEM block alone and does not check its type: a block of another kind fails in
// parseDer. As a friend of Certificate it can use the private constructor that takes a handle.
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
    // Unsuitable blocks are skipped rather than fatal, so one bad entry does not cost the peer its
    // other roots.
    if (block->Type != "CERTIFICATE" || block->HasHeaders) continue;
    auto cert = parseDer(block->Der);
    if (!cert) continue;
    roots += toPem(cert->get());
  }
  // This must come before the gRPC options are filled: gRPC reads empty roots as a request for its
  // default root certificates, which would widen the trust far beyond the given text.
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
  // The key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  if (key == nullptr) {
    ERR_clear_error();
    return Fail(Error::New("certificate public key could not be decoded"));
  }
  // An RSA-PSS key has an id of its own in OpenSSL and is refused here as well.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Fail(Error::New("certificate public key is not an RSA key"));
  }
  return rsa::PublicKey::FromNative(key);
}

std::string Certificate::Pem() const { return cert_ ? toPem(cert_.get()) : std::string(); }

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> out;
  if (!cert_) return out;
  // Returns a newly allocated list that this function must free, or null when the extension is
  // absent or cannot be decoded.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    ERR_clear_error();
    return out;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    // Other kinds of entry, such as IP addresses and e-mail addresses, are left out.
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    // Built from pointer and length because an ASN.1 string may hold zero bytes; the copy also
    // outlives the list freed below.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

int Certificate::KeyBits() const {
  if (!cert_) return 0;
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  if (key == nullptr) {
    ERR_clear_error();
    return 0;
  }
  // The number depends on the key type: an RSA key may give 2048 where a P-256 key gives 256, so
  // compare sizes within one type.
  return EVP_PKEY_get_bits(key);
}

namespace {

// A certificate's validity bound as a point in time; none when unreadable.
std::optional<utils::Millis> asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check has to come first: ASN1_TIME_to_tm takes null to mean the current time and
  // would succeed.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 2 is March 2025.
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return utils::Millis(day) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

std::string asn1TimeText(const std::optional<utils::Millis>& t) {
  return t ? utils::UtcText(*t) : "an unreadable time";
}

}  // namespace

// Checks the validity period first and the names second, so an expired certificate without names
// is reported as expired.
Status Certificate::CheckUsable(std::chrono::system_clock::time_point now) const {
  if (!cert_) return Fail(Error::New("empty certificate"));
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert_.get());
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert_.get());
  // X509_cmp_time gives -1 for equal times too: the certificate counts as expired from the very
  // second of notAfter, while at the second of notBefore it is no longer early.
  const bool expired = X509_cmp_time(notAfter, &t) < 0;
  const bool early = !expired && X509_cmp_time(notBefore, &t) > 0;
  if (expired || early) {
    const auto from = asn1Time(notBefore);
    const auto until = asn1Time(notAfter);
    const std::string window = "valid from " + asn1TimeText(from) + " until " + asn1TimeText(until);
    const auto bound = expired ? until : from;
    const char* what = expired ? "expired at" : "is not valid before";
    const auto at = std::chrono::floor<std::chrono::milliseconds>(now);
    // The comparison read the bound, so it is readable here.
    return Fail(Error::New("certificate " + (bound ? utils::TimesText(what, *bound, at, window)
                                                   : std::string(what) + " an unreadable time")));
  }
  if (DNSNames().empty()) {
    return Fail(Error::New("certificate carries no DNS name (subject alternative name): peers dial by that name"));
  }
  return Ok();
}

Result<Certificate> LoadCertificate(std::string_view certificate) { return parseCertificate(certificate, false); }

Result<rsa::PublicKey> NewPublicKeyFromPEM(std::string_view certificate) {
  auto cert = parseCertificate(certificate, true);
  if (!cert) return Fail(cert.error());
  return cert->GetRSAPublicKey();
}

namespace {

using PrivateKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// The first private key of a PEM text, of any type.
Result<PrivateKey> readPrivateKey(std::string_view key) {
  // The BIO reads the caller's text in place without copying it, so the text must stay alive until
  // the key is parsed.
  Bio in(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  EVP_PKEY* raw = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr;
  if (raw == nullptr) {
    ERR_clear_error();
    return Fail(Error::New("tls: failed to find any PEM data in key input"));
  }
  return PrivateKey(raw, EVP_PKEY_free);
}

}  // namespace

Status CheckKeyPair(std::string_view certificate, std::string_view key) {
  auto cert = parseCertificate(certificate, false);
  if (!cert) return Fail(Wrap(cert.error(), "tls: failed to find certificate"));
  auto priv = readPrivateKey(key);
  if (!priv) return Fail(priv.error());
  // Comes before the pairing check so that a key of another type is reported as such, not as a
  // mismatch.
  if (EVP_PKEY_get_base_id(priv->get()) != EVP_PKEY_RSA) return Fail(Error::New("tls: the key is not an RSA key"));
  if (X509_check_private_key(cert->Native(), priv->get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  // The bound is inclusive: 2048 bits pass, 1024 fail.
  if (int bits = EVP_PKEY_get_bits(priv->get()); bits < kMinKeyBits) {
    return Fail(Errorf("tls: the RSA key has {} bits: at least {} are needed", bits, kMinKeyBits));
  }
  return Ok();
}

Result<std::shared_ptr<grpc::ServerCredentials>> NewServerCredentialsFromPEM(std::string_view certificate,
                                                                             std::string_view key) {
  auto cert = parseCertificate(certificate, false);
  if (!cert) return Fail(Wrap(cert.error(), "tls: failed to find certificate"));
  // Any key type the TLS stack can serve with; the comms check separately
  // that it is an RSA key.
  auto priv = readPrivateKey(key);
  if (!priv) return Fail(priv.error());
  if (X509_check_private_key(cert->Native(), priv->get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  // The TLS library refuses to serve with smaller keys, and says only that
  // the server could not start.
  if (int bits = EVP_PKEY_get_bits(priv->get()); EVP_PKEY_get_base_id(priv->get()) == EVP_PKEY_RSA && bits < kMinKeyBits) {
    // Reached by RSA keys alone: a 256-bit elliptic curve key is not held to this limit.
    return Fail(Errorf("tls: the key has {} bits: at least {} are needed", bits, kMinKeyBits));
  }
  // gRPC takes the key as PEM text: hand it a fresh PKCS #8 encoding, so a
  // key file holding more than the key gives it only the key.
  Bio out(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, as gRPC has no passphrase to open it with.
  if (!out || PEM_write_bio_PrivateKey(out.get(), priv->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: could not encode the private key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The pair is private key first, certificate second. The string copies the key out of the BIO's
  // buffer.
  options.pem_key_cert_pairs.push_back({std::string(data, static_cast<std::size_t>(len)), cert->Pem()});
  // Wipes the key from the BIO's buffer before that is freed. It must stay after the copy above,
  // or gRPC would be handed zero bytes.
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  auto creds = grpc::SslServerCredentials(options);
  if (!creds) return Fail(Error::New("tls: could not create server credentials"));
  return creds;
}

}  // namespace corvane::tls
