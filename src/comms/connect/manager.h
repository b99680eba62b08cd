// The node's hosts: one concurrent map from identifier text to host.
//
// Safe for concurrent use. Adding a host under an identifier already
// present replaces the old entry (which stays usable by whoever still holds
// it).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "comms/connect/host.h"
#include "comms/connect/timing.h"

namespace corvane::connect {

class Manager {
 public:
  explicit Manager(Timing timing = {}) : timing_(std::move(timing)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  virtual ~Manager() = default;

  // NewHost with those arguments; stores the host (logging "Adding host:
  // <host>" at DEBUG) and returns it. On error nothing is stored.
  Result<std::shared_ptr<Host>> AddHost(std::string id, std::string address, std::string certificate,
                                        bool unlimitedRetries, bool enableAuth);
  // Stores a host made elsewhere (dynamic hosts).
  void AddHost(std::shared_ptr<Host> host);
  // The host stored under `id`, or null.
  std::shared_ptr<Host> GetHost(const std::string& id) const;
  // Disconnect() on every host; the hosts stay.
  void DisconnectAll();
  // StopDialing() on every host, and on every host added later.
  void StopDialing();
  // "[<id>]: <host text>" for every host, concatenated.
  std::string String() const;
  // Whether a host other than a dynamic one has an address whose host part
  // is exactly `ip` (an IPv4 or IPv6 literal, without brackets).
  bool HasHostAt(std::string_view ip) const;

  const Timing& GetTiming() const { return timing_; }

 protected:
  const Timing timing_;

 private:
  mutable std::shared_mutex mu_;
  bool stopDialing_ = false;  // under mu_
  std::unordered_map<std::string, std::shared_ptr<Host>> connections_;
};

}  // namespace corvane::connect
