/*
 * Reads memory, thread, descriptor and CPU figures from glibc and the kernel, and runs a
 * background thread that turns them into samples and growth warnings. monitorMemoryUsage builds
 * the monitor, takes a CPU reading as a baseline and then starts the thread. Its loop calls
 * sample, which publishes the process figures with a CPU percentage through the shared
 * ResourceMonitor and compares the allocation with the previous one. Stop reaches the loop through
 * stopping_, guarded by mu_. ReadProcessUsage stands apart from the loop and keeps no state
 * between calls.
 */
#include "server/internal/measure/monitor.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "primitives/log/log.h"

namespace corvane::measure {

namespace {

constexpr std::size_t kMaxStatLine = 65536;

// The first line of the file, at most kMaxStatLine bytes.
Result<std::string> firstLine(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string line;
  std::array<char, 4096> buf{};
  bool done = false;
  while (!done && line.size() < kMaxStatLine) {
    // fgets stores at most want - 1 characters and a NUL, hence the + 1: after 16 full passes of
    // 4095 the line holds 65520 bytes, want is 17 and the last 16 fit.
    const std::size_t want = std::min(buf.size(), kMaxStatLine - line.size() + 1);
    if (std::fgets(buf.data(), static_cast<int>(want), f) == nullptr) break;
    std::string_view chunk(buf.data());
    if (!chunk.empty() && chunk.back() == '\n') {
      chunk.remove_suffix(1);
      done = true;
    }
    line.append(chunk);
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int readErr = errno;
  if (std::fclose(f) != 0) return Fail(Errorf("close {}: {}", path, std::strerror(errno)));
  if (failed) return Fail(Errorf("read {}: {}", path, std::strerror(readErr)));
  if (line.size() > kMaxStatLine) line.resize(kMaxStatLine);
  return line;
}

// The whole field has to be digits: from_chars skips no blanks, an empty field is invalid syntax,
// and the test of end refuses a tail as in "12a".
Result<std::uint64_t> parseUint(std::string_view field) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing \"{}\": value out of range", field));
  if (ec != std::errc() || end != field.data() + field.size()) {
    return Fail(Errorf("parsing \"{}\": invalid syntax", field));
  }
  return v;
}

// Compares with max - b, which cannot wrap, so a huge growth threshold stays at the maximum
// instead of wrapping to a small one.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The lines of /proc/self/status the figures need.
struct statusFigures {
  std::int64_t threads = 0;
  std::uint64_t rssAnonBytes = 0;  // resident anonymous memory
  std::uint64_t vmDataBytes = 0;   // data, heap and stack mappings
  std::uint64_t rssBytes = 0;      // all resident memory
};

statusFigures readStatus() {
  statusFigures out;
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return out;
  // Matches the key at the start of the line and parses the number after the blanks, stopping at
  // the unit: "VmRSS:   2048 kB" gives 2048, stored below as 2097152 bytes.
  auto value = [](std::string_view line, std::string_view key, auto& v) {
    if (line.rfind(key, 0) != 0) return false;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::from_chars(line.data(), line.data() + line.size(), v);
    return true;
  };
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr) {
    const std::string_view line(buf.data());
    std::uint64_t kb = 0;
    if (value(line, "Threads:", out.threads)) continue;
    if (value(line, "RssAnon:", kb)) {
      out.rssAnonBytes = kb * 1024;
    } else if (value(line, "VmData:", kb)) {
      out.vmDataBytes = kb * 1024;
    } else if (value(line, "VmRSS:", kb)) {
      out.rssBytes = kb * 1024;
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  // glibc's allocator, summed over every arena: in-use chunks plus mapped
  // blocks, and the bytes the arenas and mapped blocks hold from the system.
  const struct mallinfo2 mi = ::mallinfo2();
  const statusFigures st = readStatus();
  ProcessFigures f;
  f.Allocated = static_cast<std::uint64_t>(mi.uordblks) + static_cast<std::uint64_t>(mi.hblkhd);
  f.Obtained = static_cast<std::uint64_t>(mi.arena) + static_cast<std::uint64_t>(mi.hblkhd);
  if (f.Allocated == 0) {
    // Another allocator serves malloc (a sanitizer's, for one) and glibc's
    // arenas are empty: the kernel's view of the process's memory instead.
    f.Allocated = st.rssAnonBytes;
    f.Obtained = std::max(st.vmDataBytes, st.rssAnonBytes);
  }
  f.Threads = st.threads;
  return f;
}

namespace {

// The process's start in seconds since the epoch: its start in clock ticks
// after boot (field 22 of /proc/self/stat) plus the boot time ("btime" of
// /proc/stat).
double processStartTime() {
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return 0;
  std::array<char, 1024> buf{};
  const std::size_t n = std::fread(buf.data(), 1, buf.size() - 1, f);
  std::fclose(f);
  std::string_view stat(buf.data(), n);
  // The command name may hold blanks and parentheses: fields count from
  // the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return 0;
  stat.remove_prefix(close + 1);
  std::uint64_t ticks = 0;
  // The process id and the command name are fields 1 and 2, so the first token after the ')' is
  // field 3. Each pass drops blanks and one token.
  for (int field = 3; field <= 22 && !stat.empty(); ++field) {
    const std::size_t b = stat.find_first_not_of(' ');
    if (b == std::string_view::npos) return 0;
    stat.remove_prefix(b);
    const std::size_t e = std::min(stat.find(' '), stat.size());
    if (field == 22) std::from_chars(stat.data(), stat.data() + e, ticks);
    stat.remove_prefix(e);
  }
  std::FILE* s = std::fopen("/proc/stat", "re");
  if (s == nullptr) return 0;
  std::uint64_t btime = 0;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), static_cast<int>(line.size()), s) != nullptr) {
    std::string_view l(line.data());
    if (l.rfind("btime ", 0) == 0) {
      l.remove_prefix(6);
      std::from_chars(l.data(), l.data() + l.size(), btime);
      break;
    }
  }
  std::fclose(s);
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Without a boot time or tick rate the start is reported as 0. Otherwise btime 1700000000 with
  // 12345 ticks at 100 per second gives 1700000123.45.
  if (btime == 0 || hz <= 0) return 0;
  return static_cast<double>(btime) + static_cast<double>(ticks) / static_cast<double>(hz);
}

}  // namespace

ProcessUsage ReadProcessUsage() {
  ProcessUsage u;
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    u.CpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  const statusFigures st = readStatus();
  u.ResidentBytes = st.rssBytes;
  u.Threads = st.threads;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++u.OpenFds;
    }
    ::closedir(d);
    --u.OpenFds;  // the directory stream's own descriptor
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // No limit is reported as 0, the same figure as a failed call.
    u.MaxFds = lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::int64_t>(lim.rlim_cur);
  }
  u.StartTimeSeconds = processStartTime();
  return u;
}

// Parses all ten counters before storing any, so a malformed line leaves the previous reading
// intact as the base of the next difference.
Result<double> cpuMeasure::getCPUUsage() {
  auto line = firstLine(path_);
  if (!line) return Fail(line.error());
  std::string_view rest(*line);
  // Drops the label "cpu" and the two blanks after it; the min keeps a shorter line from being cut
  // past its end.
  rest.remove_prefix(std::min<std::size_t>(5, rest.size()));
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    const std::size_t begin = rest.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n\v\f"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() != 10) return Fail("expected 10 CPU components in the input array");
  std::array<std::uint64_t, 10> v{};
  for (std::size_t i = 0; i < 10; ++i) {
    auto n = parseUint(fields[i]);
    if (!n) return Fail(n.error());
    v[i] = *n;
  }
  const std::uint64_t prevUsed = used, prevTotal = total;
  user = v[0];
  nice = v[1];
  system = v[2];
  idle = v[3];
  ioWait = v[4];
  irq = v[5];
  softIRQ = v[6];
  steal = v[7];
  guest = v[8];
  guestNice = v[9];
  // guest and guestNice are left out because the kernel already counts them in user and nice.
  total = user + nice + system + idle + ioWait + irq + softIRQ + steal;
  unused = idle + ioWait;
  used = total - unused;
  // Equal totals would make the divisor below zero.
  if (total == prevTotal) return Fail("no CPU time progression since last call");
  // Converted to double before subtracting, so a counter that went backwards gives a negative
  // step, not a wrapped one. With used going from 400 to 450 and total from 1000 to 1200, the
  // result is 25 percent.
  return (static_cast<double>(used) - static_cast<double>(prevUsed)) /
         (static_cast<double>(total) - static_cast<double>(prevTotal)) * 100.0;
}

std::string convertToReadableBytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  constexpr std::string_view units = "KMGTPE";
  std::uint64_t unit = 1024;
  std::size_t k = 0;
  // k stops at the last letter, where unit is 1024^6 and still fits 64 bits. For n = 1048576 the
  // test passes once (1024 >= 1024), which gives "1.0 MiB".
  while (k + 1 < units.size() && n / 1024 >= unit) {
    unit *= 1024;
    ++k;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(unit), units[k]);
}

// settings_ is declared before cpu_ and so initialised first; cpu_ takes its path from the member
// because the parameter has been moved from by then.
MemoryMonitor::MemoryMonitor(MonitorSettings settings)
    : settings_(std::move(settings)), start_(Now()), cpu_(settings_.ProcStatPath) {
  if (!settings_.ReadProcess) settings_.ReadProcess = ReadProcessFigures;
  ResourceMetric first;
  first.SystemStartTime = start_;
  first.Time = start_;
  monitor_ = std::make_shared<ResourceMonitor>(first);
}

MemoryMonitor::~MemoryMonitor() { Stop(); }

// The flag is set under mu_ so that it cannot slip in between the loop's test and its wait, which
// would lose the wake-up. joinMu_ holds a second caller until the first has joined.
void MemoryMonitor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::lock_guard join(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void MemoryMonitor::sample(Time& lastWarning, std::uint64_t& previous) {
  const Time now = Now();
  const ProcessFigures f = settings_.ReadProcess();
  double cpu = 0;
  // A failed reading still yields a sample, with 0 percent, so memory stays watched.
  if (auto got = cpu_.getCPUUsage(); got) {
    cpu = *got;
    log::Debugf("Got CPU usage: {:f}", cpu);
  } else {
    log::Warnf("Could not get CPU usage info: {}", got.error().Text());
  }
  monitor_->Set(ResourceMetric{.SystemStartTime = start_,
                               .Time = now,
                               .MemAllocBytes = f.Allocated,
                               .MemAvailable = f.Obtained,
                               .NumThreads = f.Threads,
                               .CPUPercentage = cpu});
  // A >= previous + growth rather than A - previous >= growth: the
  // difference of unsigned figures wraps when memory shrinks.
  if (f.Allocated >= saturatingAdd(previous, settings_.Growth) && f.Allocated >= settings_.Absolute) {
    const double since = std::chrono::duration<double>(now - lastWarning).count();
    lastWarning = now;
    log::Warnf("Performance warning triggered after {} seconds", since);
    log::Warnf("  Allocated Memory {} exceeded threshold of {}", convertToReadableBytes(f.Allocated),
               settings_.Absolute);
    log::Warnf("  Number of threads: {}", f.Threads);
    log::Warnf("  Top {} threads by memory allocation:", 10);
  }
  // Updated with or without a warning, so growth is measured over one interval: with the default
  // thresholds a gain of 50 MiB between samples gives no warning, a jump from 1000 to 1100 MiB
  // does.
  previous = f.Allocated;
}

// previous starts at 0, so the first sample already warns if its allocation reaches both
// thresholds.
void MemoryMonitor::run() {
  Time lastWarning = start_;
  std::uint64_t previous = 0;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Sampling without the lock lets Stop set its flag meanwhile; the predicate is tested before
    // waiting, so that stop is seen without a further interval.
    lock.unlock();
    sample(lastWarning, previous);
    lock.lock();
    wake_.wait_for(lock, settings_.Interval, [this] { return stopping_; });
  }
}

std::unique_ptr<MemoryMonitor> monitorMemoryUsage(MonitorSettings settings) {
  std::unique_ptr<MemoryMonitor> m(new MemoryMonitor(std::move(settings)));
  (void)m->cpu_.getCPUUsage();
  // Started after the CPU baseline, because from here on the thread is the one reader of cpu_. The
  // raw pointer stays valid since the destructor joins before the members go.
  m->thread_ = std::thread([raw = m.get()] { raw->run(); });
  return m;
}

std::unique_ptr<MemoryMonitor> monitorMemoryUsage(std::chrono::nanoseconds interval, std::uint64_t growth,
                                                  std::uint64_t absolute) {
  MonitorSettings s;
  s.Interval = interval;
  s.Growth = growth;
  s.Absolute = absolute;
  return monitorMemoryUsage(std::move(s));
}

}  // namespace corvane::measure
