// The resource monitor: CPU readings from a "/proc/stat" line, readable byte
// counts, and the sampling thread's samples and memory warnings (with an
// injected interval and scripted process figures).
#include "server/internal/measure/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "server/globals/log_capture.h"

namespace corvane::measure {
namespace {

using globals::LogCapture;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Owns a uniquely named file in /tmp for one test and deletes it at the end of its scope, so
// whatever reads the path must be finished by then.
class TempFile {
 public:
  TempFile() {
    char tmpl[] = "/tmp/corvane-stat-XXXXXX";
    // mkstemp writes the chosen name into its argument, so the template has to be a writable
    // array, and it creates the file at once, which reserves the name. The descriptor is not
    // needed because Write opens the file by path.
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // The stream is a temporary that is destroyed at the end of the statement. The text is thus
  // flushed and the file closed before a reader opens it, and truncation leaves nothing of a
  // longer earlier text.
  void Write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReadableBytesTest, Units) {
  struct Case {
    std::uint64_t n;
    const char* text;
  };
  // The unit is chosen before rounding: 1048575 is below 1 MiB, so it is shown as 1023.999 KiB
  // rounded to 1024.0 KiB. The largest 64-bit value likewise comes out as 16.0 EiB. Below 1024 the
  // count has no decimal.
  for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KiB"}, Case{1536, "1.5 KiB"},
                        Case{1048575, "1024.0 KiB"}, Case{1048576, "1.0 MiB"}, Case{1073741824, "1.0 GiB"},
                        Case{5 * kGiB / 2, "2.5 GiB"}, Case{kGiB * 1024 * 1024 * 1024, "1.0 EiB"},
                        Case{18446744073709551615u, "16.0 EiB"}}) {
    EXPECT_EQ(convertToReadableBytes(c.n), c.text) << c.n;
  }
}

TEST(CPUUsageTest, ReadingsAgainstThePreviousOne) {
  // A reading is a percentage or an error text.
  using Want = std::variant<double, std::string>;
  struct Case {
    std::vector<std::pair<std::string, Want>> readings;
  };
  const std::string noProgress = "no CPU time progression since last call";
  const std::string tenFields = "expected 10 CPU components in the input array";
  // In the first case the totals are 1000, 1000, 2000 and 2200 and the used parts 200, 200, 800
  // and 820. The first reading is taken against zero, 200/1000 = 20 %; the third is 600/1000 = 60
  // % and the fourth 20/200 = 10 %. In the last case the failed line is skipped over, so the next
  // reading is (300 - 200)/(1200 - 1000) = 50 %.
  const Case cases[] = {
      // total counts user..steal, not guest and guestNice; used = total - idle - ioWait.
      {{{"cpu  100 0 100 800 0 0 0 0 0 0\n", 20.0},
        {"cpu  100 0 100 800 0 0 0 0 0 0\n", noProgress},
        {"cpu  700 0 100 1200 0 0 0 0 50 50\n", 60.0},
        {"cpu  700 10 100 1300 80 5 3 2 999 999\ncpu0 1 2 3\n", 10.0}}},
      {{{"cpu  1 2 3 4 5 6 7 8 9\n", tenFields}}},
      {{{"cpu  1 2 3 4 5 6 7 8 9 10 11\n", tenFields}}},
      {{{"cpu  1 2 x 4 5 6 7 8 9 10\n", std::string("parsing \"x\": invalid syntax")}}},
      {{{"cpu  1 2 -3 4 5 6 7 8 9 10\n", std::string("parsing \"-3\": invalid syntax")}}},
      {{{"cpu  1 2 3 4 5 6 7 8 9 99999999999999999999\n",
         std::string("parsing \"99999999999999999999\": value out of range")}}},
      {{{"", tenFields}}},
      // A failed parse leaves the counters as they were.
      {{{"cpu  100 0 100 800 0 0 0 0 0 0\n", 20.0},
        {"cpu  1 2 3\n", tenFields},
        {"cpu  200 0 100 900 0 0 0 0 0 0\n", 50.0}}},
  };
  for (const Case& c : cases) {
    TempFile f;
    // One object serves the readings of a case, since each is measured against the counters it
    // kept. A new one per case starts again from zero.
    cpuMeasure m(f.Path());
    for (const auto& [line, want] : c.readings) {
      // The file is rewritten under the same path, so getCPUUsage has to read it afresh on each
      // call.
      f.Write(line);
      auto got = m.getCPUUsage();
      if (std::holds_alternative<double>(want)) {
        ASSERT_TRUE(got.has_value()) << line << got.error().Text();
        EXPECT_DOUBLE_EQ(*got, std::get<double>(want)) << line;
      } else {
        ASSERT_FALSE(got.has_value()) << line;
        EXPECT_EQ(got.error().Text(), std::get<std::string>(want)) << line;
      }
    }
  }
  cpuMeasure missing("/nonexistent/stat");
  auto got = missing.getCPUUsage();
  ASSERT_FALSE(got.has_value());
  // Searching backwards from position 0 makes this a starts-with test. The rest of the message is
  // the system's own wording and is left open.
  EXPECT_EQ(got.error().Text().rfind("open /nonexistent/stat: ", 0), 0u);

  // Without a path the machine's real counters are read. A first reading has no predecessor, so it
  // is the average since boot and only its range can be checked.
  cpuMeasure real;
  auto sinceBoot = real.getCPUUsage();
  ASSERT_TRUE(sinceBoot.has_value()) << sinceBoot.error().Text();
  EXPECT_GE(*sinceBoot, 0.0);
  EXPECT_LE(*sinceBoot, 100.0);
}

// Process figures from a script, one entry per sample (the last repeated);
// Await returns once `n` samples were read.
class ScriptedProcess {
 public:
  explicit ScriptedProcess(std::vector<ProcessFigures> script) : script_(std::move(script)) {}

  // The returned function keeps a pointer to this object, so the object must outlive the monitor
  // thread that calls it.
  std::function<ProcessFigures()> Reader() {
    return [this] {
      std::lock_guard lock(mu_);
      // Past the end of the script the last entry is repeated. The script must not be empty,
      // because size() - 1 would then wrap round to a huge index.
      const std::size_t i = std::min(calls_, script_.size() - 1);
      ++calls_;
      // Signalled before the figures are returned, so Await tells only that they were asked for,
      // not that the monitor has stored or checked them.
      cv_.notify_all();
      return script_[i];
    };
  }
  void Await(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::vector<ProcessFigures> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t calls_ = 0;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would count too.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A warning needs both at least 1 GiB allocated and a rise of at least 100 MiB over the sample
// before. From 924 MiB to 1 GiB meets both limits exactly and warns; starting one byte higher
// leaves the rise a byte short. A first sample of 2 GiB warns too, as a rise from nothing.
TEST(MemoryMonitorTest, WarnsWhenAllocationGrowsPastTheThresholds) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> allocated;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"stays at 2 GiB", {2 * kGiB, 2 * kGiB, 2 * kGiB}, 1},
      {"0.5 GiB to 0.7 GiB", {kGiB / 2, kGiB / 10 * 7}, 0},
      {"shrinks from 3 GiB to 2 GiB", {3 * kGiB, 2 * kGiB, 2 * kGiB - 1}, 1},
      {"grows again by 150 MiB", {3 * kGiB / 2, 3 * kGiB / 2 + 50 * kMiB, 3 * kGiB / 2 + 200 * kMiB}, 2},
      {"reaches exactly both thresholds", {kGiB - 100 * kMiB, kGiB}, 1},
      {"grows by one byte less than the threshold", {kGiB - 100 * kMiB + 1, kGiB}, 0},
  };
  TempFile stat;
  // The file never changes, so only the first reading succeeds: 8 counted, 2 of them idle or
  // waiting, gives 75 %. The later samples show no progress, and the last one is what the checks
  // look at.
  stat.Write("cpu  1 1 1 1 1 1 1 1 1 1\n");
  for (const Case& c : cases) {
    std::vector<ProcessFigures> script;
    // Each figure gets its own recognisable value, so a mix-up would show: Obtained must arrive as
    // MemAvailable and Threads as NumThreads.
    for (auto a : c.allocated) script.push_back({.Allocated = a, .Obtained = a + 5, .Threads = 7});
    ScriptedProcess proc(script);
    // Made before the monitor starts, so that the first sample's warning is caught, and made anew
    // per case, so that the counts do not add up across cases.
    LogCapture logs;
    MonitorSettings s;
    s.Interval = std::chrono::milliseconds(1);
    s.ProcStatPath = stat.Path();
    s.ReadProcess = proc.Reader();
    auto m = monitorMemoryUsage(s);
    // One more sample than the script: the last entry's check has run.
    proc.Await(script.size() + 1);
    // How many samples run before this point depends on timing, but repeats of the last entry show
    // no growth and so cannot change the warning count.
    m->Stop();
    const std::string text = logs.Text();
    EXPECT_EQ(Count(text, "Performance warning triggered after "), c.warnings) << c.name << "\n" << text;
    EXPECT_EQ(Count(text, "  Top 10 threads by memory allocation:"), c.warnings) << c.name;
    if (c.warnings > 0) {
      EXPECT_TRUE(logs.Has("WARN", "  Number of threads: 7")) << c.name;
      // The amount named is that of the sample that warned: the first one if it already reached 1
      // GiB, otherwise the last, as in the step from 924 MiB to 1 GiB.
      EXPECT_TRUE(logs.Has("WARN", "  Allocated Memory " + convertToReadableBytes(c.allocated.front() >= kGiB
                                                                                       ? c.allocated.front()
                                                                                       : c.allocated.back()) +
                                       " exceeded threshold of 1073741824"))
          << c.name << "\n"
          << text;
    }
    // The constant counters give no CPU progression: the sample carries 0.
    EXPECT_TRUE(logs.Has("WARN", "Could not get CPU usage info: no CPU time progression since last call"));
    const ResourceMetric last = m->Monitor()->Get();
    EXPECT_EQ(last.MemAllocBytes, c.allocated.back()) << c.name;
    EXPECT_EQ(last.MemAvailable, c.allocated.back() + 5);
    EXPECT_EQ(last.NumThreads, 7);
    EXPECT_EQ(last.CPUPercentage, 0.0);
    EXPECT_NE(last.SystemStartTime, Time{});
    EXPECT_GE(last.Time, last.SystemStartTime);
  }
}

TEST(MemoryMonitorTest, StopEndsTheWaitAndTheRecordsKeepTheLastSample) {
  // The node's own interval: the thread samples at once, then waits 15 s,
  // which Stop cuts short.
  ScriptedProcess proc({{.Allocated = 1, .Obtained = 2, .Threads = 3}});
  auto m = monitorMemoryUsage(MonitorSettings{.ReadProcess = proc.Reader()});
  // Fetched before the number of calls is read: if that number is still 0 afterwards, no sample
  // can have come before this record.
  const ResourceMetric first = m->Monitor()->Get();
  const Time start = first.SystemStartTime;
  // The thread samples at once, so the record read may already be that
  // sample; while the figures were not read yet it can only be the start.
  if (proc.Calls() == 0) {
    EXPECT_EQ(first.Time, start) << "the first record is the start";
  }
  proc.Await(1);
  // This handle is kept past m.reset(), so the last sample has to stay readable after the
  // monitoring object is gone.
  auto monitor = m->Monitor();
  // Await may return while the sample is still being stored, so Stop must let it finish for the
  // MemAvailable check to hold. The second call must have no effect.
  m->Stop();
  m->Stop();
  m.reset();
  EXPECT_EQ(proc.Calls(), 1u);
  EXPECT_EQ(monitor->Get().MemAvailable, 2u);
  EXPECT_EQ(monitor->Get().SystemStartTime, start);
}

TEST(MemoryMonitorTest, SamplesTheProcessItself) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProcessFigures> seen;
  MonitorSettings s;
  s.Interval = std::chrono::milliseconds(1);
  // Wraps the real reader to keep a copy of what the monitor was given. It refers to locals of the
  // test, so the thread must have ended before they go out of scope.
  s.ReadProcess = [&] {
    auto f = ReadProcessFigures();
    std::lock_guard lock(mu);
    seen.push_back(f);
    cv.notify_all();
    return f;
  };
  auto m = monitorMemoryUsage(s);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() >= 2; });
  }
  // Called before the lock is taken: the sampling thread needs the same mutex to finish its
  // callback, so stopping it while holding the mutex could block both.
  m->Stop();
  std::lock_guard lock(mu);
  for (const auto& f : seen) {
    EXPECT_GT(f.Allocated, 0u);
    EXPECT_GE(f.Obtained, f.Allocated);
    EXPECT_GE(f.Threads, 2) << "this thread and the monitor's";
  }
}

}  // namespace
}  // namespace corvane::measure
