#include "tools/localnet/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>

namespace corvane::localrun {

namespace {

// Binds 127.0.0.1:port (0: any) and gives the port bound, 0 when it cannot.
int bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  int got = 0;
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

// The first port the kernel hands out as the source of outgoing connections.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 32768;
  return low;
}

}  // namespace

// A port the kernel hands to outgoing connections can be taken by any of
// them while a node restarts its server on that port (its own dials among
// them), so the port is drawn below that range, where only a bind takes
// it; the system's choice is the fallback.
int FreeLoopbackPort() {
  constexpr int kLowest = 10000;
  static std::mutex mu;
  static std::mt19937 draw{std::random_device{}()};
  const int low = ephemeralLow();
  if (low > kLowest + 1000) {
    std::uniform_int_distribution<int> pick(kLowest, low - 1);
    for (int i = 0; i < 100; ++i) {
      int port = 0;
      {
        std::lock_guard lock(mu);
        port = pick(draw);
      }
      if (bindable(port) == port) return port;
    }
  }
  return bindable(0);
}

}  // namespace corvane::localrun
