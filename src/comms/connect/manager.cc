/*
 * Keeps the hosts in a map behind a reader-writer lock: lookups and listings share it, while
 * adding a host and StopDialing() take it exclusively.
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
  // String() locks the host and formats all its settings, so it is skipped when neither log output
  // would show the line.
  if (log::Level::Debug >= log::StdoutThreshold() || log::Level::Debug >= log::LogThreshold()) {
    log::Debugf("Adding host: {}", host->String());
  }
  std::unique_lock lock(mu_);
  // Flag and map change under the same lock, so a host added during StopDialing() is stopped
  // either here or by the loop there.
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
    std::shared_lock lock(mu_);
    // Copying the pointers lets Disconnect() run without the map lock and keeps alive any host
    // replaced meanwhile.
    for (const auto& [id, h] : connections_) hosts.push_back(h);
  }
  for (const auto& h : hosts) h->Disconnect();
}

std::string Manager::String() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& [id, h] : connections_) out += fmt::format("[{}]: {}", id, h->String());
  return out;
}

}  // namespace corvane::connect
