// The fixed-base tables under concurrent use: g's table is built once by
// whichever thread comes first while the others wait, and a per-round
// table is built by one caller of the cache (its rows on several threads)
// and shared read-only. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gmp.h>

#include "crypto/cyclic/fixedbase.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/modp.h"

namespace corvane::cyclic {
namespace {

TEST(FixedBaseThreads, FirstUseFromManyThreads) {
  const Group g = Modp2048();  // a fresh group: g's table is not built yet
  Int key = g.NewInt(1);
  g.Random(key);
  FixedBaseCache cache;
  constexpr int kThreads = 8;
  std::vector<large::Int> viaG(kThreads), viaKey(kThreads);
  std::vector<const FixedBase*> tables(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Int y = g.NewInt(1000 + t), z = g.NewInt(1);
      g.ExpG(y, z);
      viaG[t] = z.GetLargeInt();
      const auto table = cache.Get(g, key, 4);
      tables[t] = table.get();
      g.ExpFixed(*table, y, z);
      viaKey[t] = z.GetLargeInt();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    large::Int want;
    mpz_powm_ui(want.BigInt(), g.GetG().BigInt(), 1000 + t, g.GetP().BigInt());
    EXPECT_EQ(viaG[t].Cmp(want), 0) << t;
    mpz_powm_ui(want.BigInt(), key.Value().BigInt(), 1000 + t, g.GetP().BigInt());
    EXPECT_EQ(viaKey[t].Cmp(want), 0) << t;
    EXPECT_EQ(tables[t], tables[0]) << "every thread got the one table";
  }
}

}  // namespace
}  // namespace corvane::cyclic
