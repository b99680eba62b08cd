/*
 * Checks a pool of random streams, in which a stream expands short entropy reads into 16-byte
 * blocks and takes fresh entropy after a set number of blocks, the scaling. A scripted entropy
 * source makes the output repeatable, so it can be compared with stored vectors or made to fail at
 * a chosen call. A stream is borrowed with GetStream, read in multiples of the block size and
 * handed back with Close; when the pool is used up, GetStream waits for a Close. The threaded
 * tests draw on the system generator.
 */
#include "crypto/fastrng/fastrng.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "primitives/log/log.h"

namespace corvane::fastRNG {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Read r (from 0) gives the first 16 bytes of SHA-256("entropy-<r>"), as in
// vectors.py. Reads listed in `failAt` fail once, without using up an index.
class VectorEntropy : public csprng::Source {
 public:
  explicit VectorEntropy(std::set<int> failAt = {}, std::atomic<int>* reads = nullptr)
      : failAt_(std::move(failAt)), reads_(reads) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    ++calls_;
    // calls_ was just raised, so calls_ - 1 counts from 0 and a failAt of {1} hits the second
    // call. Erasing the entry makes the failure happen once, and next_ stays put, so the retry
    // gets the same entropy.
    if (failAt_.erase(calls_ - 1) > 0) return Fail("entropy unavailable");
    std::string text = "entropy-" + std::to_string(next_++);
    std::uint8_t d[32];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    std::copy_n(d, std::min<std::size_t>(buf.size(), 16), buf.begin());
    if (reads_) ++*reads_;
    return std::min<std::size_t>(buf.size(), 16);
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }
  int used() const { return next_; }

 private:
  std::set<int> failAt_;
  std::atomic<int>* reads_;
  int calls_ = 0;
  int next_ = 0;
};

// One line of the vector file. The reads are counted in blocks, and shown holds either the hex of
// the reads joined by commas or, after a sha256: prefix, the digest of the whole output.
struct Vector {
  std::uint64_t scaling;
  std::vector<std::size_t> reads;
  int entropyReads;
  std::string shown;
};

std::vector<Vector> vectors() {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/crypto/fastrng/vectors.txt");
  std::vector<Vector> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string kind, reads;
    Vector v;
    f >> kind >> v.scaling >> reads >> v.entropyReads >> v.shown;
    std::istringstream r(reads);
    for (std::string n; std::getline(r, n, ',');) v.reads.push_back(std::stoul(n));
    out.push_back(v);
  }
  EXPECT_GE(out.size(), 5u);
  return out;
}

TEST(FastRNG, StreamOutputMatchesVectors) {
  for (const auto& v : vectors()) {
    VectorEntropy* entropy = nullptr;
    // With a pool of one stream, the raw pointer that the factory leaves behind belongs to the
    // stream read below. It serves to read the entropy count and must not be used once gen is
    // gone.
    StreamGenerator gen(v.scaling, 1, [&] {
      auto e = std::make_unique<VectorEntropy>();
      entropy = e.get();
      return e;
    });
    Stream& s = gen.GetStream();
    std::vector<std::string> shown;
    Bytes all;
    for (std::size_t blocks : v.reads) {
      Bytes out(blocks * AESBlockSize);
      auto n = s.Read(out);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, out.size());
      shown.push_back(out.empty() ? "-" : hex(out));
      all.insert(all.end(), out.begin(), out.end());
    }
    std::string got;
    if (v.shown.starts_with("sha256:")) {
      std::uint8_t d[32];
      SHA256(all.data(), all.size(), d);
      got = "sha256:" + hex(d);
    } else {
      for (std::size_t i = 0; i < shown.size(); ++i) got += (i ? "," : "") + shown[i];
    }
    EXPECT_EQ(got, v.shown) << "scaling " << v.scaling;
    EXPECT_EQ(entropy->used(), v.entropyReads) << "scaling " << v.scaling;
  }
}

TEST(FastRNG, UnalignedAndEmptyReadsTouchNothing) {
  VectorEntropy* entropy = nullptr;
  StreamGenerator gen(3, 1, [&] {
    auto e = std::make_unique<VectorEntropy>();
    entropy = e.get();
    return e;
  });
  Stream& s = gen.GetStream();
  Bytes buf(24, 0xAB);
  auto bad = s.Read(buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "requested read length is not byte aligned");
  EXPECT_EQ(buf, Bytes(24, 0xAB));
  Bytes none;
  EXPECT_EQ(s.Read(none).value_or(99), 0u);
  EXPECT_EQ(entropy->used(), 0);
  // The stream is still at its start: its first block is the vectors' first.
  Bytes one(16);
  ASSERT_TRUE(s.Read(one));
  EXPECT_EQ(hex(one), vectors()[0].shown.substr(0, 32));
}

TEST(FastRNG, EntropyFailureKeepsWrittenBlocksAndRetries) {
  // Scaling 2, entropy fails at its second read (the reseed before block 3).
  StreamGenerator gen(2, 1, [] { return std::make_unique<VectorEntropy>(std::set<int>{1}); });
  Stream& s = gen.GetStream();
  // With 2 blocks to a seed, blocks 1 and 2 come out and then the second entropy read fails: 32
  // bytes are written and the other 48 stay 0. The next read asks for the same entropy again, so
  // its 3 blocks continue the stream as if nothing had failed.
  Bytes buf(5 * AESBlockSize, 0);
  auto r = s.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "entropy unavailable");
  Bytes next(3 * AESBlockSize);
  ASSERT_TRUE(s.Read(next));
  // Same output as a clean read of 2 blocks followed by a read of 3.
  const Vector* want = nullptr;
  // The list is kept in a named variable because want points into it after the loop; looping over
  // the returned temporary would leave want dangling.
  const auto all = vectors();
  for (const auto& v : all)
    if (v.scaling == 2 && v.reads == std::vector<std::size_t>{2, 3}) want = &v;
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(hex(std::span(buf).first(32)) + "," + hex(next), want->shown);
  EXPECT_EQ(Bytes(buf.begin() + 32, buf.end()), Bytes(48, 0));
}

TEST(FastRNG, SetSeedIsIgnoredWithInfoLine) {
  StreamGenerator gen(10, 1, [] { return std::make_unique<VectorEntropy>(); });
  std::FILE* out = std::tmpfile();
  log::SetStdoutStream(out);
  log::SetStdoutThreshold(log::Level::Info);
  auto st = gen.GetStream().SetSeed(Bytes{1, 2, 3});
  // The log is pointed away from the temporary file before that file is closed, so later log lines
  // do not go to a closed stream.
  log::SetStdoutStream(nullptr);
  log::SetStdoutThreshold(log::Level::Error);
  std::rewind(out);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_TRUE(st);
  EXPECT_NE(std::string(buf, n).find("INFO "), std::string::npos);
  EXPECT_NE(std::string(buf, n).find("Stream does not utilise SetSeed()."), std::string::npos);
}

TEST(FastRNG, ZeroScalingStillReseeds) {
  std::atomic<int> reads{0};
  StreamGenerator gen(0, 1, [&] { return std::make_unique<VectorEntropy>(std::set<int>{}, &reads); });
  Bytes buf(4 * AESBlockSize);
  ASSERT_TRUE(gen.GetStream().Read(buf));
  // A scaling of 0 acts like 1: 4 blocks take 4 entropy reads, one for each block.
  EXPECT_EQ(reads.load(), 4);
}

TEST(FastRNG, GetStreamWaitsForClose) {
  auto gen = NewStreamGenerator(100, 2, csprng::NewSystemRNG);
  Stream& a = gen->GetStream();
  Stream& b = gen->GetStream();
  EXPECT_NE(&a, &b);
  std::atomic<bool> got{false};
  Stream* third = nullptr;
  std::thread waiter([&] {
    third = &gen->GetStream();
    got = true;
  });
  // The pause gives the third caller time to block. A slow start of that thread cannot fail the
  // test, since got is false then too; it merely weakens the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  gen->Close(b);
  waiter.join();
  EXPECT_EQ(third, &b);
  gen->Close(a);
  gen->Close(*third);
}

TEST(FastRNG, SharedStreamGivesEachCallerDistinctBlocks) {
  auto gen = NewStreamGenerator(64, 1, csprng::NewSystemRNG);
  Stream& s = gen->GetStream();
  constexpr int kThreads = 4, kReads = 200, kBlocks = 8;
  std::vector<Bytes> outs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Bytes buf(kBlocks * AESBlockSize);
      for (int i = 0; i < kReads; ++i) {
        ASSERT_TRUE(s.Read(buf));
        outs[static_cast<std::size_t>(t)].insert(outs[static_cast<std::size_t>(t)].end(), buf.begin(), buf.end());
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> blocks;
  for (const auto& o : outs)
    for (std::size_t i = 0; i < o.size(); i += AESBlockSize) blocks.insert(hex(std::span(o).subspan(i, AESBlockSize)));
  // The set drops duplicates, so a size of 4 * 200 * 8 = 6400 means that no block was handed out
  // twice.
  EXPECT_EQ(blocks.size(), std::size_t{kThreads} * kReads * kBlocks);
}

TEST(FastRNG, PoolUnderManyThreads) {
  auto gen = NewStreamGenerator(16, 3, csprng::NewSystemRNG);
  std::vector<std::thread> threads;
  std::atomic<int> inUse{0}, maxInUse{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Stream& s = gen->GetStream();
        int now = ++inUse;
        // Raises the maximum without a lock: a failed exchange reloads m, and the loop ends once
        // now is stored or no longer larger.
        for (int m = maxInUse; now > m && !maxInUse.compare_exchange_weak(m, now);) {
        }
        Bytes buf(64);
        EXPECT_TRUE(s.Read(buf));
        // The count must drop before Close. After Close another thread may take the stream at
        // once, and a late decrement could make the count read 4 with just 3 streams in use.
        --inUse;
        gen->Close(s);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(maxInUse.load(), 3);
}

}  // namespace
}  // namespace corvane::fastRNG
