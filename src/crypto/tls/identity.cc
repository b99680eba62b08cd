/*
 * Generates a key, wraps it in a self-signed X.509 certificate and returns both as PEM text. The
 * public functions differ in key type and validity; selfSigned does the shared assembly and takes
 * ownership of the key. A failing OpenSSL step throws Failed through check, and the public
 * functions catch it and turn it into an error Result that names the step.
 */
#include "crypto/tls/identity.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvane::tls {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The first failed step, as an error; the OpenSSL error queue is emptied.
struct Failed {
  // Only the pointer is kept, so the text must outlive the throw; callers pass string literals.
  const char* what;
};

void check(bool ok, const char* what) {
  if (!ok) {
    // The queue belongs to the thread, so entries left behind could be mistaken for the failure of
    // a later OpenSSL call.
    ERR_clear_error();
    throw Failed{what};
  }
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The BIO lends its own buffer, which has no terminating NUL; hence the copy by length while the
  // BIO is alive.
  long len = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Identity selfSigned(Key key, const std::string& dnsName, const Validity& validity = Validity{}) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
  // Offsets are seconds from now, so the default -3600 also suits a peer whose clock runs up to an
  // hour slow.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(validity.NotBefore.count())) != nullptr,
        "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.NotAfter.count())) != nullptr,
        "notAfter");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dnsName.c_str()),
                                   -1, -1, 0) == 1,
        "common name");
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  if (validity.WithDNSName) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string san = "DNS:" + dnsName;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    check(ext != nullptr, "subjectAltName");
    int added = X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so the original is freed here, before check can throw past it.
    X509_EXTENSION_free(ext);
    check(added == 1, "add subjectAltName");
  }
  // Signing comes last because the signature covers all the fields set above. Success returns the
  // signature's length, hence the test for > 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  Bio certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  check(certOut && keyOut, "BIO_new");
  check(PEM_write_bio_X509(certOut.get(), cert.get()) == 1, "write certificate");
  // Without a cipher the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return Identity{bioText(certOut.get()), bioText(keyOut.get()), dnsName};
}

}  // namespace

Result<Identity> NewSelfSigned(const std::string& dnsName, int bits) {
  // Tested before the cast to unsigned, so negative sizes are refused too; 1024 and 16384
  // themselves pass.
  if (bits < 1024 || bits > 16384) return Fail(Errorf("self-signed identity: {} bits is not an RSA key size", bits));
  try {
    Key key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    check(key != nullptr, "RSA key generation");
    return selfSigned(std::move(key), dnsName);
  } catch (const Failed& f) {
    return Fail(Errorf("self-signed identity for {}: {} failed", dnsName, f.what));
  }
}

Result<Identity> NewSelfSignedWith(const std::string& dnsName, int bits, const Validity& validity) {
  if (bits < 1024 || bits > 16384) return Fail(Errorf("self-signed identity: {} bits is not an RSA key size", bits));
  try {
    Key key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    check(key != nullptr, "RSA key generation");
    return selfSigned(std::move(key), dnsName, validity);
  } catch (const Failed& f) {
    return Fail(Errorf("self-signed identity for {}: {} failed", dnsName, f.what));
  }
}

Result<Identity> NewSelfSignedEC(const std::string& dnsName) {
  try {
    Key key(EVP_EC_gen("P-256"));
    // The curve fixes the key size, so there is no range to test.
    check(key != nullptr, "EC key generation");
    return selfSigned(std::move(key), dnsName);
  } catch (const Failed& f) {
    return Fail(Errorf("self-signed identity for {}: {} failed", dnsName, f.what));
  }
}

}  // namespace corvane::tls
