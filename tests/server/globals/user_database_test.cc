// The PostgreSQL backend against a real server (scripts/test starts one and
// sets CORVANE_TEST_PG_*). Each test works in a database of its own, so the
// tests may run in parallel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "crypto/cyclic/modp.h"
#include "crypto/signature/rsa/rsa.h"
#include "server/globals/log_capture.h"
#include "server/globals/user_database.h"
#include "testing/pg.h"

namespace corvane::globals {
namespace {

using namespace std::chrono;

const cyclic::Group& Group() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

// Pool settings that keep failing tests short: the retries are the same in
// number, only the pauses between them are brief.
PoolOptions FastOptions() {
  PoolOptions o;
  o.minRetryBackoff = milliseconds(2);
  o.maxRetryBackoff = milliseconds(10);
  o.connectTimeoutSeconds = 2;
  return o;
}

// A loopback port where nothing listens (bound, then released).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // sin_port stays 0, so bind lets the kernel pick a free port and getsockname reads back its
  // number. Any failure leaves 0, which the caller turns down.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

TEST(NewUserRegistry, FallsBackToMapWhenUnreachable) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  LogCapture logs;
  auto reg = NewUserRegistryWithOptions("corvane", "secret-password", "corvane",
                                        "127.0.0.1:" + std::to_string(port), FastOptions());
  ASSERT_NE(reg, nullptr);
  EXPECT_NE(dynamic_cast<UserMap*>(reg.get()), nullptr);
  EXPECT_TRUE(logs.Has("WARN", "Unable to create database schema! "));
  EXPECT_TRUE(logs.Has("WARN", "Unable to initalize database backend: "));
  EXPECT_TRUE(logs.Has("INFO", "Using map backend for UserRegistry!"));
  EXPECT_EQ(logs.Text().find("secret-password"), std::string::npos);
  // The map works.
  std::shared_ptr<User> u = reg->NewUser(Group());
  reg->UpsertUser(u);
  EXPECT_EQ(reg->CountUsers(), 1);
}

// A server that refuses the connection: every try is one WARN line with
// libpq's cause (its hint line joined on), and the pool says it is
// unavailable with that cause until a call gets through.
TEST(ConnectionPool, RefusedTriesAreOneLineWarningsAndMarkItUnavailable) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  PoolOptions o = FastOptions();
  o.maxRetries = 2;
  o.minIdleConns = 0;
  ConnectionPool pool(ConnectionString("corvane", "pw", "corvane", "127.0.0.1:" + std::to_string(port), 2), o);
  EXPECT_FALSE(pool.Unavailable().has_value());
  LogCapture logs;
  auto st = pool.Run([](pqxx::work& tx) { tx.exec("SELECT 1"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("the database is unavailable (3 tries failed): "), std::string::npos)
      << st.error().Text();
  EXPECT_NE(st.error().Text().find("Connection refused"), std::string::npos) << st.error().Text();
  for (int t = 1; t <= 3; ++t) {
    EXPECT_TRUE(logs.Has("WARN", fmt::format("Database call failed (try {} of 3): ", t))) << t << logs.Text();
  }
  // The hint libpq puts on a line of its own stays on the WARN line.
  EXPECT_TRUE(logs.Has("WARN", "Connection refused Is the server running")) << logs.Text();
  auto why = pool.Unavailable();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("the last with: connection to server at"), std::string::npos) << *why;
  EXPECT_NE(why->find("Connection refused"), std::string::npos) << *why;
  EXPECT_EQ(why->find('\n'), std::string::npos) << *why;
}

TEST(ConnectionString, QuotesEveryValue) {
  EXPECT_EQ(ConnectionString("u", "p w'\\", "db", "10.0.0.1:5433", 3),
            R"(host='10.0.0.1' port='5433' user='u' password='p w\'\\' dbname='db' connect_timeout='3')");
  EXPECT_EQ(ConnectionString("u", "", "db", "[::1]:5432", 5),
            "host='::1' port='5432' user='u' dbname='db' connect_timeout='5'");
  // A value cannot smuggle in a keyword of its own.
  EXPECT_EQ(ConnectionString("u host=evil", "", "d", "h", 1),
            "host='h' user='u host=evil' dbname='d' connect_timeout='1'");
}

TEST(DecodeBase64, StrictStandardAlphabet) {
  // AQID gives 1, 2, 3. In /+8= the digits 63, 62 and 60 hold the bits 111111 111110 111100, which
  // read as ff and ef with two spare zero bits.
  auto ok = DecodeBase64("AQID/+8=");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::uint8_t>{1, 2, 3, 0xff, 0xef}));
  EXPECT_EQ(DecodeBase64("")->size(), 0u);
  // In turn: a length that is no multiple of four, data after padding, too much padding, the URL
  // alphabet, and characters outside the alphabet, a space among them.
  for (const char* bad : {"AQI", "AQ=D", "A===", "AQ-_", "not base64!", "AQID AQID"}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
}

// The test server of scripts/pg-test-server, or nothing.
using PgEnv = corvane::testing::PgServer;
std::optional<PgEnv> Env() { return corvane::testing::PgServerFromEnvironment(); }

// Gives each test a fresh database and a registry linked to it. SetUp creates the database first
// and then the registry; TearDown goes the other way round. registry_ owns the backend, while db_
// points to the same object for calls made on UserDatabase itself, such as GetUserByText.
class UserDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = Env();
    if (!env) {
      // Skipping returns from SetUp with created_ still false, and googletest runs TearDown all
      // the same, which then leaves the server alone.
      GTEST_SKIP() << "CORVANE_TEST_PG_* not set: the database tests run through scripts/test";
    }
    env_ = *env;
    // The process ID keeps test programs running side by side apart, and the counter does so for
    // tests within one program.
    static std::atomic<int> counter{0};
    dbName_ = "corvane_users_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    adminExec("CREATE DATABASE " + dbName_);
    // Set after the CREATE has gone through, as adminExec throws on an SQL error, so TearDown
    // drops nothing that was not made.
    created_ = true;
    // The core group belongs to the whole process and a second SetCoreGroup stops it, so later
    // tests must find it set and leave it.
    if (CoreGroup() == nullptr) SetCoreGroup(Group());
    auto reg = NewUserRegistryWithOptions(env_.user, env_.password, dbName_,
                                          env_.host + ":" + env_.port, FastOptions());
    // Ownership moves in steps: reg keeps the object while the cast is checked, so a map backend
    // is freed when ASSERT returns. Once the cast holds, reg lets go and registry_ takes over.
    db_ = dynamic_cast<UserDatabase*>(reg.get());
    ASSERT_NE(db_, nullptr) << "the test server could not be used";
    reg.release();
    registry_.reset(db_);
  }

  void TearDown() override {
    // The registry has to go before its database does. WITH (FORCE) ends sessions that are still
    // open, since PostgreSQL will not drop a database in use.
    registry_.reset();
    if (created_) {
      adminExec("ALTER DATABASE " + dbName_ + " WITH ALLOW_CONNECTIONS true");
      adminExec("DROP DATABASE IF EXISTS " + dbName_ + " WITH (FORCE)");
    }
  }

  // Runs SQL on the shared test database (outside a transaction).
  void adminExec(const std::string& sql) {
    // Goes through env_.db because a session cannot drop the database it is connected to. CREATE
    // and DROP DATABASE also fail inside a transaction block, hence nontransaction.
    pqxx::connection c(env_.Connection(env_.db));
    pqxx::nontransaction tx(c);
    tx.exec(sql);
  }

  // Runs SQL on this test's database.
  pqxx::result exec(const std::string& sql) {
    pqxx::connection c(env_.Connection(dbName_));
    pqxx::work tx(c);
    pqxx::result r = tx.exec(sql);
    // Without the commit, the destructor of tx would roll the change back and the registry's
    // connections would not see it.
    tx.commit();
    return r;
  }

  // Ends every connection to this test's database but the caller's.
  void terminateBackends() {
    adminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + dbName_ +
              "' AND pid <> pg_backend_pid()");
  }

  std::shared_ptr<User> newStoredUser(bool withKey = false) {
    std::shared_ptr<User> u = registry_->NewUser(Group());
    u->Nonce.Value.fill(0x5a);
    u->Nonce.GenTime = system_clock::now();
    if (withKey) {
      auto k = rsa::GenerateKey(1024);
      // EXPECT, not ASSERT: an ASSERT macro returns without a value, which does not compile in a
      // function that returns one. The if below then guards the use of k.
      EXPECT_TRUE(k.has_value());
      if (k) u->RsaPublicKey = k->GetPublic();
    }
    registry_->UpsertUser(u);
    return u;
  }

  PgEnv env_;
  std::string dbName_;
  bool created_ = false;
  UserDatabase* db_ = nullptr;
  std::unique_ptr<UserRegistry> registry_;
};

TEST_F(UserDatabaseTest, CreatesSchema) {
  pqxx::result cols = exec(
      "SELECT table_name, column_name, data_type FROM information_schema.columns "
      "WHERE table_schema = 'public' ORDER BY table_name DESC, ordinal_position");
  std::vector<std::string> got;
  for (const auto& row : cols) {
    got.push_back(row[0].as<std::string>() + "." + row[1].as<std::string>() + " " +
                  row[2].as<std::string>());
  }
  const std::vector<std::string> want = {
      "users.id text",
      "users.base_key bytea",
      "users.rsa_public_key bytea",
      "users.nonce bytea",
      "users.nonce_timestamp timestamp with time zone",
      "users.is_registered boolean",
      "salts.salt bytea",
      "salts.user_id text",
  };
  EXPECT_EQ(got, want);
  pqxx::result pk = exec(
      "SELECT kcu.column_name FROM information_schema.table_constraints tc "
      "JOIN information_schema.key_column_usage kcu ON tc.constraint_name = kcu.constraint_name "
      "WHERE tc.table_name = 'users' AND tc.constraint_type = 'PRIMARY KEY'");
  ASSERT_EQ(pk.size(), 1u);
  EXPECT_EQ(pk[0][0].as<std::string>(), "id");
  // Creating it again over existing tables succeeds.
  EXPECT_TRUE(db_->CreateSchema().has_value());
}

TEST_F(UserDatabaseTest, UpsertStoresAndReplacesOneRow) {
  auto u = newStoredUser(/*withKey=*/true);
  auto got = registry_->GetUser(u->ID);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const User& g = **got;
  EXPECT_EQ(g.ID, u->ID);
  EXPECT_EQ(g.BaseKey.Cmp(u->BaseKey), 0);
  EXPECT_EQ(g.BaseKey.GetGroupFingerprint(), Group().GetFingerprint());
  ASSERT_FALSE(g.RsaPublicKey.Empty());
  EXPECT_EQ(g.RsaPublicKey.GetN().Cmp(u->RsaPublicKey.GetN()), 0);
  EXPECT_EQ(g.Nonce.Value, u->Nonce.Value);
  // Finer digits are cut off, not rounded: .123456789 s reads back as .123456 s.
  EXPECT_EQ(g.Nonce.GenTime, floor<microseconds>(u->Nonce.GenTime));  // the column's precision
  EXPECT_FALSE(g.IsRegistered);

  // The same ID again with another base key, registered: one row, new values.
  std::shared_ptr<User> second = registry_->NewUser(Group());
  // Taking over the first user's ID makes this upsert hit the existing primary key, while the base
  // key, the empty nonce and the missing RSA key differ.
  second->ID = u->ID;
  second->IsRegistered = true;
  registry_->UpsertUser(second);
  EXPECT_EQ(registry_->CountUsers(), 1);
  pqxx::result rows = exec("SELECT base_key, is_registered, rsa_public_key, nonce_timestamp FROM users");
  ASSERT_EQ(rows.size(), 1u);
  pqxx::binarystring key(rows[0][0]);
  EXPECT_EQ(std::vector<std::uint8_t>(key.data(), key.data() + key.size()), second->BaseKey.Bytes());
  EXPECT_TRUE(rows[0][1].as<bool>());
  EXPECT_EQ(pqxx::binarystring(rows[0][2]).size(), 0u);  // no key: an empty byte string
  EXPECT_TRUE(rows[0][3].is_null());                     // the zero time is stored as NULL
  auto back = registry_->GetUser(u->ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE((*back)->IsRegistered);
  EXPECT_TRUE((*back)->RsaPublicKey.Empty());
  EXPECT_EQ((*back)->Nonce.GenTime, system_clock::time_point{});

  registry_->DeleteUser(u->ID);
  EXPECT_EQ(registry_->CountUsers(), 0);
}

TEST_F(UserDatabaseTest, MissingUserIsNoRows) {
  LogCapture logs;
  auto got = registry_->GetUser(id::NewUserFromUints({5, 5, 5, 5}));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNoRows));
  // IsUserNotFound accepts this backend's ErrNoRows as well as the map's ErrUserNotFound, so
  // callers need not know which backend they have.
  EXPECT_TRUE(IsUserNotFound(got.error()));
  EXPECT_TRUE(logs.Has("ERROR", "Unable to find user " + id::NewUserFromUints({5, 5, 5, 5}).String()));
}

TEST_F(UserDatabaseTest, SaltLimitCountsPerUser) {
  auto a = newStoredUser();
  auto b = newStoredUser();
  std::vector<std::uint8_t> salt(32, 3);
  // 300 stored salts for a: the next one is still taken (the count is not
  // above 300), the one after that is refused.
  exec("INSERT INTO salts (salt, user_id) SELECT '\\x01'::bytea, '" + a->ID.String() +
       "' FROM generate_series(1, 300)");
  ASSERT_TRUE(registry_->InsertSalt(a->ID, salt).has_value());
  LogCapture logs;
  auto refused = registry_->InsertSalt(a->ID, salt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "user " + a->ID.String() + " must rekey, has stored too many salts");
  EXPECT_TRUE(logs.Has("ERROR", "Unable to insert salt: Too many salts have already been used for User"));
  EXPECT_EQ(exec("SELECT count(*) FROM salts WHERE user_id = '" + a->ID.String() + "'")[0][0].as<int>(), 301);
  // b's salts are counted apart; the salt is stored as given.
  ASSERT_TRUE(registry_->InsertSalt(b->ID, salt).has_value());
  pqxx::result r = exec("SELECT salt FROM salts WHERE user_id = '" + b->ID.String() + "'");
  ASSERT_EQ(r.size(), 1u);
  pqxx::binarystring s(r[0][0]);
  EXPECT_EQ(std::vector<std::uint8_t>(s.data(), s.data() + s.size()), salt);
}

TEST_F(UserDatabaseTest, RowsWrittenElsewhere) {
  // 62 zeros and 07 are 64 hex digits, so the key is stored as 32 bytes with the value 7. Bytes()
  // drops the leading zeros, which is why the check below expects the single byte 7.
  const std::string key = "'\\x" + std::string(62, '0') + "07'::bytea";
  exec("INSERT INTO users (id, base_key, nonce, nonce_timestamp, is_registered) VALUES "
       "('not base64!', " + key + ", '\\x0102'::bytea, '2021-03-04 05:06:07.123456+00', true), "
       "('AQID', " + key + ", NULL, NULL, NULL), "
       "('bad-pem', " + key + ", NULL, NULL, false)");
  exec("UPDATE users SET rsa_public_key = 'not a pem'::bytea WHERE id = 'bad-pem'");

  LogCapture logs;
  // Looks the row up by the raw text of its id column, since text that is not base64 cannot come
  // from an id::User. An ID that will not decode does not fail the read; the rest of the row still
  // comes back.
  auto bad = db_->GetUserByText("not base64!");
  ASSERT_TRUE(bad.has_value()) << bad.error().Text();
  EXPECT_EQ((*bad)->ID, id::ZeroUser);
  EXPECT_TRUE(logs.Has("ERROR", "decodeUser: Got error decoding user ID: "));
  EXPECT_NE(logs.Text().find(", Returning zero ID instead"), std::string::npos);
  EXPECT_TRUE((*bad)->IsRegistered);
  EXPECT_EQ((*bad)->BaseKey.Bytes(), std::vector<std::uint8_t>{7});
  // The nonce: generation time as stored, valid for 180 s from then; only
  // the stored bytes are set.
  const system_clock::time_point t = sys_days(year{2021} / 3 / 4) + hours(5) + minutes(6) +
                                     seconds(7) + microseconds(123456);
  EXPECT_EQ((*bad)->Nonce.GenTime, t);
  EXPECT_EQ((*bad)->Nonce.ExpiryTime, t + seconds(180));
  EXPECT_EQ((*bad)->Nonce.TTL, seconds(180));
  nonce::Value want{};
  want[0] = 1;
  want[1] = 2;
  EXPECT_EQ((*bad)->Nonce.Value, want);

  // Base64 of the wrong length: the zero identifier, no log line. NULLs read
  // as zero values.
  std::string before = logs.Text();
  // AQID is sound base64 for three bytes, so decoding succeeds and it is the wrong length that
  // yields the zero identifier.
  auto shortId = db_->GetUserByText("AQID");
  ASSERT_TRUE(shortId.has_value());
  EXPECT_EQ((*shortId)->ID, id::User{});
  EXPECT_EQ(logs.Text(), before);
  EXPECT_FALSE((*shortId)->IsRegistered);
  EXPECT_EQ((*shortId)->Nonce.Value, nonce::Value{});
  EXPECT_EQ((*shortId)->Nonce.GenTime, system_clock::time_point{});

  // A stored key that does not parse: logged, and the user has no key.
  auto noKey = db_->GetUserByText("bad-pem");
  ASSERT_TRUE(noKey.has_value());
  EXPECT_TRUE((*noKey)->RsaPublicKey.Empty());
  EXPECT_TRUE(logs.Has("ERROR", "Unable to convert PEM to public key: [110 111 116 32 97 32 112 101 109]"));
}

TEST_F(UserDatabaseTest, BaseKeyOutsideGroupStops) {
  // Forked, so the child reads this test's database; it opens a pool of
  // its own rather than share the parent's connections.
  GTEST_FLAG_SET(death_test_style, "fast");
  // A NULL base key reads as no bytes, which is the value 0, and group elements run from 1 to p -
  // 1. The process stops there, unlike with a bad ID or RSA key, which are logged and passed over.
  exec("INSERT INTO users (id, base_key) VALUES ('AQID', NULL)");
  EXPECT_DEATH(
      {
        UserDatabase db(std::make_unique<ConnectionPool>(
            ConnectionString(env_.user, env_.password, dbName_, env_.host + ":" + env_.port, 5),
            FastOptions()));
        (void)db.GetUserByText("AQID");
      },
      "NewIntFromBytes: Attempted creation of cyclic outside of group");
}

TEST_F(UserDatabaseTest, SurvivesTerminatedConnections) {
  auto u = newStoredUser();
  terminateBackends();  // the pool's idle connection is dead now
  auto got = registry_->GetUser(u->ID);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)->ID, u->ID);
  EXPECT_EQ(registry_->CountUsers(), 1);
  EXPECT_FALSE(registry_->Unavailable().has_value());
}

TEST_F(UserDatabaseTest, UnreachableMidRunLogsAndReports) {
  auto u = newStoredUser();
  std::vector<std::uint8_t> salt(32, 4);
  adminExec("ALTER DATABASE " + dbName_ + " WITH ALLOW_CONNECTIONS false");
  terminateBackends();

  LogCapture logs;
  auto got = registry_->GetUser(u->ID);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(IsUserNotFound(got.error()));
  EXPECT_NE(got.error().Text().find("not currently accepting connections"), std::string::npos)
      << got.error().Text();
  // The error says the database is away, and every failed try was a WARN
  // line with its cause.
  const int tries = FastOptions().maxRetries + 1;
  EXPECT_NE(got.error().Text().find(fmt::format("the database is unavailable ({} tries failed)", tries)),
            std::string::npos)
      << got.error().Text();
  for (int t = 1; t <= tries; ++t) {
    EXPECT_TRUE(logs.Has("WARN", fmt::format("Database call failed (try {} of {}): ", t, tries))) << t;
  }
  EXPECT_TRUE(logs.Has("WARN", "not currently accepting connections"));
  EXPECT_TRUE(logs.Has("ERROR", "Unable to find user " + u->ID.String()));

  registry_->UpsertUser(u);
  EXPECT_TRUE(logs.Has("ERROR", "Unable to upsert user \"" + u->ID.String() + "\"! "));
  registry_->DeleteUser(u->ID);
  EXPECT_TRUE(logs.Has("WARN", "Unable to delete user \"" + u->ID.String() + "\"! "));
  EXPECT_EQ(registry_->CountUsers(), 0);
  EXPECT_TRUE(logs.Has("ERROR", "Unable to count users! "));
  auto salted = registry_->InsertSalt(u->ID, salt);
  ASSERT_FALSE(salted.has_value());
  EXPECT_TRUE(logs.Has("ERROR", "Unable to insert salt: "));
  EXPECT_EQ(logs.Text().find(env_.password), std::string::npos);
  // The registry says why it cannot be used, for the phases it holds up.
  auto why = registry_->Unavailable();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("not currently accepting connections"), std::string::npos) << *why;

  // Back again: the same registry carries on, and says so.
  adminExec("ALTER DATABASE " + dbName_ + " WITH ALLOW_CONNECTIONS true");
  EXPECT_EQ(registry_->CountUsers(), 1);
  EXPECT_TRUE(registry_->GetUser(u->ID).has_value());
  EXPECT_FALSE(registry_->Unavailable().has_value());
}

TEST_F(UserDatabaseTest, ConcurrentCallers) {
  std::vector<std::shared_ptr<User>> users;
  for (int i = 0; i < 4; ++i) users.push_back(newStoredUser());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 12; ++t) {  // more callers than pooled connections
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> salt(32, static_cast<std::uint8_t>(t));
      for (int i = 0; i < 10; ++i) {
        // Each user gets 30 of the 120 salts, well below the limit of 300, so no insert may be
        // refused.
        const auto& u = users[static_cast<std::size_t>((t + i) % users.size())];
        if (!registry_->GetUser(u->ID)) ++failures;
        if (!registry_->InsertSalt(u->ID, salt)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(exec("SELECT count(*) FROM salts")[0][0].as<int>(), 120);
}

}  // namespace
}  // namespace corvane::globals
