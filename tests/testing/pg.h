// A database of its own for a test, on the throw-away PostgreSQL server of
// scripts/pg-test-server (which exports CORVANE_TEST_PG_*). Made in the
// constructor, dropped (with its connections) in the destructor, so tests
// that use it may run in parallel.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "server/globals/pool.h"

namespace corvane::testing {

struct PgServer {
  std::string host, port, user, password, db;
  std::string Address() const { return host + ":" + port; }
  std::string Connection(const std::string& dbname) const {
    return globals::ConnectionString(user, password, dbname, Address(), 5);
  }
};

// The test server, or nothing when the variables are not set.
inline std::optional<PgServer> PgServerFromEnvironment() {
  const char* names[] = {"CORVANE_TEST_PG_HOST", "CORVANE_TEST_PG_PORT", "CORVANE_TEST_PG_USER",
                         "CORVANE_TEST_PG_PASSWORD", "CORVANE_TEST_PG_DB"};
  std::string v[5];
  for (int i = 0; i < 5; ++i) {
    const char* s = std::getenv(names[i]);
    if (s == nullptr) return std::nullopt;
    v[i] = s;
  }
  return PgServer{v[0], v[1], v[2], v[3], v[4]};
}

class TestDatabase {
 public:
  // Creates database "<prefix>_<pid>_<n>" (throws pqxx errors on failure).
  TestDatabase(PgServer server, const std::string& prefix) : server_(std::move(server)) {
    static std::atomic<int> counter{0};
    name_ = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    admin("CREATE DATABASE " + name_);
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase() {
    try {
      admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // Left for the server's own removal at the end of the run.
    }
  }

  const std::string& Name() const { return name_; }
  const PgServer& Server() const { return server_; }

  // Runs SQL in this database, in a transaction of its own.
  pqxx::result Exec(const std::string& sql) {
    pqxx::connection c(server_.Connection(name_));
    pqxx::work tx(c);
    pqxx::result r = tx.exec(sql);
    tx.commit();
    return r;
  }

 private:
  void admin(const std::string& sql) {
    pqxx::connection c(server_.Connection(server_.db));
    pqxx::nontransaction tx(c);
    tx.exec(sql);
  }

  PgServer server_;
  std::string name_;
};

}  // namespace corvane::testing
