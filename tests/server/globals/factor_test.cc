/*
 * Compares Factor and LCM with tables of known answers and then calls Factor from eight threads at
 * once. A number's factors come back as prime and power pairs in ascending order of prime, and 0
 * and 1 give an empty list. A second call with the same number must return the same list.
 */
#include "server/globals/factor.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::globals {
namespace {

using F = std::vector<Factorization>;

TEST(FactorTest, Table) {
  struct Case {
    std::uint32_t n;
    F want;
  } cases[] = {
      {0, {}},
      {1, {}},
      {2, {{2, 1}}},
      {12, {{2, 2}, {3, 1}}},
      {128, {{2, 7}}},
      {129, {{3, 1}, {43, 1}}},
      {65537 * 2u, {{2, 1}, {65537, 1}}},
      {2147483648u, {{2, 31}}},
      {4294967291u, {{4294967291u, 1}}},  // largest 32-bit prime
      {4294967295u, {{3, 1}, {5, 1}, {17, 1}, {257, 1}, {65537, 1}}},
      {4294836225u, {{3, 2}, {5, 2}, {17, 2}, {257, 2}}},  // 65535^2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Factor(c.n), c.want) << c.n;
    EXPECT_EQ(Factor(c.n), c.want) << c.n << " (cached)";
  }
}

TEST(LCMTest, Table) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::uint32_t want;
  } cases[] = {
      {{}, 1},
      {{0, 1, 0}, 1},
      {{4, 6, 1, 0}, 12},
      {{2, 2, 4, 6}, 12},
      {{4, 4}, 4},
      {{128, 3}, 384},
      {{8, 12, 18}, 72},
      // 65536 * 65537 = 2^32 + 65536: wraps to 65536.
      {{65536, 65537}, 65536},
  };
  // Zeros do not pull the result down to 0, and a list with nothing but zeros and ones gives 1, as
  // the empty list does.
  for (const Case& c : cases) {
    EXPECT_EQ(LCM(c.values), c.want);
  }
}

// The cache is shared by graphs built on different threads at once.
TEST(FactorTest, ConcurrentLookups) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (std::uint32_t n = 1000; n < 1400; ++n) {
        std::uint32_t product = 1;
        // Odd threads look up n + 1, so four threads ask for the same numbers while both groups
        // share 1001 to 1399.
        for (const Factorization& f : Factor(n + static_cast<std::uint32_t>(t % 2))) {
          for (std::uint32_t i = 0; i < f.Power; ++i) product *= f.Prime;
        }
        if (product != n + static_cast<std::uint32_t>(t % 2)) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace corvane::globals
