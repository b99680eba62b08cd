// Resident memory sampling and the soak run's judgement of its series.
#include "tools/soak/soak.h"

#include <cstring>
#include <memory>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane::soak {
namespace {

TEST(ResidentMemory, ParsesTheStatusLine) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t kib;
  } cases[] = {
      {"Name:\tcorvane\nVmPeak:\t  200 kB\nVmRSS:\t   12345 kB\nThreads:\t3\n", true, 12345},
      {"VmRSS:\t0 kB\n", true, 0},
      {"Name:\tkthreadd\nThreads:\t1\n", false, 0},
      {"VmRSS:\t12 MB\n", false, 0},
      {"VmRSS:\tlots kB\n", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto kib = ParseResidentKiB(c.text);
    EXPECT_EQ(kib.has_value(), c.ok) << c.text;
    if (kib && c.ok) {
      EXPECT_EQ(*kib, c.kib) << c.text;
    }
  }
}

TEST(ResidentMemory, FollowsAProcessThatTouchesMemory) {
  // A child touches 64 MiB and waits; its resident memory shows it.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto block = std::make_unique<char[]>(64 << 20);
    std::memset(block.get(), 1, 64 << 20);
    char c = 0;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(block[12345] == 1 ? 0 : 1);
  }
  auto before = ResidentKiB(::getpid());
  ASSERT_TRUE(before);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto touched = ResidentKiB(child);
  ASSERT_TRUE(touched) << touched.error().Text();
  EXPECT_GE(*touched, 60u * 1024);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Reaped: no such process any more.
  EXPECT_FALSE(ResidentKiB(child));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// Rounds every `period` seconds; node memory from `rss(k, seconds)`.
template <typename F>
std::vector<Sample> Series(int rounds, double period, int nodes, F rss) {
  std::vector<Sample> out;
  for (int k = 0; k < rounds; k++) {
    Sample s;
    s.endSeconds = 5 + k * period;
    for (int n = 0; n < nodes; n++) s.rssKiB.push_back(rss(k, s.endSeconds, n));
    out.push_back(s);
  }
  return out;
}

TEST(ResidentMemory, JudgesTheSeriesAfterTheReleaseDelay) {
  using std::chrono::seconds;
  const std::uint64_t base = 100 * 1024, perRound = 1536;  // KiB
  // Rounds held for 60 s at one round a second: memory climbs for a
  // minute, then stays level with a little noise.
  auto level = [&](int k, double t, int n) {
    double held = std::min(t - 5, 60.0);
    return base + static_cast<std::uint64_t>(held * perRound) + (k % 3) * 512 + n * 1024;
  };
  auto s = Summarize(Series(120, 1.0, 3, level), seconds(60));
  EXPECT_TRUE(s.flat) << s.why;
  EXPECT_TRUE(s.judged);
  EXPECT_EQ(s.rounds, 120);
  EXPECT_EQ(s.plateauFrom, 60);
  EXPECT_EQ(s.plateauRounds, 60);
  ASSERT_EQ(s.nodes.size(), 3u);
  EXPECT_EQ(s.nodes[0].firstKiB, base);
  EXPECT_GE(s.nodes[2].plateauMinKiB, base + 60 * perRound);
  EXPECT_NE(Format(s).find("is flat"), std::string::npos);

  // A leak: node 1 keeps 1 MiB of every round for good.
  auto leak = [&](int k, double t, int n) { return level(k, t, n) + (n == 1 ? k * 1024u : 0u); };
  s = Summarize(Series(120, 1.0, 3, leak), seconds(60));
  EXPECT_FALSE(s.flat);
  EXPECT_TRUE(s.nodes[0].flat);
  EXPECT_FALSE(s.nodes[1].flat);
  EXPECT_NE(s.why.find("node 1"), std::string::npos) << s.why;
  EXPECT_NE(Format(s).find("NOT"), std::string::npos);

  // Too few rounds after the delay to say.
  s = Summarize(Series(65, 1.0, 2, level), seconds(60));
  EXPECT_FALSE(s.flat);
  EXPECT_FALSE(s.judged);
  EXPECT_EQ(s.plateauRounds, 5);
  EXPECT_NE(s.why.find("only 5 rounds"), std::string::npos) << s.why;

  s = Summarize({}, seconds(60));
  EXPECT_FALSE(s.flat);
}

}  // namespace
}  // namespace corvane::soak
