// The node's HTTP listener for its operator's monitoring, on its own
// address ("metrics.address", loopback by default):
//   /metrics        the registry in the Prometheus text format 0.0.4
//   /healthz        200 "ok" while the process answers
//   /readyz         200 "ready", or 503 with the reason the node is not
//   /debug/pprof/*  the profiling pages, when they are switched on
// Only GET (and HEAD) are served. Requests are small and few: four worker
// threads, 5 s read and write limits, bodies refused.
//
// Thread safety: Start, Port and Stop may be called from any thread; the
// readiness and profile functions are called on the listener's threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "primitives/metrics/metrics.h"
#include "server/observe/address.h"

namespace httplib {
class Server;
}

namespace corvane::observe {

struct Readiness {
  bool Ready = false;
  std::string Why;  // why not, when not ready
};

struct ProfilePageResult {
  int Status = 404;
  std::string Body;
};

struct Settings {
  ListenAddress Address;
  metrics::Registry* Registry = &metrics::Default();
  // Empty: never ready.
  std::function<Readiness()> Ready;
  // Empty: the profiling pages answer 404.
  std::function<ProfilePageResult(const std::string& path)> Profile;
};

class Listener {
 public:
  // Binds the address and starts serving. Errors: "listen tcp ADDRESS:
  // <reason>" (a port in use says "Address already in use").
  static Result<std::unique_ptr<Listener>> Start(Settings settings);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port (the chosen one when the address asked for port 0).
  int Port() const { return port_; }
  // "http://HOST:PORT".
  std::string Url() const;
  // Stops serving and joins the listener's thread. Idempotent.
  void Stop();

 private:
  Listener() = default;
  Settings s_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace corvane::observe
