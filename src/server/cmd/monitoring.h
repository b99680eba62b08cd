// What the node shows its operator's monitoring: the metrics listener
// (/metrics, /healthz, /readyz and, with --profile, the profiling pages) on
// "metrics.address", the gauges read from the running node at each scrape,
// and the status of the gRPC health service, kept equal to /readyz.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "server/cmd/conf/config.h"
#include "server/internal/instance/instance.h"
#include "server/observe/listener.h"

namespace corvane::cmd {

// "metrics.address" of the configuration: the default (127.0.0.1:8087)
// when the key is absent, nothing when it is empty (the listener is off),
// an error naming the text when it is not HOST:PORT.
Result<std::optional<observe::ListenAddress>> MetricsAddress(const conf::Config& config);

// Calls `use` with the running instance and returns true; false (without
// calling) before the instance exists and once a stop was asked for.
using WithInstance = std::function<bool(const std::function<void(internal::Instance&)>& use)>;

// Whether a node is ready for traffic: registered and holding a network
// definition (both implied by an activity of WAITING to COMPLETED, and the
// definition is checked too), and its last poll of the permissioning
// server answered no longer than `pollAge` ago.
observe::Readiness NodeReadiness(internal::Instance& instance, std::chrono::nanoseconds pollAge);

// The readiness limit on the age of the last answered poll: 20 poll
// periods, at least 2 s.
std::chrono::nanoseconds ReadyPollAge(const internal::Instance& instance);

class Monitoring {
 public:
  // Starts the listener when an address is given, and the thread that
  // keeps the gRPC health status equal to readiness (every 100 ms).
  static Result<std::unique_ptr<Monitoring>> Start(std::optional<observe::ListenAddress> address, bool profile,
                                                   WithInstance withInstance);
  ~Monitoring();
  // The listener's URL ("http://127.0.0.1:8087"), empty when it is off.
  std::string Url() const;
  // Sets the health status NOT_SERVING, then stops the thread and the
  // listener. Idempotent.
  void Stop();

 private:
  Monitoring() = default;
  void watch();
  WithInstance with_;
  std::unique_ptr<observe::Listener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace corvane::cmd
