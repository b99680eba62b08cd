#include "server/globals/pool.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "primitives/log/log.h"

namespace corvane::globals {

namespace {

// A libpq keyword value in single quotes, with \ and ' escaped.
std::string quoteValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A libpqxx message on one line: it ends in a line break, and libpq's
// connection failures carry a hint on a second, indented line.
std::string trimmed(const char* what) {
  std::string s;
  for (const char* p = what ? what : ""; *p; ++p) {
    const bool space = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
    if (space) {
      if (!s.empty() && s.back() != ' ') s.push_back(' ');
    } else {
      s.push_back(*p);
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The first test is a prefix match, so 08001 and 08006 both count; the others need the whole code.
bool transientState(const std::string& state) {
  return state.rfind("08", 0) == 0 ||  // connection exception
         state == "57P01" ||            // admin_shutdown (pg_terminate_backend)
         state == "57P02" ||            // crash_shutdown
         state == "57P03" ||            // cannot_connect_now
         state == "40001" ||            // serialization_failure
         state == "40P01" ||            // deadlock_detected
         state == "53300";              // too_many_connections
}

}  // namespace

std::string ConnectionString(const std::string& user, const std::string& password,
                             const std::string& database, const std::string& address,
                             int connectTimeoutSeconds) {
  std::string host = address, port;
  // An IPv6 host contains colons itself, so brackets mark where it ends: [::1]:5432 gives host ::1
  // and port 5432. Without a leading bracket the last colon splits, so db:5432 gives db and 5432.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close != std::string::npos) {
      host = address.substr(1, close - 1);
      if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
    }
  } else if (auto colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  std::string s;
  auto add = [&](const char* key, const std::string& value) {
    // An empty value is left out altogether, so libpq applies its own default for that keyword.
    if (value.empty()) return;
    if (!s.empty()) s.push_back(' ');
    s += key;
    s.push_back('=');
    s += quoteValue(value);
  };
  add("host", host);
  add("port", port);
  add("user", user);
  add("password", password);
  add("dbname", database);
  add("connect_timeout", std::to_string(connectTimeoutSeconds));
  return s;
}

ConnectionPool::ConnectionPool(std::string conninfo, PoolOptions options)
    : conninfo_(std::move(conninfo)), options_(options) {
  for (int i = 0; i < options_.minIdleConns; ++i) {
    try {
      idle_.push_back(std::make_unique<pqxx::connection>(conninfo_));
      ++open_;
    } catch (const std::exception& e) {
      // Not fatal here: the first Run reports the failure.
      failedTry(trimmed(e.what()));
      log::Warnf("Opening an idle database connection failed: {}", trimmed(e.what()));
      break;
    }
  }
}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<pqxx::connection> ConnectionPool::acquire(bool& reused) {
  reused = false;
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < options_.poolSize; });
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      reused = true;
      return conn;
    }
    ++open_;  // reserve a place; given back below if the connection fails
  }
  try {
    return std::make_unique<pqxx::connection>(conninfo_);
  } catch (...) {
    std::lock_guard lock(mu_);
    --open_;
    freed_.notify_one();
    throw;
  }
}

void ConnectionPool::release(std::unique_ptr<pqxx::connection> conn) {
  std::lock_guard lock(mu_);
  if (conn && conn->is_open()) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  freed_.notify_one();
}

Status ConnectionPool::Run(const std::function<void(pqxx::work&)>& work) {
  std::string last;
  auto backoff = options_.minRetryBackoff;
  for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, options_.maxRetryBackoff);
    }
    std::unique_ptr<pqxx::connection> conn;
    bool reused = false;
    try {
      conn = acquire(reused);
      {
        pqxx::work tx(*conn);
        work(tx);
        tx.commit();
      }
      release(std::move(conn));
      succeeded();
      return Ok();
    } catch (const pqxx::in_doubt_error& e) {
      // The commit may or may not have happened: repeating it could apply
      // the work twice.
      if (conn) conn->disconnect();
      release(std::move(conn));
      return Fail(Error::New(trimmed(e.what())));
    } catch (const pqxx::broken_connection& e) {
      // An idle connection the server closed meanwhile (it stopped, say)
      // fails with a message that does not say so.
      last = reused ? "the pooled connection was closed by the server: " + trimmed(e.what()) : trimmed(e.what());
      if (conn) conn->disconnect();
      if (conn) release(std::move(conn));
    } catch (const pqxx::sql_error& e) {
      last = trimmed(e.what());
      bool transient = transientState(e.sqlstate());
      if (conn && transient) conn->disconnect();
      release(std::move(conn));
      if (!transient) return Fail(Error::New(last));
    } catch (const std::exception& e) {
      // Anything else (a range or conversion error in the work) is not
      // going to change on a second try; the connection is not trusted.
      if (conn) conn->disconnect();
      if (conn) release(std::move(conn));
      return Fail(Error::New(trimmed(e.what())));
    }
    // Every failed try is seen: an outage is otherwise silent for the
    // seconds the retries take.
    failedTry(last);
    log::Warnf("Database call failed (try {} of {}): {}", attempt + 1, options_.maxRetries + 1, last);
  }
  return Fail(Errorf("the database is unavailable ({} tries failed): {}", options_.maxRetries + 1, last));
}

void ConnectionPool::failedTry(const std::string& cause) {
  std::lock_guard lock(stateMu_);
  if (!failing_) failingSince_ = std::chrono::steady_clock::now();
  failing_ = cause;
}

void ConnectionPool::succeeded() {
  std::lock_guard lock(stateMu_);
  failing_.reset();
}

std::optional<std::string> ConnectionPool::Unavailable() const {
  std::lock_guard lock(stateMu_);
  if (!failing_) return std::nullopt;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - failingSince_).count();
  return fmt::format("every try for {:.1f} s failed, the last with: {}", seconds, *failing_);
}

}  // namespace corvane::globals
