// PEM and DER keys and certificates: the PEM block reader, RSA private and
// public keys, X.509 certificates and the TLS credentials made from them.
//
// The first input byte picks the form of the rest: PEM text as given, or
// DER bytes that are wrapped here in one PEM block under one of the labels
// the node reads (so the DER parsers are reached without the engine having
// to learn Base64). Properties: every block the reader hands out reads back
// unchanged from its own PEM form; a loaded public key writes a PEM that
// loads to the same key, and writes it again byte for byte; a loaded
// private key writes a PEM that loads to the same key, and a key that
// validates signs a digest that its public key verifies; a certificate
// written as PEM loads to the same DER, and its RSA key is the one
// NewPublicKeyFromPEM gives.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/csprng/csprng.h"
#include "crypto/pem/pem.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/tls/tls.h"
#include "fuzz.h"
#include "primitives/id/id.h"

namespace {

using corvane::fuzz::Check;
namespace rsa = corvane::rsa;
namespace tls = corvane::tls;

const char* const kLabels[] = {"RSA PRIVATE KEY", "PRIVATE KEY", "RSA PUBLIC KEY", "CERTIFICATE", "PUBLIC KEY"};

std::string pemOf(const std::string& label, const std::vector<std::uint8_t>& der) {
  const std::string b64 = corvane::id::detail::base64Encode(der);
  std::string out = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

std::string str(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

bool sameKey(const rsa::PublicKey& a, const rsa::PublicKey& b) {
  return a.GetN().Cmp(b.GetN()) == 0 && a.GetE() == b.GetE();
}

std::vector<std::uint8_t> certDer(const tls::Certificate& c) {
  unsigned char* out = nullptr;
  int n = i2d_X509(c.Native(), &out);
  Check(n > 0, "a loaded certificate encodes");
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  return 0;
}

int testOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testOneInput(data, size);
  // OpenSSL keeps the errors of refused inputs in the thread's error queue
  // until the next one replaces them; emptying it here keeps every run's
  // allocations balanced, so libFuzzer does not scan for leaks after each.
  ERR_clear_error();
  return 0;
}

int testOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  const std::uint8_t form = in.Byte();
  const std::string rest = in.Rest();
  std::string text;
  if (form % 6 == 0) {
    text = rest;
  } else {
    text = pemOf(kLabels[form % 6 - 1], std::vector<std::uint8_t>(rest.begin(), rest.end()));
  }

  // Blocks.
  corvane::pem::Reader reader(text);
  for (int i = 0; i < 16; ++i) {
    auto block = reader.Next();
    if (!block) break;
    if (block->HasHeaders) continue;
    const std::string written = pemOf(block->Type, block->Der);  // the reader views it
    corvane::pem::Reader again(written);
    auto back = again.Next();
    Check(back && back->Type == block->Type && back->Der == block->Der, "a block does not read back from its PEM");
  }

  // Public keys.
  if (auto pub = rsa::LoadPublicKeyFromPem(text)) {
    const auto written = rsa::CreatePublicKeyPem(*pub);
    Check(!written.empty() && written.back() != '\n', "the public key PEM ends with a line break");
    auto back = rsa::LoadPublicKeyFromPem(str(written));
    Check(back.has_value() && sameKey(*pub, *back), "a written public key loads to another key");
    Check(rsa::CreatePublicKeyPem(*back) == written, "writing the key again gives other bytes");
    (void)pub->Size();
  }

  // Private keys.
  if (auto priv = rsa::LoadPrivateKeyFromPem(text)) {
    auto back = rsa::LoadPrivateKeyFromPem(str(rsa::CreatePrivateKeyPem(*priv)));
    Check(back.has_value(), "a written private key does not load");
    Check(back->GetD().Cmp(priv->GetD()) == 0 && sameKey(back->GetPublic(), priv->GetPublic()),
          "a written private key loads to another key");
    (void)priv->GetPrimes();
    (void)priv->GetDp();
    (void)priv->GetDq();
    // Signing costs a private-key operation: one input in eight checks it.
    if ((size & 7) == 0 && priv->Validate() && priv->Size() <= 512) {
      auto rng = corvane::csprng::NewSystemRNG();
      const std::vector<std::uint8_t> digest = rsa::Digest(rsa::Hash::SHA256, {});
      auto sig = priv->Sign(*rng, rsa::Hash::SHA256, digest);
      if (sig) {
        Check(rsa::Verify(priv->GetPublic(), rsa::Hash::SHA256, digest, *sig).has_value(),
              "a valid key's signature does not verify");
      } else {
        // Only a modulus too short for the encoding may refuse to sign.
        Check(priv->Size() <= 2 * 32 + 2, "a valid key refused to sign");
      }
    }
  }

  // Certificates and the keys in them.
  auto cert = tls::LoadCertificate(text);
  auto certKey = tls::NewPublicKeyFromPEM(text);
  if (cert) {
    const auto der = certDer(*cert);
    auto back = tls::LoadCertificate(cert->Pem());
    Check(back.has_value() && certDer(*back) == der, "a certificate's PEM loads to another certificate");
    auto key = cert->GetRSAPublicKey();
    Check(key.has_value() == certKey.has_value(), "the two ways to a certificate's key disagree");
    if (key) Check(sameKey(*key, *certKey), "the two ways to a certificate's key give different keys");
  }
  auto creds = (cert || (size & 7) == 1) ? tls::NewCredentialsFromPEM(text, "node") : corvane::Result<tls::Credentials>(corvane::Fail("no certificate"));
  if (creds) {
    Check(creds->Creds != nullptr, "credentials without channel credentials");
    Check(tls::LoadCertificate(creds->RootsPem).has_value(), "the trusted roots do not load");
  }
  return 0;
}
