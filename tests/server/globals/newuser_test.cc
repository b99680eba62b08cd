// NewUser's identifiers and base keys against known answers computed by
// newuser_vectors.py. Alone in its program: the counter is process-wide, so
// the first user made here is the process's first.
#include <string>

#include <gtest/gtest.h>

#include "crypto/cyclic/modp.h"
#include "server/globals/user.h"

namespace corvane::globals {
namespace {

std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

TEST(NewUser, KnownAnswersAndSharedCounter) {
  const cyclic::Group group = cyclic::Modp2048();
  UserMap map;
  struct Want {
    std::uint64_t n;
    const char* id;
    const char* key;
  };
  const Want wants[] = {
      {1, "0000000000000000000000000000000000000000000000000000000000000001",
       "d55361cf8446054792f24455a5f74f2e48a194416a65bd802601ae5bfbc2bc02"},
      {2, "0000000000000000000000000000000000000000000000000000000000000002",
       "c3ca680b64576fbc3ea5067904dcd069ca736e8c560db51cbb75ff0a1519b8db"},
      // 40000 + 15296 is the surrogate U+D800: the key hashes U+FFFD.
      {15296, "0000000000000000000000000000000000000000000000000000000000003bc0",
       "83d544ccc223c057d2bf80d3f2a32982c32c3c0db8e2674820da5064783fb097"},
  };
  std::uint64_t made = 0;
  for (const Want& w : wants) {
    std::unique_ptr<User> u;
    while (made < w.n) {
      // The free function and a registry's NewUser share one counter.
      u = (made % 2 == 0) ? NewUser(group) : map.NewUser(group);
      ++made;
    }
    EXPECT_EQ(Hex(u->ID.Bytes()), w.id) << w.n;
    EXPECT_EQ(Hex(u->BaseKey.Bytes()), w.key) << w.n;
    EXPECT_EQ(u->BaseKey.GetGroupFingerprint(), group.GetFingerprint());
    EXPECT_FALSE(u->IsRegistered);
    EXPECT_TRUE(u->RsaPublicKey.Empty());
    EXPECT_EQ(u->Nonce.Value, nonce::Value{});
  }
  EXPECT_EQ(map.CountUsers(), 0);  // made, not stored
}

}  // namespace
}  // namespace corvane::globals
