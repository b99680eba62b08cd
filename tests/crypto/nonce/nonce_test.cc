#include "crypto/nonce/nonce.h"

#include <thread>

#include <gtest/gtest.h>

#include "crypto/signature/fixtures.h"

namespace corvane::nonce {
namespace {

TEST(Nonce, FreshNonceHasItsTimesAndRandomBytes) {
  auto before = Clock::now();
  auto a = NewNonce(180);
  auto b = NewNonce(180);
  ASSERT_TRUE(a && b);
  EXPECT_GE(a->GenTime, before);
  EXPECT_LE(a->GenTime, Clock::now());
  EXPECT_EQ(a->TTL, std::chrono::seconds(180));
  EXPECT_EQ(a->ExpiryTime - a->GenTime, std::chrono::seconds(180));
  EXPECT_TRUE(a->IsValid());
  EXPECT_EQ(a->Bytes().size(), NonceLen);
  EXPECT_NE(a->Value, b->Value);
  // Bytes() is a copy.
  auto bytes = a->Bytes();
  bytes[0] ^= 0xff;
  EXPECT_NE(bytes[0], a->Value[0]);
}

TEST(Nonce, ValueComesFromTheSource) {
  std::vector<std::uint8_t> want(32);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 7);
  testfixtures::FixedSource src(want);
  auto n = NewNonce(5, src);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Bytes(), want);
}

TEST(Nonce, ExpiresAfterItsTimeToLive) {
  auto n = NewNonce(1);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->IsValid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(n->IsValid());
  // Valid exactly while now is before the expiry.
  Nonce edge = *n;
  edge.ExpiryTime = Clock::now();
  EXPECT_FALSE(edge.IsValid());
}

TEST(NonceDeathTest, ZeroTtlAndFailedReadsStopTheProcess) {
  EXPECT_DEATH((void)NewNonce(0), "FATAL .*TTL cannot be 0");
  EXPECT_DEATH(
      {
        testfixtures::FixedSource empty({});
        (void)NewNonce(10, empty);
      },
      "FATAL .*Could not generate nonce: fixed source exhausted");
  EXPECT_DEATH(
      {
        testfixtures::FixedSource shortRead({1, 2, 3}, true);
        (void)NewNonce(10, shortRead);
      },
      "FATAL .*Could not generate nonce: ");
}

}  // namespace
}  // namespace corvane::nonce
