/*
 * Checks the digests and the key expansion that turns key bytes into a group element, both against
 * stored vectors. Digest state is built up with Write, read with Sum and cleared with Reset, and
 * Sum leaves it usable for more writes. ExpandKey writes to the element it is given and returns
 * that same element.
 */
#include "crypto/hash/hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "crypto/cyclic/modp.h"
#include "crypto/hash/expand.h"
#include "testing/vectors.h"

namespace corvane::hash {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Unhex;

std::vector<std::vector<std::string>> vectors(const std::string& kind) {
  return testing::Vectors("tests/crypto/hash/vectors.txt", kind);
}

// The map is built on the first call. C++ lets one thread initialise a static local while others
// wait, so worker threads may make that call together.
const std::map<std::string, cyclic::Group>& groups() {
  static const std::map<std::string, cyclic::Group> g = [] {
    std::map<std::string, cyclic::Group> m;
    for (const auto& v : vectors("group"))
      m[v[0]] = cyclic::NewGroup(*large::Int::NewIntFromString(v[1], 16), large::Int::NewInt(2));
    return m;
  }();
  return g;
}

TEST(Hash, DigestsMatchVectorsAndSumKeepsState) {
  for (const auto& v : vectors("digest")) {
    std::unique_ptr<Hash> h = v[0] == "blake2b256" ? *NewCMixHash() : v[0] == "sha256" ? NewSHA256() : NewSHA512();
    Bytes m = Unhex(v[1]);
    // Written in two pieces with a Sum in between: Sum must not disturb the state.
    std::size_t half = m.size() / 2;
    h->Write(std::span(m).first(half));
    (void)h->Sum();
    h->Write(std::span(m).subspan(half));
    EXPECT_EQ(Hex(h->Sum()), v[2]) << v[0];
    EXPECT_EQ(h->Size(), v[2].size() / 2);
    h->Reset();
    h->Write(m);
    EXPECT_EQ(Hex(h->Sum()), v[2]) << v[0] << " after Reset";
  }
  EXPECT_EQ((*NewCMixHash())->Md(), nullptr);
  EXPECT_NE(NewSHA512()->Md(), nullptr);
}

TEST(Hash, GroupsAreTheStandardOnes) {
  EXPECT_EQ(groups().at("modp2048").GetFingerprint(), cyclic::Modp2048().GetFingerprint());
  EXPECT_EQ(groups().at("modp4096").GetFingerprint(), cyclic::Modp4096().GetFingerprint());
}

TEST(Hash, ExpandKeyMatchesVectors) {
  for (const auto& v : vectors("expand")) {
    const cyclic::Group& g = groups().at(v[0]);
    cyclic::Int out = g.NewInt(1);
    auto sha = NewSHA512();
    Bytes key = Unhex(v[1]);
    cyclic::Int& ret = ExpandKey(*sha, g, key, out);
    EXPECT_EQ(&ret, &out);
    EXPECT_EQ(Hex(out.Bytes()), v[3]) << v[0] << " key " << v[1] << " skipped " << v[2];
  }
}

TEST(Hash, ExpandKeyFromManyThreads) {
  const auto rows = vectors("expand");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // A hash object keeps state between calls, so a worker needs its own; the groups are shared
      // and read through const references.
      auto sha = NewSHA512();
      // With four rows or more, workers 0 and 2 walk the even rows and 1 and 3 the odd ones, so
      // one row can be expanded on two threads at once.
      for (int round = 0; round < 5; ++round)
        for (std::size_t i = static_cast<std::size_t>(t) % rows.size(); i < rows.size(); i += 2) {
          const cyclic::Group& g = groups().at(rows[i][0]);
          cyclic::Int out = g.NewInt(1);
          ExpandKey(*sha, g, Unhex(rows[i][1]), out);
          if (Hex(out.Bytes()) != rows[i][3]) ++mismatches;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(HashDeathTest, ExpansionRunningDryStopsTheProcess) {
  const auto fail = vectors("expandfail");
  ASSERT_FALSE(fail.empty());
  const cyclic::Group& g = groups().at(fail[0][0]);
  Bytes key = Unhex(fail[0][1]);
  // The element and the hash are made inside the statement, so this work happens in the child. The
  // pattern also demands the FATAL mark ahead of the message.
  EXPECT_DEATH(
      {
        cyclic::Int out = g.NewInt(1);
        auto sha = NewSHA512();
        ExpandKey(*sha, g, key, out);
      },
      "FATAL .*Key expansion failure: hkdf: entropy limit reached");
}

}  // namespace
}  // namespace corvane::hash
