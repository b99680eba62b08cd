/*
 * Checks the line format, the separate thresholds of console and log file, writing from several
 * threads, an unopenable file and the calls that end the process. Streams and thresholds are
 * shared by the whole process, so the threaded test sets them before it starts its threads, and
 * joins the threads before it closes and reads the outputs.
 */
#include "primitives/log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace corvane::log {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Log, LineFormat) {
  std::string line = FormatLine(Level::Critical, "round failed");
  // The whole string has to match, so the line must end in exactly one newline.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(CRITICAL \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} round failed\n)")))
      << line;
  EXPECT_EQ(FormatLine(Level::Info, "x\n").back(), '\n');
  EXPECT_EQ(FormatLine(Level::Info, "x\n").find("\n\n"), std::string::npos);
}

TEST(Log, TwoThresholdsFromManyThreads) {
  auto path = (std::filesystem::temp_directory_path() / "corvane-log-test.log").string();
  // The counts below are exact, so lines left by an earlier run must not be in the file.
  std::filesystem::remove(path);
  std::FILE* out = std::tmpfile();
  SetStdoutStream(out);
  ASSERT_TRUE(SetLogFile(path).has_value());
  SetStdoutThreshold(Level::Warn);
  SetLogThreshold(Level::Debug);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        Debugf("debug {}", i);
        Warn("warn");
        Trace("trace");
      }
    });
  for (auto& t : threads) t.join();
  // Closing the file makes its lines complete before they are read, and detaching the stream below
  // lets the test close it without the logger still using it.
  CloseLogFile();
  SetStdoutStream(nullptr);

  std::string file = readAll(path);
  std::rewind(out);
  std::string console;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) console.append(buf, n);
  std::fclose(out);

  auto count = [](const std::string& s, const std::string& prefix) {
    std::istringstream in(s);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      // A line mixed from two threads would in general break this pattern, so the check covers
      // whole-line writes as well as the counts.
      EXPECT_TRUE(std::regex_match(line, std::regex(R"([A-Z]+ \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)"))) << line;
      if (line.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  };
  // 8 threads times 100 rounds give 800 lines per level. Debug passes the file's threshold but not
  // the console's, and Trace passes neither.
  EXPECT_EQ(count(file, "DEBUG"), 800);
  EXPECT_EQ(count(file, "WARN"), 800);
  EXPECT_EQ(count(file, "TRACE"), 0);
  EXPECT_EQ(count(console, "WARN"), 800);
  EXPECT_EQ(count(console, "DEBUG"), 0);
  std::filesystem::remove(path);
}

TEST(Log, UnopenableFileIsAnError) {
  // The parent directory does not exist, and SetLogFile must report that, not create it.
  EXPECT_FALSE(SetLogFile("/nonexistent-dir/x/y.log").has_value());
}

TEST(LogDeathTest, StopWritesTheLineAtItsLevelAndAborts) {
  // The statement runs in a child process and the pattern is matched against its standard error,
  // so the line has to appear there before the abort.
  EXPECT_DEATH(Fatal("Invalid Config File"), "FATAL .* Invalid Config File");
  EXPECT_DEATH(Stop(Level::Critical, "bookkeeping broken"), "CRITICAL .* bookkeeping broken");
}

}  // namespace
}  // namespace corvane::log
