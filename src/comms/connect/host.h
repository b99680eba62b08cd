// A peer the node talks to: another node, its gateway or the permissioning
// server.
//
// This is the part of a host that rounds need: its identifier text (a node's
// identifier text, a gateway's with "-Gateway", or "Permissioning"). The
// address, certificate, tokens and connection come with the comms layer.
// Hosts are shared (std::shared_ptr) by the host map, circuits and handlers;
// the identifier never changes after construction, so GetId is safe from any
// thread.
#pragma once

#include <string>
#include <utility>

namespace corvane::connect {

class Host {
 public:
  explicit Host(std::string id) : id_(std::move(id)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& GetId() const { return id_; }

 private:
  std::string id_;
};

}  // namespace corvane::connect
