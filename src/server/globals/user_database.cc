/*
 * Stores user records and their salts in PostgreSQL and turns table rows back into User objects.
 * The UserDatabase methods wrap their SQL in a callable that the pool's Run executes in a
 * transaction, possibly more than once, so each callable resets or overwrites the results it
 * fills. Reads go from row to plain userRow to decodeUser, which needs the core group; writes
 * flatten the User to bytes and text first. CreateSchema has to succeed before the other
 * statements can rely on the tables. The functions at the end build the pool, create the schema
 * and, in the fallback variant, switch to the in-memory map.
 */
#include "server/globals/user_database.h"

#include <chrono>
#include <optional>

#include <fmt/ranges.h>

#include "primitives/log/log.h"

namespace corvane::globals {

namespace {

using Clock = std::chrono::system_clock;

// The table has no column for a lifetime, so a nonce read back gets this one, whatever TTL it had
// when it was stored.
constexpr auto kNonceTTL = std::chrono::seconds(180);

constexpr char kCreateUsers[] =
    "CREATE TABLE IF NOT EXISTS users ("
    "id text PRIMARY KEY, "
    "base_key bytea, "
    "rsa_public_key bytea, "
    "nonce bytea, "
    "nonce_timestamp timestamp with time zone, "
    "is_registered boolean)";
// No foreign key ties user_id to users: a salt can be recorded for an identifier that has no user
// row.
constexpr char kCreateSalts[] = "CREATE TABLE IF NOT EXISTS salts (salt bytea, user_id text)";
// The timestamp comes back as whole microseconds since 1970 (the column's
// own precision), exact for every value the column can hold.
constexpr char kSelectUser[] =
    "SELECT id, base_key, rsa_public_key, nonce, "
    "floor(extract(epoch FROM nonce_timestamp) * 1000000)::bigint, is_registered "
    "FROM users WHERE id = $1";
// EXCLUDED is the row the INSERT proposed, so on a conflict each column but id takes the new
// value, including a NULL timestamp that clears an older one. The timestamp arrives as text, hence
// the cast on $5.
constexpr char kUpsertUser[] =
    "INSERT INTO users (id, base_key, rsa_public_key, nonce, nonce_timestamp, is_registered) "
    "VALUES ($1, $2, $3, $4, $5::timestamptz, $6) "
    "ON CONFLICT (id) DO UPDATE SET base_key = EXCLUDED.base_key, "
    "rsa_public_key = EXCLUDED.rsa_public_key, nonce = EXCLUDED.nonce, "
    "nonce_timestamp = EXCLUDED.nonce_timestamp, is_registered = EXCLUDED.is_registered";
constexpr char kDeleteUser[] = "DELETE FROM users WHERE id = $1";
constexpr char kCountUsers[] = "SELECT count(*) FROM users";
constexpr char kCountSalts[] = "SELECT count(*) FROM salts WHERE user_id = $1";
constexpr char kInsertSalt[] = "INSERT INTO salts (salt, user_id) VALUES ($1, $2)";

pqxx::binarystring bytea(std::span<const std::uint8_t> b) {
  return pqxx::binarystring(b.data(), b.size());
}

// NULL and an empty bytea both come back as an empty vector, so callers cannot tell them apart.
std::vector<std::uint8_t> bytesOf(const pqxx::field& f) {
  if (f.is_null()) return {};
  pqxx::binarystring b(f);
  return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
}

// A point in time as timestamptz text in UTC with microseconds (the
// column's precision; finer digits are dropped).
std::string timestampText(Clock::time_point t) {
  using namespace std::chrono;
  // Flooring, unlike truncation, keeps the time of day non-negative before 1970: -1 microsecond
  // falls on day -1 and prints as 1969-12-31 23:59:59.999999+00.
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd(day);
  hh_mm_ss<microseconds> hms(us - day);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// The values of one "users" row, taken out of the transaction before they
// are turned into a User.
struct userRow {
  std::string id;
  std::vector<std::uint8_t> baseKey;
  std::vector<std::uint8_t> rsaPublicKey;
  std::vector<std::uint8_t> nonce;
  std::optional<std::int64_t> nonceMicros;
  bool isRegistered = false;
};

// Bad column contents do not fail the lookup here: an unreadable identifier or public key is
// replaced by a zero or absent value and the rest of the row is still used. Callers therefore
// cannot take the returned ID to equal the one they asked for.
std::unique_ptr<User> decodeUser(const userRow& row, const cyclic::Group& group) {
  auto u = std::make_unique<User>();
  auto idBytes = DecodeBase64(row.id);
  if (!idBytes) {
    log::Errorf("decodeUser: Got error decoding user ID: {}, Returning zero ID instead",
                idBytes.error().Full());
    u->ID = id::ZeroUser;
  } else if (idBytes->size() != id::ArrIDLen) {
    // Valid Base64 of the wrong length gets a default identifier without a log line; the copy
    // below relies on the exact size to stay within the array.
    u->ID = id::User{};
  } else {
    std::array<std::uint8_t, id::ArrIDLen> a{};
    std::copy(idBytes->begin(), idBytes->end(), a.begin());
    u->ID = id::User(a);
  }
  u->BaseKey = group.NewIntFromBytes(row.baseKey);
  u->IsRegistered = row.isRegistered;
  if (!row.rsaPublicKey.empty()) {
    auto key = rsa::LoadPublicKeyFromPem(std::span<const std::uint8_t>(row.rsaPublicKey));
    if (key) {
      u->RsaPublicKey = std::move(*key);
    } else {
      // The user is still returned, with RsaPublicKey left empty; the stored bytes are logged as
      // decimal numbers.
      log::Errorf("Unable to convert PEM to public key: [{}]\n{}",
                  fmt::join(row.rsaPublicKey, " "), key.error().Full());
    }
  }
  // A NULL timestamp leaves the generation time at the epoch, which is the value UpsertUser stores
  // as NULL, so the pair round-trips. Expiry is recomputed: 1500000 microseconds gives a GenTime
  // of 1.5 s and an ExpiryTime of 181.5 s after the epoch.
  Clock::time_point gen{};
  if (row.nonceMicros) {
    gen = Clock::time_point(std::chrono::microseconds(*row.nonceMicros));
  }
  u->Nonce.GenTime = gen;
  u->Nonce.TTL = kNonceTTL;
  u->Nonce.ExpiryTime = gen + kNonceTTL;
  // A stored nonce of another length is cut to the array's size, or fills only its front and
  // leaves the remaining bytes as the new User had them.
  std::size_t n = std::min(row.nonce.size(), u->Nonce.Value.size());
  std::copy_n(row.nonce.begin(), n, u->Nonce.Value.begin());
  return u;
}

}  // namespace

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) { return id::DecodeBase64(text); }

UserDatabase::UserDatabase(std::unique_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

Status UserDatabase::CreateSchema() {
  // Each statement gets its own transaction, so a failure on salts leaves users in place. IF NOT
  // EXISTS makes a later call harmless, but it also leaves an existing table's columns as they
  // are.
  for (const char* stmt : {kCreateUsers, kCreateSalts}) {
    auto s = pool_->Run([&](pqxx::work& tx) { tx.exec(stmt); });
    if (!s) {
      log::Warnf("Unable to create database schema! {}", s.error().Full());
      return s;
    }
  }
  return Ok();
}

Result<std::unique_ptr<User>> UserDatabase::GetUser(const id::User& id) {
  return GetUserByText(id.String());
}

Result<std::unique_ptr<User>> UserDatabase::GetUserByText(const std::string& idText) {
  std::optional<userRow> row;
  auto s = pool_->Run([&](pqxx::work& tx) {
    // Run may call this again after a failed try, so a row from the earlier try must not survive
    // into one that finds nothing.
    row.reset();
    pqxx::result r = tx.exec_params(kSelectUser, idText);
    if (r.empty()) return;
    const pqxx::row& f = r[0];
    userRow v;
    // The indexes follow the column order of kSelectUser; change both together. NULL is checked
    // first because converting a NULL field with as throws.
    v.id = f[0].is_null() ? "" : f[0].as<std::string>();
    v.baseKey = bytesOf(f[1]);
    v.rsaPublicKey = bytesOf(f[2]);
    v.nonce = bytesOf(f[3]);
    if (!f[4].is_null()) v.nonceMicros = f[4].as<std::int64_t>();
    v.isRegistered = !f[5].is_null() && f[5].as<bool>();
    row = std::move(v);
  });
  // A missing row is a successful transaction for the pool; it becomes an error only here, so it
  // is neither retried nor taken for an outage.
  if (s && !row) s = Fail(ErrNoRows);
  if (!s) {
    log::Errorf("Unable to find user {}", idText);
    return Fail(s.error());
  }
  // Checked after the query, so an absent user gives ErrNoRows even while no group is set.
  const cyclic::Group* group = CoreGroup();
  if (group == nullptr) {
    return Fail(Errorf("cannot read user {}: the core group is not set", idText));
  }
  return decodeUser(*row, *group);
}

void UserDatabase::UpsertUser(std::shared_ptr<User> user) {
  if (!user) return;
  // The values are computed once, before Run, so a repeated try sends exactly the same row. An
  // absent key is written as zero bytes, which decodeUser reads as no key.
  std::vector<std::uint8_t> baseKey = user->BaseKey.Bytes();
  std::vector<std::uint8_t> pem;
  if (!user->RsaPublicKey.Empty()) pem = rsa::CreatePublicKeyPem(user->RsaPublicKey);
  auto nonceValue = user->Nonce.Value;
  std::optional<std::string> stamp;
  // A GenTime at the epoch means the nonce was never generated, and is stored as NULL.
  if (user->Nonce.GenTime != Clock::time_point{}) stamp = timestampText(user->Nonce.GenTime);
  std::string key = user->ID.String();
  bool registered = user->IsRegistered;
  auto s = pool_->Run([&](pqxx::work& tx) {
    if (stamp) {
      tx.exec_params(kUpsertUser, key, bytea(baseKey), bytea(pem), bytea(nonceValue), *stamp,
                     registered);
    } else {
      tx.exec_params(kUpsertUser, key, bytea(baseKey), bytea(pem), bytea(nonceValue), nullptr,
                     registered);
    }
  });
  if (!s) log::Errorf("Unable to upsert user \"{}\"! {}", user->ID, s.error().Full());
}

void UserDatabase::DeleteUser(const id::User& id) {
  auto s = pool_->Run([&](pqxx::work& tx) { tx.exec_params(kDeleteUser, id.String()); });
  if (!s) log::Warnf("Unable to delete user \"{}\"! {}", id, s.error().Full());
}

std::int64_t UserDatabase::CountUsers() {
  std::int64_t n = 0;
  auto s = pool_->Run([&](pqxx::work& tx) { n = tx.exec(kCountUsers)[0][0].as<std::int64_t>(); });
  // A failed commit can leave n already filled, so the failure path returns 0 explicitly.
  if (!s) {
    log::Errorf("Unable to count users! {}", s.error().Full());
    return 0;
  }
  return n;
}

Status UserDatabase::InsertSalt(const id::User& id, std::span<const std::uint8_t> salt) {
  std::string key = id.String();
  bool tooMany = false;
  // The count and the insert share one transaction.
  auto s = pool_->Run([&](pqxx::work& tx) {
    std::int64_t count = tx.exec_params(kCountSalts, key)[0][0].as<std::int64_t>();
    // With kMaxSalts at 300, a count of 300 still inserts and makes 301; the next call sees 301 >
    // 300 and refuses. The flag is assigned on each try, so a retry cannot keep a stale refusal.
    tooMany = count > static_cast<std::int64_t>(kMaxSalts);
    if (tooMany) return;
    tx.exec_params(kInsertSalt, bytea(salt), key);
  });
  // Tested before tooMany, which may have been set by a try whose transaction then failed.
  if (!s) {
    log::Errorf("Unable to insert salt: {}", s.error().Text());
    return Fail(Error::New(s.error().Text()));
  }
  if (tooMany) {
    log::Errorf("Unable to insert salt: Too many salts have already been used for User {}", id);
    return Fail(Errorf("user {} must rekey, has stored too many salts", id));
  }
  return Ok();
}

Result<std::unique_ptr<UserRegistry>> OpenUserDatabase(const std::string& user, const std::string& password,
                                                       const std::string& database, const std::string& address,
                                                       const PoolOptions& options) {
  auto pool = std::make_unique<ConnectionPool>(
      ConnectionString(user, password, database, address, options.connectTimeoutSeconds), options);
  auto db = std::make_unique<UserDatabase>(std::move(pool));
  // Building the pool reports no error of its own, so creating the schema is also the test that
  // the server can be reached.
  if (auto s = db->CreateSchema(); !s) return Fail(s.error());
  log::Info("Using database backend for UserRegistry!");
  return std::unique_ptr<UserRegistry>(std::move(db));
}

std::unique_ptr<UserRegistry> NewUserRegistryWithOptions(const std::string& user,
                                                         const std::string& password,
                                                         const std::string& database,
                                                         const std::string& address,
                                                         const PoolOptions& options) {
  auto db = OpenUserDatabase(user, password, database, address, options);
  if (!db) {
    // One line that says what the fallback costs; the stacks go to the
    // log file alone.
    log::WriteFileOnly(log::Level::Debug, "Unable to initalize database backend: " + db.error().Full());
    // Only the first line of the error text is shown; without a newline, find gives npos and
    // substr keeps the whole text.
    log::Warnf("Unable to initalize database backend: {}: registered users are kept in memory and will not "
               "survive a restart (set database.required to refuse to start without the database)",
               db.error().Text().substr(0, db.error().Text().find('\n')));
    log::Info("Using map backend for UserRegistry!");
    return std::make_unique<UserMap>();
  }
  return std::move(*db);
}

std::unique_ptr<UserRegistry> NewUserRegistry(const std::string& user, const std::string& password,
                                              const std::string& database,
                                              const std::string& address) {
  return NewUserRegistryWithOptions(user, password, database, address, PoolOptions{});
}

}  // namespace corvane::globals
