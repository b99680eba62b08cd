// The listening address of the metrics listener ("metrics.address"):
// "HOST:PORT" with HOST an IPv4 address, a bracketed IPv6 address or
// "localhost", and PORT 0 to 65535 (0: a port the system chooses).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace corvane::observe {

// The default: loopback only, on the port the profiling pages always had.
inline constexpr const char* kDefaultAddress = "127.0.0.1:8087";

struct ListenAddress {
  std::string Host;  // without brackets
  std::uint16_t Port = 0;
  std::string Text() const;  // brackets put back for IPv6
};

// Errors name the text and say what is wrong with it, e.g.
// `invalid metrics.address "0.0.0.0": no port (expected HOST:PORT)`.
Result<ListenAddress> ParseListenAddress(const std::string& text);

}  // namespace corvane::observe
