/*
 * Makes an RSA key and a self-signed certificate for it, and writes both into one directory for a
 * node's configuration to name. RunKeygen checks the key size and DNS name, prepares the directory
 * and refuses if either file is already there; only then does it make the key, so a refused run
 * costs no key generation. The key is written before the certificate, and a failed certificate
 * write removes the key again. AddKeygenOptions only fills the KeygenOptions that RunKeygen reads.
 */
#include "server/cmd/keygen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/tls/identity.h"
#include "primitives/utils/file.h"

namespace corvane::cmd {
namespace {

// Both limits are inclusive. The help text of --bits repeats them as plain text, so change the two
// together.
constexpr int kMinBits = 2048;
constexpr int kMaxBits = 16384;

// A DNS name as certificates carry it: labels of letters, digits and
// hyphens (not at either end), at most 63 characters each, 253 in all.
bool validDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // With `<=`, a name ending in a dot gets one more pass: for "a." start becomes 2, the size, and
  // the empty label there is refused. For "a" start also becomes 2, past the size of 1, and the
  // loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    const std::size_t len = end - start;
    // The length is tested first, because for an empty label name[end - 1] would lie before the
    // label, even before the string when the name begins with a dot.
    if (len == 0 || len > 63 || name[start] == '-' || name[end - 1] == '-') return false;
    for (std::size_t i = start; i < end; ++i) {
      const char c = name[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    start = end + 1;
  }
  return true;
}

// The SHA-256 of the certificate's DER form, as colon-separated hex pairs.
Result<std::string> fingerprint(const std::string& certPem) {
  // The BIO reads certPem's own memory without copying it, so the text must stay alive and
  // unchanged while the BIO is in use.
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())),
                                           BIO_free_all);
  std::unique_ptr<X509, void (*)(X509*)> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                                              X509_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) {
    return Fail("could not compute the certificate's fingerprint");
  }
  std::string out;
  // The colon goes before each byte but the first: 0A and FF give "0A:FF". The 32 bytes of a
  // SHA-256 give 95 characters.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i == 0 ? "" : ":", md[i]);
  return out;
}

// Creates `path` with `mode` and writes `text`; an existing file is an
// error, so no key is ever replaced.
Status writeNew(const std::string& path, const std::string& text, mode_t mode) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears after
  // RunKeygen's own check is still not replaced.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(Errorf("{} exists: not overwritten (remove it or choose another --out)", path));
    return Fail(Errorf("create {}: {}", path, std::strerror(errno)));
  }
  // The mode applies whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    // Saved because close and unlink may change errno before the message is made.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errorf("chmod {}: {}", path, std::strerror(err)));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than it was offered; the loop goes on from `done` until the
    // whole text is out.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(Errorf("write {}: {}", path, std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(path.c_str());
    return Fail(Errorf("write {}: {}", path, std::strerror(errno)));
  }
  return Ok();
}

}  // namespace

void AddKeygenOptions(CLI::App& command, KeygenOptions& o) {
  command.add_option("--out", o.out, "Directory of the key and certificate files (made when missing)")->required();
  command.add_option("--dns", o.dns, "The DNS name the certificate carries (peers check it when they dial)")
      ->required();
  command.add_option("--bits", o.bits, "RSA key size in bits (2048 to 16384)")->capture_default_str();
}

Status RunKeygen(const KeygenOptions& o, std::FILE* out) {
  if (o.bits < kMinBits || o.bits > kMaxBits) {
    return Fail(Errorf("--bits {}: the key must have {} to {} bits", o.bits, kMinBits, kMaxBits));
  }
  if (!validDnsName(o.dns)) {
    return Fail(Errorf("--dns {:?}: not a DNS name (labels of letters, digits and '-', separated by dots)", o.dns));
  }
  auto dir = utils::ExpandPath(o.out);
  if (!dir) return Fail(Wrap(dir.error(), "--out"));
  if (dir->empty()) return Fail("--out: empty directory name");
  std::error_code ec;
  // Noted before create_directories, after which a new directory can't be told from an old one. An
  // existing directory keeps its mode.
  const bool existed = std::filesystem::exists(*dir, ec);
  std::filesystem::create_directories(*dir, ec);
  if (ec) return Fail(Errorf("create {}: {}", *dir, ec.message()));
  // A directory made here holds a key: its owner alone may enter it.
  if (!existed && ::chmod(dir->c_str(), 0700) != 0) {
    return Fail(Errorf("chmod {}: {}", *dir, std::strerror(errno)));
  }
  const std::string keyPath = *dir + "/node.key";
  const std::string certPath = *dir + "/node.crt";
  for (const auto& p : {keyPath, certPath}) {
    if (std::filesystem::exists(p)) return Fail(Errorf("{} exists: not overwritten (remove it or choose another --out)", p));
  }

  auto identity = tls::NewSelfSigned(o.dns, o.bits);
  if (!identity) return Fail(Wrap(identity.error(), "could not make the key"));
  // Computed before anything is written, so a failure here leaves no files behind.
  auto fp = fingerprint(identity->CertPem);
  if (!fp) return Fail(fp.error());
  if (auto s = writeNew(keyPath, identity->KeyPem, 0600); !s) return s;
  // Wipes this copy of the key once it is on disk. Unlike a plain memset, OPENSSL_cleanse is not
  // optimized away.
  OPENSSL_cleanse(identity->KeyPem.data(), identity->KeyPem.size());
  if (auto s = writeNew(certPath, identity->CertPem, 0644); !s) {
    ::unlink(keyPath.c_str());
    return s;
  }

  fmt::print(out,
             "Wrote {} (RSA {} bits, mode 0600)\n"
             "Wrote {} (self-signed for {}, valid for ten years)\n"
             "Certificate SHA-256 fingerprint: {}\n"
             "\n"
             "In the node's configuration:\n"
             "node:\n"
             "  paths:\n"
             "    cert: {}\n"
             "    key: {}\n"
             "\n"
             "Give {} to the permissioning server and the gateway; check the configuration with\n"
             "  corvane server --check --config FILE\n",
             keyPath, o.bits, certPath, o.dns, *fp, certPath, keyPath, certPath);
  std::fflush(out);
  return Ok();
}

}  // namespace corvane::cmd
