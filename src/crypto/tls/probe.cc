/*
 * Attempts one TLS handshake with an address and returns the cause of failure as text. An empty
 * result means either that the handshake succeeded or that the given certificate could not be used
 * for a comparison. dial resolves the address and connects a non-blocking socket, over which
 * ProbeHandshake then drives OpenSSL. The poll waits of both stages count down to a single
 * deadline, so time spent connecting shortens what the handshake gets.
 */
#include "crypto/tls/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane::tls {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because a negative timeout would make poll wait without limit; 5 ms past the end
// gives 0, an immediate check.
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A connected non-blocking socket, or the cause.
int dial(const std::string& address, Clock::time_point end, std::string& why) {
  // The last colon separates the port, since IPv6 hosts contain colons: "[::1]:443" splits into
  // "[::1]" and "443", and the brackets are then stripped for getaddrinfo.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    why = "missing port in address";
    return -1;
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    why = fmt::format("lookup {}: {}", host, ::gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  // Later failures overwrite this, so the last recorded cause is reported. After a success the
  // text is stale; callers must go by the descriptor.
  why = "no address";
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) continue;
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = fmt::format("connect: {}", std::strerror(errno));
      ::close(s);
      continue;
    }
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::poll(&p, 1, msLeft(end)) <= 0) {
      why = "connect: timed out";
    } else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      why = fmt::format("connect: {}", std::strerror(err));
    } else {
      // Setting fd ends the loop through its condition, and continue skips the close below.
      fd = s;
      continue;
    }
    ::close(s);
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

std::string ProbeHandshake(const std::string& address, const std::string& certificatePem,
                           const std::string& serverName, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string why;
  int fd = dial(address, end, why);
  if (fd < 0) return why;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<BIO, void (*)(BIO*)> in(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())),
                                          BIO_free_all);
  std::unique_ptr<X509, void (*)(X509*)> root(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr,
                                              X509_free);
  // The given certificate is the only trust anchor loaded; the system's CA store is not consulted.
  if (!ctx || !root || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root.get()) != 1) {
    ERR_clear_error();
    ::close(fd);
    return "";  // nothing to compare with: no diagnosis
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
  // ALPN wire format: a length byte, 2, then the two characters of "h2".
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl.get(), alpn, sizeof alpn);
  if (!serverName.empty()) {
    // The first call sends the name to the server (SNI), the second makes verification compare it
    // with the certificate. An empty name skips both.
    SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
    SSL_set1_host(ssl.get(), serverName.c_str());
  }
  // The SSL object does not take over the descriptor, so it is closed by hand on the way out.
  SSL_set_fd(ssl.get(), fd);
  std::string result;
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Waits for the direction OpenSSL asked for; calling SSL_connect again then resumes the
      // handshake.
      pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, msLeft(end)) <= 0) {
        result = "the TLS handshake timed out";
        break;
      }
      continue;
    }
    // Looked at first, because a rejected certificate also ends in a general handshake error that
    // would hide the reason.
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      result = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
      result = "the peer closed the connection during the TLS handshake";
    } else {
      char buf[256];
      ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
      result = fmt::format("TLS handshake failed: {}", buf);
    }
    break;
  }
  ERR_clear_error();
  ::close(fd);
  return result;
}

}  // namespace corvane::tls
