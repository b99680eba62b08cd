/*
 * Turns the text of a listening address into host and port, and back. Parsing splits off the port
 * by one of two routes, bracketed or plain, checks the host as each route requires, then checks
 * the port in one shared place. The first fault found ends it with an error quoting the whole
 * text.
 */
#include "server/observe/address.h"

#include <arpa/inet.h>

#include <charconv>

namespace corvane::observe {

std::string ListenAddress::Text() const {
  return (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

Result<ListenAddress> ParseListenAddress(const std::string& text) {
  auto bad = [&](const std::string& why) {
    return Fail(Errorf("invalid metrics.address \"{}\": {}", text, why));
  };
  ListenAddress a;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return bad("unclosed '[' (expected [IPv6]:PORT)");
    // For "[::1]:8087" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the port text starts at index 6.
    a.Host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return bad("no port (expected [IPv6]:PORT)");
    port = text.substr(close + 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, a.Host.c_str(), &v6) != 1) return bad("\"" + a.Host + "\" is not an IPv6 address");
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return bad("no port (expected HOST:PORT)");
    a.Host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.Host.empty()) return bad("no host (expected HOST:PORT; 127.0.0.1 for loopback)");
    // The split was at the last colon, so a bare "::1:80" arrives here with host "::1".
    if (a.Host.find(':') != std::string::npos) return bad("an IPv6 address needs brackets ([IPv6]:PORT)");
    in_addr v4{};
    if (a.Host != "localhost" && ::inet_pton(AF_INET, a.Host.c_str(), &v4) != 1) {
      return bad("\"" + a.Host + "\" is not an IPv4 address, a bracketed IPv6 address or localhost");
    }
  }
  if (port.empty()) return bad("no port (expected HOST:PORT)");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit, so "80x" is caught by the end check rather than by the
  // error code.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("port \"" + port + "\" is not a number from 0 to 65535");
  }
  a.Port = static_cast<std::uint16_t>(value);
  return a;
}

}  // namespace corvane::observe
