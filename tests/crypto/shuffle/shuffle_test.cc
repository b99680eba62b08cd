#include "crypto/shuffle/shuffle.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/mman.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>

namespace corvane::shuffle {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The byte stream SHA-256("shuffle-0") || SHA-256("shuffle-1") || ..., as in
// vectors.py.
class VectorSource : public csprng::Source {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (auto& b : buf) {
      if (pos_ == 32) refill();
      b = block_[pos_++];
    }
    used += buf.size();
    return buf.size();
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }
  std::size_t used = 0;

 private:
  void refill() {
    std::string text = "shuffle-" + std::to_string(next_++);
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), block_);
    pos_ = 0;
  }
  std::uint8_t block_[32] = {};
  std::size_t pos_ = 32;
  int next_ = 0;
};

class FixedSource : public csprng::Source {
 public:
  explicit FixedSource(Bytes b, bool fail = false, bool shortRead = false)
      : bytes_(std::move(b)), fail_(fail), short_(shortRead) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (fail_) return Fail("source broken");
    std::copy_n(bytes_.begin(), buf.size(), buf.begin());
    return short_ ? buf.size() - 1 : buf.size();
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }

 private:
  Bytes bytes_;
  bool fail_, short_;
};

std::string hex(const std::uint8_t* d, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

TEST(Shuffle, MatchesVectors) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/crypto/shuffle/vectors.txt");
  int cases = 0;
  for (std::string line; std::getline(in, line); ++cases) {
    std::istringstream f(line);
    std::string kind, want;
    std::size_t n, used;
    f >> kind >> n >> used >> want;
    std::vector<std::uint32_t> list(n);
    std::iota(list.begin(), list.end(), 0u);
    VectorSource src;
    shuffleCore32(list, src);
    EXPECT_EQ(src.used, used) << n;
    std::string got;
    if (want.starts_with("sha256:")) {
      Bytes be;
      for (auto v : list)
        for (int s = 24; s >= 0; s -= 8) be.push_back(static_cast<std::uint8_t>(v >> s));
      std::uint8_t d[32];
      SHA256(be.data(), be.size(), d);
      got = "sha256:" + hex(d, 32);
    } else {
      for (std::size_t i = 0; i < n; ++i) got += (i ? "," : "") + std::to_string(list[i]);
      if (n == 0) got = "-";
    }
    EXPECT_EQ(got, want) << n;
  }
  EXPECT_GT(cases, 10);
}

TEST(Shuffle, TwoEntriesSwapOnOddDraw) {
  struct Case {
    Bytes draw;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {{0x00, 0x00}, {10, 20}},
      {{0x00, 0x01}, {20, 10}},
      {{0x01, 0x00}, {10, 20}},  // 256 is even: the whole 2-byte draw counts
      {{0xFF, 0xFF}, {20, 10}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> list = {10, 20};
    FixedSource src(c.draw);
    shuffleCore32(list, src);
    EXPECT_EQ(list, c.want) << testing::PrintToString(c.draw);
  }
}

TEST(Shuffle, SystemSourceGivesAPermutation) {
  std::vector<std::uint32_t> list(5000);
  std::iota(list.begin(), list.end(), 0u);
  csprng::SystemRNG rng;
  shuffleCore32(list, rng);
  std::vector<std::uint32_t> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_FALSE(std::is_sorted(list.begin(), list.end()));
}

TEST(ShuffleDeathTest, FailingSourceStopsTheProcess) {
  std::vector<std::uint32_t> list = {1, 2, 3};
  FixedSource broken({}, true);
  EXPECT_DEATH(shuffleCore32(list, broken), "FATAL .*Could not generate random number in Shuffle: source broken");
  FixedSource shortRead(Bytes(8, 1), false, true);
  EXPECT_DEATH(shuffleCore32(list, shortRead), "Could not generate random number in Shuffle: read 1 bytes, not 2");
}

TEST(ShuffleDeathTest, OversizeListIsRefused) {
  // 2^28 entries: reserved address space only, never touched.
  const std::size_t n = std::size_t{1} << 28;
  EXPECT_DEATH(
      {
        void* p = mmap(nullptr, n * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) std::abort();
        FixedSource src(Bytes(16, 0));
        shuffleCore32(std::span(static_cast<std::uint32_t*>(p), n), src);
      },
      "ERROR .*Too many items in the shuffled batch");
}

}  // namespace
}  // namespace corvane::shuffle
