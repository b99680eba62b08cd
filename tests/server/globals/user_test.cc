// Users, DeepCopy, the in-memory backend and the core group.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/cyclic/modp.h"
#include "crypto/signature/rsa/rsa.h"
#include "server/globals/log_capture.h"
#include "server/globals/user.h"

namespace corvane::globals {
namespace {

const cyclic::Group& Group() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

// One key for the whole program, generated on the first call. The function must return a key, so a
// failed generation ends the program.
const rsa::PublicKey& TestKey() {
  static const rsa::PublicKey key = [] {
    auto k = rsa::GenerateKey(1024);
    if (!k) std::abort();
    return k->GetPublic();
  }();
  return key;
}

std::shared_ptr<User> StoredUser(UserRegistry& reg) {
  std::shared_ptr<User> u = reg.NewUser(Group());
  // Registered, with 7 in the first nonce byte: LookupsAndCopies later checks for both values.
  u->IsRegistered = true;
  u->Nonce.Value[0] = 7;
  u->RsaPublicKey = TestKey();
  reg.UpsertUser(u);
  return u;
}

TEST(DeepCopy, CopiesEveryFieldIndependently) {
  auto u = NewUser(Group());
  u->RsaPublicKey = TestKey();
  u->IsRegistered = true;
  u->Nonce.Value.fill(9);
  u->Nonce.GenTime = std::chrono::system_clock::now();
  auto c = u->DeepCopy();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ID, u->ID);
  EXPECT_EQ(c->BaseKey.Cmp(u->BaseKey), 0);
  EXPECT_EQ(c->BaseKey.GetGroupFingerprint(), Group().GetFingerprint());
  EXPECT_TRUE(c->IsRegistered);
  EXPECT_EQ(c->Nonce.Value, u->Nonce.Value);
  EXPECT_EQ(c->Nonce.GenTime, u->Nonce.GenTime);
  ASSERT_FALSE(c->RsaPublicKey.Empty());
  EXPECT_EQ(c->RsaPublicKey.GetN().Cmp(TestKey().GetN()), 0);
  EXPECT_EQ(c->RsaPublicKey.GetE(), TestKey().GetE());
  // The copy's base key is its own value.
  Group().SetUint64(c->BaseKey, 5);
  // If both users shared the number's storage, writing 5 into the copy would change the original
  // too and Cmp would give 0.
  EXPECT_NE(c->BaseKey.Cmp(u->BaseKey), 0);

  auto noKey = NewUser(Group());
  EXPECT_TRUE(noKey->DeepCopy()->RsaPublicKey.Empty());
  EXPECT_EQ(DeepCopy(nullptr), nullptr);
}

TEST(UserMap, LookupsAndCopies) {
  UserMap reg;
  auto missing = reg.GetUser(id::NewUserFromUints({1, 2, 3, 4}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrUserNotFound));
  EXPECT_TRUE(IsUserNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "user not found in user registry");

  auto stored = StoredUser(reg);
  auto got = reg.GetUser(stored->ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Nonce.Value[0], 7);
  // Changing the copy leaves the stored user as it was until upserted.
  (*got)->IsRegistered = false;
  (*got)->Nonce.Value[0] = 8;
  EXPECT_TRUE((*reg.GetUser(stored->ID))->IsRegistered);
  // GetUser hands out a copy that the caller owns; UpsertUser takes a shared_ptr, so the ownership
  // moves over and got must not be used afterwards.
  std::shared_ptr<User> changed = std::move(*got);
  reg.UpsertUser(changed);
  auto again = reg.GetUser(stored->ID);
  EXPECT_FALSE((*again)->IsRegistered);
  EXPECT_EQ((*again)->Nonce.Value[0], 8);

  EXPECT_EQ(reg.CountUsers(), 1);
  StoredUser(reg);
  EXPECT_EQ(reg.CountUsers(), 2);
  reg.DeleteUser(stored->ID);
  reg.DeleteUser(stored->ID);  // absent: nothing happens
  EXPECT_EQ(reg.CountUsers(), 1);
  EXPECT_TRUE(IsUserNotFound(reg.GetUser(stored->ID).error()));
}

TEST(UserMap, SaltLimitPerUser) {
  UserMap reg;
  auto a = StoredUser(reg);
  auto b = StoredUser(reg);
  std::vector<std::uint8_t> salt(32, 1);
  for (std::size_t i = 0; i < kMaxSalts; ++i) {
    ASSERT_TRUE(reg.InsertSalt(a->ID, salt).has_value()) << "salt " << i + 1;
  }
  LogCapture logs;
  // The loop has stored exactly kMaxSalts salts, all with the same bytes, so repeats count too and
  // the next insert is refused.
  auto refused = reg.InsertSalt(a->ID, salt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "user " + a->ID.String() + " must rekey, has stored too many salts");
  EXPECT_TRUE(logs.Has("ERROR", "Unable to insert salt: Too many salts have already been used for User"));
  // Another user's salts are counted apart.
  EXPECT_TRUE(reg.InsertSalt(b->ID, salt).has_value());
  // A salt for an unknown user is refused with the same error that GetUser gives.
  EXPECT_TRUE(reg.InsertSalt(id::NewUserFromUints({9, 9, 9, 9}), salt).error().Is(ErrUserNotFound));
}

TEST(UserMap, ConcurrentReadersAndWriters) {
  UserMap reg;
  std::vector<std::shared_ptr<User>> users;
  for (int i = 0; i < 8; ++i) users.push_back(StoredUser(reg));
  std::atomic<int> salts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Captures t by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> salt(32, static_cast<std::uint8_t>(t));
      for (int i = 0; i < 200; ++i) {
        const auto& u = users[static_cast<std::size_t>((t + i) % users.size())];
        switch (i % 4) {
          case 0: {
            auto got = reg.GetUser(u->ID);
            ASSERT_TRUE(got.has_value());
            (*got)->Nonce.Value[1] = static_cast<std::uint8_t>(i);  // a private copy
            break;
          }
          case 1:
            // Each thread tries 50 inserts, and no user is offered more than 50 in total.
            if (reg.InsertSalt(u->ID, salt)) ++salts;
            break;
          case 2: {
            auto fresh = reg.GetUser(u->ID);
            ASSERT_TRUE(fresh.has_value());
            // Writes back an existing ID, so it replaces a user and adds none; that is why each
            // count must stay at 8.
            reg.UpsertUser(std::shared_ptr<User>(std::move(*fresh)));
            break;
          }
          default:
            EXPECT_EQ(reg.CountUsers(), 8);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reg.CountUsers(), 8);
  EXPECT_GT(salts.load(), 0);
}

// Googletest runs suites whose names end in DeathTest before the others, ahead of the threads
// started above. The threadsafe style runs the statement in a newly started program.
TEST(CoreGroupDeathTest, SettingTwiceStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block sets the group when it is missing, so the second call is the one that stops the
  // program. All this happens in the child process; the parent's core group stays as it was.
  EXPECT_DEATH(
      {
        if (CoreGroup() == nullptr) SetCoreGroup(Group());
        SetCoreGroup(Group());
      },
      "CRITICAL .*Cannot set the core group twice");
}

TEST(CoreGroup, SetOnce) {
  // The death test set the group in its child process, so here it may still be missing.
  if (CoreGroup() == nullptr) SetCoreGroup(Group());
  ASSERT_NE(CoreGroup(), nullptr);
  EXPECT_EQ(CoreGroup()->GetFingerprint(), Group().GetFingerprint());
}

}  // namespace
}  // namespace corvane::globals
