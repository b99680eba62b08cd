// A throw-away PostgreSQL cluster for a local network: initdb into a
// directory of its own (owned by the postgres user when the runner is
// root), a server on a free loopback port with its socket in that
// directory, one database per node, a random password for the one account.
// Stop (or the destructor) stops the server and removes the directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::localrun {

class PgCluster {
 public:
  // Starts the cluster with `databases` created in it; `logDir` receives
  // the commands' output and the server log.
  static Result<std::unique_ptr<PgCluster>> Start(const std::vector<std::string>& databases,
                                                  const std::string& logDir);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  void Stop();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

 private:
  PgCluster() = default;
  std::vector<std::string> asOwner(std::vector<std::string> argv) const;

  std::string bindir_, dir_, logDir_;
  std::string user_ = "corvane";
  std::string password_;
  int port_ = 0;
  bool running_ = false;
  bool root_ = false;
};

}  // namespace corvane::localrun
