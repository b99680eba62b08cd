#include "primitives/log/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

// A log file that refuses writes (a full disk: /dev/full answers ENOSPC)
// is said once on standard error and every failed line counted; the node
// goes on.
TEST(Log, FailedLogWritesAreReportedOnceAndCounted) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  SetLogThreshold(Level::Info);
  ASSERT_TRUE(SetLogFile("/dev/full").has_value());
  const auto before = LogWriteFailures();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) Info("a line the disk has no room for");
  WriteFileOnly(Level::Warn, "and another");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(LogWriteFailures() - before, 4u);
  EXPECT_NE(err.find("log: writing the log file /dev/full failed: No space left on device"), std::string::npos) << err;
  std::size_t said = 0;
  for (std::size_t pos = 0; (pos = err.find("log: writing the log file", pos)) != std::string::npos; ++pos) ++said;
  EXPECT_EQ(said, 1u) << err;
  // A newly attached file is reported afresh.
  ASSERT_TRUE(SetLogFile("/dev/full").has_value());
  ::testing::internal::CaptureStderr();
  Info("again");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("log: writing the log file"), std::string::npos);
  CloseLogFile();
  SetLogThreshold(Level::Warn);
}

TEST(Log, UnopenableFileIsAnError) {
  // The parent directory does not exist, and SetLogFile must report that, not create it.
  EXPECT_FALSE(SetLogFile("/nonexistent-dir/x/y.log").has_value());
}

// A rotation renames the file away; ReopenLogFile makes a new one at the
// path and the lines go on there, none lost to the old file after it.
TEST(Log, ReopenAfterRotationWritesToTheNewFile) {
  auto dir = std::filesystem::temp_directory_path() / ("corvane-log-rotate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "node.log").string();
  SetLogThreshold(Level::Info);
  ASSERT_TRUE(SetLogFile(path).has_value());
  Info("before rotation");
  std::filesystem::rename(path, path + ".1");
  Info("still to the rotated file");
  ASSERT_TRUE(ReopenLogFile().has_value());
  Info("after rotation");
  CloseLogFile();
  EXPECT_TRUE(ReopenLogFile().has_value());  // nothing attached: nothing to do
  const std::string old = readAll(path + ".1"), fresh = readAll(path);
  EXPECT_NE(old.find("before rotation"), std::string::npos);
  EXPECT_NE(old.find("still to the rotated file"), std::string::npos);
  EXPECT_EQ(old.find("after rotation"), std::string::npos);
  EXPECT_NE(fresh.find("after rotation"), std::string::npos);
  EXPECT_EQ(fresh.find("before rotation"), std::string::npos);
  SetLogThreshold(Level::Warn);
  std::filesystem::remove_all(dir);
}

// Stop ends the process with the stop status, not by a signal (no core
// file), and shows only the first line of a message on the console; the
// log file gets all of it.
TEST(LogDeathTest, StopWritesTheLineAtItsLevelAndExitsWithTheStopStatus) {
  EXPECT_EXIT(Fatal("Invalid Config File"), ::testing::ExitedWithCode(1), "FATAL .* Invalid Config File");
  EXPECT_EXIT(Stop(Level::Critical, "bookkeeping broken"), ::testing::ExitedWithCode(1),
              "CRITICAL .* bookkeeping broken");
  EXPECT_EXIT(
      {
        SetStopStatus(2);
        Fatal("round failed: cause\nstack frame one\nstack frame two");
      },
      ::testing::ExitedWithCode(2), "FATAL .* round failed: cause\n$");

  auto path = (std::filesystem::temp_directory_path() / ("corvane-stop-" + std::to_string(::getpid()) + ".log"));
  EXPECT_EXIT(
      {
        if (!SetLogFile(path.string())) std::_Exit(9);
        Fatal("round failed: cause\nstack frame one");
      },
      ::testing::ExitedWithCode(1), "round failed: cause");
  const std::string file = readAll(path.string());
  EXPECT_NE(file.find("FATAL "), std::string::npos) << file;
  EXPECT_NE(file.find("round failed: cause\nstack frame one\n"), std::string::npos) << file;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane::log
