// The precomputation of a three-node round gives the same values, byte for
// byte, on the portable arithmetic and on the eight-lane one (here on its
// emulation, which any processor runs; on AVX-512 IFMA too where present),
// from the same seeds: every random draw of the round (the nodes' streams,
// Z, the permutations) comes from seeded sources, and each module runs on
// one thread with one stream, so that the draws repeat from run to run.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/cyclic/modp.h"
#include "crypto/mbmont/mbmont.h"
#include "server/globals/user.h"
#include "server/node/inprocess/network.h"

namespace corvane::inprocess {
namespace {

// A repeatable source: splitmix64 from a seed. Locked: the group's source
// may be read from several threads.
class SeededSource final : public large::Source {
 public:
  explicit SeededSource(std::uint64_t seed) : state_(seed) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    for (auto& b : buffer) {
      if (left_ == 0) {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word_ = z ^ (z >> 31);
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
    return buffer.size();
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }

 private:
  std::mutex mu_;
  std::uint64_t state_, word_ = 0;
  int left_ = 0;
};

// What a round's precomputation leaves: every node's Z and permutation and
// the last node's precomputed values, as bytes.
std::vector<std::string> precompute(mbmont::Arithmetic arithmetic, int bits) {
  mbmont::Select(arithmetic);
  const cyclic::Group base = bits == 2048 ? cyclic::Modp2048() : cyclic::Modp4096();
  const cyclic::Group grp = cyclic::NewGroup(base.GetP(), base.GetG(), std::make_shared<SeededSource>(22));
  EXPECT_EQ(grp.LaneArithmetic(), arithmetic != mbmont::Arithmetic::kScalar);
  Options opts;
  opts.NumNodes = 3;
  opts.DefaultNumThreads = 1;
  opts.RngStreams = 1;
  opts.RoundTimeout = std::chrono::seconds(120);
  opts.NewRegistry = [] { return std::make_unique<globals::UserMap>(); };
  auto seeds = std::make_shared<std::uint64_t>(1000);
  opts.NewEntropy = [seeds] { return std::make_unique<SeededSource>((*seeds)++); };
  auto net = Network::New(grp, opts);
  EXPECT_TRUE(net.has_value());
  std::vector<std::string> out;
  if (!net) return out;
  constexpr std::uint32_t kBatch = 8;
  EXPECT_TRUE((*net)->Precompute(1, kBatch));
  for (int n = 0; n < (*net)->Len(); ++n) {
    auto buf = (*(*net)->GetRound(n, 1))->GetBuffer();
    out.push_back("Z " + buf->Z.TextVerbose(16, 0));
    std::string perm = "permutation";
    for (std::uint32_t i = 0; i < kBatch; ++i) perm += " " + std::to_string(buf->Permutations[i]);
    out.push_back(perm);
    if (n == (*net)->Len() - 1) {
      for (std::uint32_t i = 0; i < kBatch; ++i) {
        out.push_back("A " + buf->PayloadAPrecomputation.Get(i).TextVerbose(16, 0));
        out.push_back("B " + buf->PayloadBPrecomputation.Get(i).TextVerbose(16, 0));
      }
    }
  }
  (*net)->Release(1);
  mbmont::Select(mbmont::Arithmetic::kScalar);
  return out;
}

TEST(ArithmeticTest, ThreeNodePrecomputationIsTheSameOnEveryArithmetic) {
  const std::vector<std::string> portable = precompute(mbmont::Arithmetic::kScalar, 2048);
  ASSERT_EQ(portable.size(), 3u * 2 + 16);
  // The seeds repeat the round: the control that makes the comparison mean
  // something.
  EXPECT_EQ(precompute(mbmont::Arithmetic::kScalar, 2048), portable);
  EXPECT_EQ(precompute(mbmont::Arithmetic::kEmulated, 2048), portable);
  if (mbmont::IfmaAvailable()) {
    EXPECT_EQ(precompute(mbmont::Arithmetic::kIfma, 2048), portable);
  } else {
    std::printf("AVX-512 IFMA round not run: CPU lacks AVX512IFMA\n");
  }
}

}  // namespace
}  // namespace corvane::inprocess
