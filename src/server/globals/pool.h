// A small PostgreSQL connection pool over libpqxx for the user database.
//
// Run() executes one unit of work in a transaction on a pooled connection.
// When the connection is lost or the server reports a transient condition
// (connection failure, administrator shutdown, serialization failure,
// deadlock, too many connections) before the transaction commits, the work
// is rolled back by the server and is run again on a fresh connection, at
// most maxRetries times, with a doubling pause between tries. A commit whose
// outcome is unknown is reported, never repeated. libpqxx exceptions never
// leave this class: failures come back as Error values.
//
// Thread safety: any number of threads may call Run at once; each holds a
// connection of its own for the duration of its work (waiting while
// poolSize connections are in use). Idle connections are kept, and at least
// minIdleConns are opened at construction when the server can be reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "base/error.h"

namespace corvane::globals {

struct PoolOptions {
  int maxRetries = 10;
  int minIdleConns = 1;
  int poolSize = 10;
  std::chrono::milliseconds minRetryBackoff{100};
  std::chrono::milliseconds maxRetryBackoff{1000};
  int connectTimeoutSeconds = 5;
};

// The libpq connection string for user, password, database and an address
// "host:port" (a bare host uses the default port; "[v6]:port" is accepted).
// Every value is quoted, so no argument can add keywords of its own.
std::string ConnectionString(const std::string& user, const std::string& password,
                             const std::string& database, const std::string& address,
                             int connectTimeoutSeconds);

class ConnectionPool {
 public:
  ConnectionPool(std::string conninfo, PoolOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Runs `work` in a transaction and commits it. `work` may be called more
  // than once (see above), so it must not have effects outside the
  // transaction other than filling its own results.
  Status Run(const std::function<void(pqxx::work&)>& work);

  const PoolOptions& Options() const { return options_; }

  // Why the database cannot be used now: the cause of the last failed try
  // and how long tries have failed, when the last try failed on the
  // connection or a transient condition and none has succeeded since;
  // nothing while the database answers.
  std::optional<std::string> Unavailable() const;

 private:
  // `reused`: the connection was an idle one (opened by an earlier call).
  std::unique_ptr<pqxx::connection> acquire(bool& reused);
  void release(std::unique_ptr<pqxx::connection> conn);

  const std::string conninfo_;
  const PoolOptions options_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  int open_ = 0;  // connections handed out or idle

  // The outage seen by the tries (Unavailable); guarded by stateMu_.
  void failedTry(const std::string& cause);
  void succeeded();
  mutable std::mutex stateMu_;
  std::optional<std::string> failing_;
  std::chrono::steady_clock::time_point failingSince_{};
};

}  // namespace corvane::globals
