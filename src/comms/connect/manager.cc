/*
 * Keeps the hosts in one map under a reader-writer lock: lookups share it, adding and StopDialing
 * take it exclusively. The five-argument AddHost builds a host, then hands it to the other
 * overload, the single place that inserts. Stopping dialing is permanent here, since nothing
 * resets the flag.
 */
#include "comms/connect/manager.h"

#include <vector>

#include "primitives/log/log.h"

namespace corvane::connect {

Result<std::shared_ptr<Host>> Manager::AddHost(std::string id, std::string address, std::string certificate,
                                               bool unlimitedRetries, bool enableAuth) {
  auto h = NewHost(std::move(id), std::move(address), std::move(certificate), unlimitedRetries, enableAuth,
                   timing_);
  if (!h) return Fail(h.error());
  AddHost(*h);
  return *h;
}

void Manager::AddHost(std::shared_ptr<Host> host) {
  if (log::Level::Debug >= log::StdoutThreshold() || log::Level::Debug >= log::LogThreshold()) {
    log::Debugf("Adding host: {}", host->String());
  }
  std::unique_lock lock(mu_);
  // Checked under the same lock as the insertion, so a host added concurrently with StopDialing
  // cannot miss the stop.
  if (stopDialing_) host->StopDialing();
  connections_[host->GetId()] = std::move(host);
}

std::shared_ptr<Host> Manager::GetHost(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

void Manager::StopDialing() {
  std::unique_lock lock(mu_);
  stopDialing_ = true;
  for (const auto& [id, h] : connections_) h->StopDialing();
}

void Manager::DisconnectAll() {
  std::vector<std::shared_ptr<Host>> hosts;
  {
    // Copying the pointers lets Disconnect run without mu_ held, and keeps replaced hosts alive
    // meanwhile.
    std::shared_lock lock(mu_);
    for (const auto& [id, h] : connections_) hosts.push_back(h);
  }
  for (const auto& h : hosts) h->Disconnect();
}

bool Manager::HasHostAt(std::string_view ip) const {
  if (ip.empty()) return false;
  std::shared_lock lock(mu_);
  for (const auto& [id, h] : connections_) {
    if (h->IsDynamicHost()) continue;
    std::string_view a = h->GetAddress();
    // The last colon precedes the port: "[::1]:80" becomes "[::1]", then "::1"; an address without
    // a colon never matches.
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) continue;
    a = a.substr(0, colon);
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    if (a == ip) return true;
  }
  return false;
}

std::string Manager::String() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& [id, h] : connections_) out += fmt::format("[{}]: {}", id, h->String());
  return out;
}

}  // namespace corvane::connect
