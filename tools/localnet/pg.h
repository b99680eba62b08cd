// A throw-away PostgreSQL cluster for a local network: initdb into a
// directory of its own (owned by the postgres user when the runner is
// root), a server on a free loopback port with its socket in that
// directory, one database per node, a random password for the one account.
// Stop (or the destructor) stops the server and removes the directory.
// Halt and Resume stop the server and start it again on its own data
// directory and port, for an outage of the database while the nodes run.
#pragma once

#include <memory>
#include <mutex>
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
  // Stops the server (pg_ctl on the cluster's data directory, fast mode:
  // open connections are ended) and waits until it is gone.
  Status Halt();
  // Starts the halted server again with the same data, port and socket
  // directory, and waits until it accepts connections.
  Status Resume();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

 private:
  PgCluster() = default;
  std::vector<std::string> asOwner(std::vector<std::string> argv) const;
  // pg_ctl start on port_; true when the server accepts connections.
  bool startServer();

  std::string bindir_, dir_, logDir_;
  std::string user_ = "corvane";
  std::string password_;
  int port_ = 0;
  std::mutex mu_;  // Halt, Resume and Stop one at a time
  bool running_ = false;
  bool root_ = false;
};

}  // namespace corvane::localrun
