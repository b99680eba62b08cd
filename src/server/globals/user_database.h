// UserDatabase: the user registry on PostgreSQL (tables "users" and
// "salts"), over a ConnectionPool. Every statement is parameterised; no
// value is ever spliced into SQL text.
//
// Thread safety: safe from any thread; the pool serves concurrent callers.
// Base keys are rebuilt in the process-wide core group (SetCoreGroup), which
// must be set before users are read; a stored base key outside that group
// stops the process with the group's NewIntFromBytes message.
#pragma once

#include <memory>
#include <string>

#include "server/globals/pool.h"
#include "server/globals/user.h"

namespace corvane::globals {

class UserDatabase final : public UserRegistry {
 public:
  explicit UserDatabase(std::unique_ptr<ConnectionPool> pool);

  // Creates "users" and then "salts" if absent; the first failure logs at
  // WARN "Unable to create database schema! ..." and is returned.
  Status CreateSchema();

  // ErrNoRows when the ID has no row; other failures carry the database
  // error's text. Both log "Unable to find user ..." at ERROR.
  Result<std::unique_ptr<User>> GetUser(const id::User& id) override;
  // The same lookup by the exact "id" column text (GetUser passes the
  // identifier's Base64 text); rows written by other tools may hold text
  // that is not Base64, which reads back as the zero identifier.
  Result<std::unique_ptr<User>> GetUserByText(const std::string& idText);
  void UpsertUser(std::shared_ptr<User> user) override;
  void DeleteUser(const id::User& id) override;
  // Refuses once more than kMaxSalts salts are stored for the user; a failed
  // count or insert is logged and returned.
  Status InsertSalt(const id::User& id, std::span<const std::uint8_t> salt) override;
  std::int64_t CountUsers() override;
  // The pool's Unavailable.
  std::optional<std::string> Unavailable() const override { return pool_->Unavailable(); }

 private:
  std::unique_ptr<ConnectionPool> pool_;
};

// The database backend, or why it cannot be used (no fallback).
Result<std::unique_ptr<UserRegistry>> OpenUserDatabase(const std::string& user, const std::string& password,
                                                       const std::string& database, const std::string& address,
                                                       const PoolOptions& options);

// NewUserRegistry with explicit pool settings (NewUserRegistry uses the
// defaults: 10 retries per query, at least 1 idle connection).
std::unique_ptr<UserRegistry> NewUserRegistryWithOptions(const std::string& user,
                                                         const std::string& password,
                                                         const std::string& database,
                                                         const std::string& address,
                                                         const PoolOptions& options);

// The standard Base64 (padded) text of 32 bytes and its strict decoding;
// exposed for the tests of the row conversion.
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace corvane::globals
