#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "primitives/utils/cpu.h"
#include "primitives/utils/duration.h"
#include "primitives/utils/file.h"
#include "primitives/utils/times.h"
#include "primitives/utils/version.h"

namespace corvane::utils {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh directory, with HOME pointed at it, removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-utils-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("HOME");
    oldHome_ = old ? old : "";
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::string oldHome_;
};

TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"a//b", "a/b"},       {"a/./b/", "a/b"},    {"a/b/../c", "a/c"},
      {"/..", "/"},        {"../../a", "../../a"}, {"a/../..", ".."},    {"/a/b/../../..", "/"},
      {"./", "."},         {"//x//", "/x"},       {"a/b/c/../../d", "a/d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST_F(TempHome, ExpandPath) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"~", true, dir_},
      {"~/x//y/../z/", true, dir_ + "/x/z"},
      {"/etc/./hosts", true, "/etc/hosts"},
      {"rel/../file", true, "file"},
      {"~root/x", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ExpandPath(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_EQ(r.error().Text(), "cannot expand user-specific home dir");
    }
  }
}

TEST_F(TempHome, WriteReadAndExists) {
  ::umask(022);
  ASSERT_TRUE(WriteFile("~/a/b/c/file.txt", "first contents", 0640, 0750).has_value());
  const std::string path = dir_ + "/a/b/c/file.txt";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Truncates on rewrite.
  ASSERT_TRUE(WriteFile(path, "short", 0640, 0750).has_value());
  auto data = ReadFile("~/a/b/c/file.txt");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "short");
  // Binary data survives.
  std::string bin("\0\x01\xff", 3);
  ASSERT_TRUE(WriteFile(path, bin, 0600, 0700).has_value());
  EXPECT_EQ(*ReadFile(path), bin);

  EXPECT_TRUE(FileExists("~/a/b/c/file.txt"));
  EXPECT_FALSE(FileExists("~/a/b"));              // directory
  EXPECT_FALSE(FileExists("~/a/b/missing"));      // missing
  EXPECT_FALSE(FileExists("~nobody/a"));           // expansion fails
  EXPECT_FALSE(FileExists(""));

  auto missing = ReadFile("~/nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/nothing: No such file or directory");
  auto dirRead = ReadFile(dir_);
  EXPECT_FALSE(dirRead.has_value());

  // A parent that is a file cannot become a directory.
  auto blocked = WriteFile(path + "/under", "x", 0600, 0700);
  EXPECT_FALSE(blocked.has_value());
}

// A write that cannot finish (here the file size limit, as a full disk
// would) leaves the previous file whole and no temporary beside it.
TEST_F(TempHome, AFailedWriteLeavesThePreviousFileWhole) {
  const std::string path = dir_ + "/metrics/round-7.json";
  const std::string previous = "[{\"round\": 6}]";
  ASSERT_TRUE(WriteFile(path, previous, 0644, 0777).has_value());
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteFile(path, std::string(4096, 'x'), 0644, 0777);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("write " + path), std::string::npos) << st.error().Text();
  auto back = ReadFile(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, previous);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/metrics")) {
    ++files;
    EXPECT_EQ(e.path().filename(), "round-7.json");
  }
  EXPECT_EQ(files, 1u);
  // Once there is room the new text replaces the old whole.
  ASSERT_TRUE(WriteFile(path, "[]", 0644, 0777).has_value());
  EXPECT_EQ(ReadFile(path).value_or(""), "[]");
}

TEST(Duration, TextForms) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {9113904000s, "2531640h0m0s"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(1000000001), "1.000000001s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(DurationString(d), text);
    if (d != 0ns) {
      auto back = ParseDuration(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, d) << text;
    }
  }
  const std::pair<const char*, std::chrono::nanoseconds> parsed[] = {
      {"0", 0ns},
      {"2h45m", 2h + 45min},
      {"1us", 1us},
      {"0.000000001s", 1ns},
      {"0.000000003s", 3ns},
      {"1.1s", 1100ms},
      {".5m", 30s},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
      {"9223372036.854775807s", std::chrono::nanoseconds::max()},
      // Fractions are exact, rounded down (through a double the first
      // gave 2800000000000ns and the second was 1ns low), however many
      // digits they carry.
      {".777777777777777777h", 2799999999999ns},
      {".93283639760500h", 3358211031378ns},
      {".99999999999999999999999999h", 3599999999999ns},
      {"1.9999999999999999999999999ns", 1ns},
      {"2.123456789123456789123456789m", 2min + 7407407347ns},
      {"1h.5h", 5400s},
  };
  for (const auto& [text, d] : parsed) {
    auto r = ParseDuration(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, d) << text;
  }
  for (const char* bad : {"", "1", "s", "1x", "1.s.", "--1s", "99999999999h", "9223372036854775808ns",
                          // 2^63ns twice: the sum used to wrap to 0
                          "9223372036.854775808s9223372036.854775808s", "-9223372036854775808ns1ns"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(Cpu, AtLeastOne) { EXPECT_GE(NumCPU(), 1); }

TEST_F(TempHome, GenerateVersionFile) {
  // Outside any repository and without a manifest.
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  EXPECT_EQ(GenerateGitVersion(), "UNKNOWNVERSION");
  auto s = GenerateVersionFile("1.0.2");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "open " + std::string(kManifestFile) + ": No such file or directory");

  ASSERT_TRUE(WriteFile(std::string(kManifestFile), "libfoo-dev 1.2 \"q\"\\\n\tlibbar-dev 3\n", 0644, 0755));
  s = GenerateVersionFile("1.0.2");
  fs::current_path(old);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto text = ReadFile(dir_ + "/" + std::string(kVersionFile));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("// Code generated by corvane generate; DO NOT EDIT."), std::string::npos);
  EXPECT_NE(text->find("GITVERSION[] = \"UNKNOWNVERSION\";"), std::string::npos) << *text;
  EXPECT_NE(text->find("SEMVER[] = \"1.0.2\";"), std::string::npos);
  EXPECT_NE(text->find("\"libfoo-dev 1.2 \\\"q\\\"\\\\\\n\"\n    \"\\tlibbar-dev 3\\n\""),
            std::string::npos)
      << *text;
}

// The times of a refusal. Expected texts are written out by hand (the
// seconds from `date -u -d ... +%s`), not through the library's calendar.
TEST(Times, BothTimesTheirDistanceAndTheWindow) {
  using std::chrono::milliseconds;
  const auto at = [](std::int64_t ms) { return Millis(milliseconds(ms)); };
  const Millis now = at(1798858800000);  // 2027-01-02T03:00:00Z
  const struct {
    Millis t;
    const char* utc;
    const char* distance;  // of `now` from t
  } cases[] = {
      {now, "2027-01-02T03:00:00Z", "0s after it"},
      {at(1798858800999), "2027-01-02T03:00:00Z", "999ms before it"},
      {at(1798858798500), "2027-01-02T02:59:58Z", "1.5s after it"},
      {at(1798867800000), "2027-01-02T05:30:00Z", "2h30m0s before it"},
      {at(1798761600000), "2027-01-01T00:00:00Z", "27h0m0s after it"},
      {at(0), "1970-01-01T00:00:00Z", "499683h0m0s after it"},
      {at(-1), "1969-12-31T23:59:59Z", "499683h0m0.001s after it"},
      // 2024 was a leap year.
      {at(1709164800000), "2024-02-29T00:00:00Z", "24915h0m0s after it"},
      // Past what nanoseconds hold: whole hours.
      {at(253402300799000), "9999-12-31T23:59:59Z", "69889844h before it"},
      {at(-62135596800000), "0001-01-01T00:00:00Z", "17759571h after it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(UtcText(c.t), c.utc);
    EXPECT_EQ(DistanceText(c.t, now), c.distance);
    EXPECT_EQ(TimesText("expired at", c.t, now),
              std::string("expired at ") + c.utc + ", the node's clock reads 2027-01-02T03:00:00Z (" + c.distance + ")");
  }
  EXPECT_EQ(TimesText("is not valid before", at(1798867800000), now, "valid from 2027-01-02T05:30:00Z"),
            "is not valid before 2027-01-02T05:30:00Z, the node's clock reads 2027-01-02T03:00:00Z (2h30m0s before "
            "it; valid from 2027-01-02T05:30:00Z)");
  // A system_clock reading is cut to the millisecond, its text to the second.
  const auto reading = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1798858800999999999));
  EXPECT_EQ(UtcText(reading), "2027-01-02T03:00:00Z");
  EXPECT_EQ(TimesText("expired at", now, reading), "expired at 2027-01-02T03:00:00Z, the node's clock reads "
                                                   "2027-01-02T03:00:00Z (999ms after it)");
}

}  // namespace
}  // namespace corvane::utils
