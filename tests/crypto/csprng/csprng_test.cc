#include "crypto/csprng/csprng.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

#include "primitives/log/log.h"

namespace corvane::csprng {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out a fixed script of bytes in order and records the size of every
// read; once the script is used up it fails.
class ScriptSource : public Source {
 public:
  explicit ScriptSource(Bytes script) : script_(std::move(script)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    reads.push_back(buf.size());
    if (pos_ + buf.size() > script_.size()) return Fail("script exhausted");
    std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(pos_), buf.size(), buf.begin());
    pos_ += buf.size();
    return buf.size();
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }
  std::vector<std::size_t> reads;

 private:
  Bytes script_;
  std::size_t pos_ = 0;
};

// Returns fewer bytes than asked, without an error.
class ShortSource : public Source {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return buf.size() / 2; }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }
};

Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Csprng, InGroupRules) {
  const Bytes p3 = {0x01, 0x00, 0x07};
  struct Case {
    Bytes sample;
    Bytes prime;
    bool want;
  } cases[] = {
      {{}, p3, false},
      {{0x00}, p3, false},
      {{0x00, 0x00}, p3, true},
      {{0xFF, 0xFF}, p3, true},
      {{0x01, 0x00, 0x06}, p3, true},
      {{0x01, 0x00, 0x07}, p3, false},
      {{0x01, 0x00, 0x08}, p3, false},
      {{0x00, 0xFF, 0xFF}, p3, true},
      {{0x02, 0x00, 0x00}, p3, false},
      {{0x00, 0x01, 0x00, 0x06}, p3, false},  // longer than the prime
      {{0x00}, {0x05}, false},
      {{0x04}, {0x05}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(InGroup(c.sample, c.prime), c.want) << testing::PrintToString(c.sample);
}

TEST(Csprng, GenerateReportsErrorsAndShortReads) {
  ScriptSource src(repeat(7, 8));
  auto ok = Generate(8, src);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, repeat(7, 8));
  auto failed = Generate(1, src);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "script exhausted");

  ShortSource shortSrc;
  auto shortRead = Generate(10, shortSrc);
  ASSERT_FALSE(shortRead);
  EXPECT_EQ(shortRead.error().Text(), "Generated 5 bytes, not 10 as requested!");
}

TEST(Csprng, ShortDrawsRetryOnlyTheSingleZeroByte) {
  const Bytes prime = repeat(0xFF, 32);
  ScriptSource src({0x00, 0x00, 0x09});
  auto one = GenerateInGroup(prime, 1, src);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, Bytes{0x09});
  EXPECT_EQ(src.reads, (std::vector<std::size_t>{1, 1, 1}));

  // A short prime with a full-length request is drawn whole, retried until
  // below the prime.
  ScriptSource src2({0x00, 0x08, 0x00, 0x07, 0x00, 0x06});
  auto two = GenerateInGroup(Bytes{0x00, 0x07}, 2, src2);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (Bytes{0x00, 0x06}));
}

TEST(Csprng, FullLengthRejectsOnlyTheLeadingBlock) {
  // 256-byte prime whose leading 16 bytes are FF..FF FE.
  Bytes prime = cat({repeat(0xFF, 15), {0xFE}, repeat(0x00, 240)});
  Bytes lead = cat({repeat(0xFF, 15), {0xFE}});
  Bytes below = cat({repeat(0xFF, 15), {0xFD}});
  Bytes rest = Bytes(240);
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<std::uint8_t>(0xFF - i);
  // Blocks at or above the leading bytes are thrown away; the ones after the
  // first accepted block are taken untested (all FF here, far above the
  // prime's zero tail).
  ScriptSource src(cat({repeat(0xFF, 16), lead, below, rest}));
  auto got = GenerateInGroup(prime, 256, src);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, cat({below, rest}));
  EXPECT_EQ(src.reads, std::vector<std::size_t>(18, 16));
}

// Records where each Read writes (and fills with a counter).
class WhereSource : public Source {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    writes.push_back(buf);
    for (auto& b : buf) b = static_cast<std::uint8_t>(next_++ & 0x7F);
    return buf.size();
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }
  std::vector<std::span<std::uint8_t>> writes;

 private:
  unsigned next_ = 0;
};

TEST(Csprng, FullLengthDrawsLandOnlyInTheResult) {
  // A full-length value is a key for most callers: no part of it may be
  // drawn into a temporary that is freed without being wiped.
  Bytes prime = cat({repeat(0xFF, 16), repeat(0x01, 244)});  // 260 bytes: 16 blocks and a tail
  WhereSource src;
  auto got = GenerateInGroup(prime, prime.size(), src);
  ASSERT_TRUE(got);
  ASSERT_EQ(src.writes.size(), 17u);
  const std::uint8_t* begin = got->data();
  for (const auto& w : src.writes) {
    EXPECT_GE(w.data(), begin);
    EXPECT_LE(w.data() + w.size(), begin + got->size());
  }
}

TEST(Csprng, FullLengthTailIsOneDrawOfTheRemainder) {
  Bytes prime = cat({repeat(0x80, 16), repeat(0x01, 4)});  // 20 bytes
  ScriptSource src(cat({repeat(0x11, 16), {1, 2, 3, 4}}));
  auto got = GenerateInGroup(prime, 20, src);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cat({repeat(0x11, 16), {1, 2, 3, 4}}));
  EXPECT_EQ(src.reads, (std::vector<std::size_t>{16, 4}));
}

TEST(Csprng, OversizeRequestIsReducedWithWarning) {
  std::FILE* out = std::tmpfile();
  log::SetStdoutStream(out);
  log::SetStdoutThreshold(log::Level::Warn);
  Bytes prime = repeat(0x80, 32);
  ScriptSource src(repeat(0x01, 32));
  auto got = GenerateInGroup(prime, 40, src);
  log::SetStdoutStream(nullptr);
  log::SetStdoutThreshold(log::Level::Error);
  std::rewind(out);
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  std::string text(buf, n);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 32u);
  EXPECT_NE(text.find("WARN "), std::string::npos);
  EXPECT_NE(text.find("Reducing size to match length of prime (40 -> 32)"), std::string::npos);
}

TEST(Csprng, DrawErrorsComeBackAndHopelessRequestsFail) {
  Bytes prime = repeat(0x80, 64);
  for (std::size_t have : {0u, 16u, 40u}) {  // fails on the first, a middle and a later block
    ScriptSource src(repeat(0x01, have));
    auto got = GenerateInGroup(prime, 64, src);
    ASSERT_FALSE(got) << have;
    EXPECT_EQ(got.error().Text(), "script exhausted");
  }
  ScriptSource empty({});
  EXPECT_FALSE(GenerateInGroup(prime, 8, empty));

  // Requests no draw can satisfy must not loop for ever.
  struct Case {
    Bytes prime;
    std::size_t size;
  } hopeless[] = {{prime, 0}, {{}, 4}, {{0x01}, 1}, {{0x00, 0x00}, 2}, {cat({repeat(0, 16), {5}}), 17}};
  for (const auto& c : hopeless) {
    ScriptSource src(repeat(0, 64));
    auto got = GenerateInGroup(c.prime, c.size, src);
    ASSERT_FALSE(got);
    EXPECT_TRUE(src.reads.empty());
  }
}

TEST(Csprng, SystemSourceFillsLargeBuffers) {
  auto rng = NewSystemRNG();
  Bytes a(1 << 20), b(1 << 20);
  auto na = rng->Read(a);
  auto nb = rng->Read(b);
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(*na, a.size());
  EXPECT_NE(a, b);
  // Every byte was written: no long run of zeros in 1 MiB of random data.
  std::size_t run = 0, longest = 0;
  for (auto x : a) longest = std::max(longest, run = x ? 0 : run + 1);
  EXPECT_LT(longest, 8u);
  EXPECT_TRUE(rng->SetSeed(Bytes{1, 2, 3}));
  Bytes none;
  EXPECT_EQ(rng->Read(none).value_or(99), 0u);
}

}  // namespace
}  // namespace corvane::csprng
