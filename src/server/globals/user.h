// The user registry: one record per registered client (User) and the store
// that keeps them (UserRegistry), with two backends: UserMap in memory and
// UserDatabase on PostgreSQL (user_database.h). NewUserRegistry picks the
// database and falls back to the map when the database cannot be set up.
//
// Ownership and threads: GetUser hands out a fresh copy that belongs to the
// caller. UpsertUser takes the caller's object (shared, so the caller may
// keep reading it) and the caller must not modify it afterwards. Every
// registry operation is safe from any thread at once. The process-wide core
// group is set once at start-up, before any registry is made, and read-only
// afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "crypto/nonce/nonce.h"
#include "crypto/signature/rsa/rsa.h"
#include "primitives/id/id.h"

namespace corvane::globals {

// Errors of the package, compared by identity (e.Is(...)).
extern const Error ErrUserNotFound;         // "user not found in user registry"
extern const Error ErrSaltIncorrectLength;  // "salt of incorrect length, must be 256 bits"
extern const Error ErrUserIDTooShort;       // "User id length too short"
// The database backend's GetUser for an identifier with no row.
extern const Error ErrNoRows;  // "no rows in result set"

// True for the errors a lookup gives when no such user exists: the map's
// ErrUserNotFound and the database's ErrNoRows.
bool IsUserNotFound(const Error& e);

// Most salts the map backend records per user; the database backend refuses
// once more than this many are stored.
inline constexpr std::size_t kMaxSalts = 300;

class UserMap;

// One registered client. Not copyable (it owns its lock); DeepCopy makes an
// independent copy.
class User {
 public:
  User() = default;
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  id::User ID;
  cyclic::Int BaseKey;
  rsa::PublicKey RsaPublicKey;  // Empty() when the client has none
  nonce::Nonce Nonce;
  bool IsRegistered = false;

  // The record's lock: held while it is copied or its salts change.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // A new user with the same ID, a copy of BaseKey (same group), the nonce
  // and IsRegistered, and the public key copied through its PEM form (an
  // ERROR line and no key if that fails). Salts are not copied. The caller
  // holds the lock if others may change this user meanwhile.
  std::unique_ptr<User> DeepCopy() const;

 private:
  friend class UserMap;
  std::vector<std::vector<std::uint8_t>> salts;  // the map backend's record
  std::mutex mu_;
};

// DeepCopy of a possibly absent user (absent gives absent).
std::unique_ptr<User> DeepCopy(const User* u);

// The store both backends implement. Safe from any thread.
class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  // A new, unstored user (the shared procedure NewUser below).
  virtual std::unique_ptr<User> NewUser(const cyclic::Group& group);
  // A copy of the stored user, or an error (see IsUserNotFound).
  virtual Result<std::unique_ptr<User>> GetUser(const id::User& id) = 0;
  // Stores the user, replacing any user with the same ID; failures are
  // logged, not reported.
  virtual void UpsertUser(std::shared_ptr<User> user) = 0;
  // Removes the user; failures are logged, not reported.
  virtual void DeleteUser(const id::User& id) = 0;
  // Records a salt for the user, or an error.
  virtual Status InsertSalt(const id::User& id, std::span<const std::uint8_t> salt) = 0;
  // The number of stored users (0 when it cannot be counted).
  virtual std::int64_t CountUsers() = 0;
  // Why the store cannot be used now (a database that does not answer),
  // for the errors of the work it holds up; nothing when it can.
  virtual std::optional<std::string> Unavailable() const { return std::nullopt; }
};

// A new, unstored user: the process-wide counter (shared by both backends,
// atomic) gives n = 1, 2, 3, ...; ID = NewUserFromUints(0, 0, 0, n);
// BaseKey = SHA-256 of the UTF-8 form of code point 40000 + n (U+FFFD when
// that is not a valid code point) as an element of `group`; no key, a zero
// nonce, not registered, no salts.
std::unique_ptr<User> NewUser(const cyclic::Group& group);

// The in-memory backend: a concurrent map from ID to the stored object.
class UserMap final : public UserRegistry {
 public:
  UserMap();
  ~UserMap() override;
  Result<std::unique_ptr<User>> GetUser(const id::User& id) override;
  void UpsertUser(std::shared_ptr<User> user) override;
  void DeleteUser(const id::User& id) override;
  // ErrUserNotFound when absent; refuses (with an ERROR line) once kMaxSalts
  // salts are recorded.
  Status InsertSalt(const id::User& id, std::span<const std::uint8_t> salt) override;
  std::int64_t CountUsers() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The registry of the node: a UserDatabase over a pool configured with the
// four arguments (address "host:port"), or, when its schema cannot be
// created, an empty UserMap (logged). Never fails.
std::unique_ptr<UserRegistry> NewUserRegistry(const std::string& user, const std::string& password,
                                              const std::string& database,
                                              const std::string& address);

// The process-wide cMix group the database backend rebuilds base keys in.
// A second SetCoreGroup logs at CRITICAL and stops the process with
// "Cannot set the core group twice".
void SetCoreGroup(const cyclic::Group& group);
// Null until SetCoreGroup.
const cyclic::Group* CoreGroup();

}  // namespace corvane::globals
