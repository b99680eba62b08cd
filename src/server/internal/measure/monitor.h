// The resource monitor: a thread that samples the process's memory, its
// thread count and the system's CPU use at a fixed interval (15 s on the
// node), keeps the latest sample in a ResourceMonitor for the measurements,
// and logs a warning when memory grows large.
//
// The thread belongs to the MemoryMonitor that started it: Stop (or the
// destructor) wakes it from its wait and joins it. The ResourceMonitor it
// fills is shared, so records taken after the stop still read the last
// sample.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "server/internal/measure/measure.h"

namespace corvane::measure {

// What the node starts its monitor with.
inline constexpr std::chrono::seconds kMonitorInterval{15};
inline constexpr std::uint64_t kMonitorGrowthThreshold = 104857600;     // 100 MiB between two samples
inline constexpr std::uint64_t kMonitorAbsoluteThreshold = 1073741824;  // 1 GiB

// The process's own figures: glibc's malloc statistics, or, when another
// allocator serves malloc (glibc's arenas are then empty), the resident
// anonymous memory and the data mappings of /proc/self/status.
struct ProcessFigures {
  // Bytes allocated and still in use.
  std::uint64_t Allocated = 0;
  // Bytes obtained from the operating system for them.
  std::uint64_t Obtained = 0;
  // Threads of the process ("Threads:" of /proc/self/status; 0 if unread).
  std::int64_t Threads = 0;
};
ProcessFigures ReadProcessFigures();

// What the metrics listener reports of the process at each scrape, read
// from the kernel (each figure 0 when it cannot be read).
struct ProcessUsage {
  double CpuSeconds = 0;             // user plus system time of every thread
  std::uint64_t ResidentBytes = 0;   // "VmRSS:" of /proc/self/status
  std::int64_t Threads = 0;          // "Threads:" of /proc/self/status
  std::int64_t OpenFds = 0;          // entries of /proc/self/fd
  std::int64_t MaxFds = 0;           // the soft RLIMIT_NOFILE
  double StartTimeSeconds = 0;       // since the Unix epoch
};
ProcessUsage ReadProcessUsage();

// The system-wide CPU counters of the first line of "/proc/stat", as of the
// previous reading (all 0 before the first). Not thread safe: one reader.
class cpuMeasure {
 public:
  explicit cpuMeasure(std::string path = "/proc/stat") : path_(std::move(path)) {}

  // The share of CPU time used since the previous reading, in percent.
  // Errors: the file cannot be read; "expected 10 CPU components in the
  // input array"; a field that is not an unsigned decimal number; "no CPU
  // time progression since last call" (the counters are stored all the
  // same, so the next reading is computed against this one).
  Result<double> getCPUUsage();

  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, ioWait = 0, irq = 0, softIRQ = 0, steal = 0, guest = 0,
                guestNice = 0, used = 0, unused = 0, total = 0;

 private:
  std::string path_;
};

// "%d B" below 1024, else "%.1f %ciB" in the largest unit of 1024^k (k = 1
// to 6, "KMGTPE") not above n: 1536 gives "1.5 KiB".
std::string convertToReadableBytes(std::uint64_t n);

// How the monitor samples. The defaults are the node's.
struct MonitorSettings {
  std::chrono::nanoseconds Interval = kMonitorInterval;
  std::uint64_t Growth = kMonitorGrowthThreshold;
  std::uint64_t Absolute = kMonitorAbsoluteThreshold;
  std::string ProcStatPath = "/proc/stat";
  // The figures of each sample; ReadProcessFigures when empty.
  std::function<ProcessFigures()> ReadProcess;
};

class MemoryMonitor {
 public:
  ~MemoryMonitor();
  MemoryMonitor(const MemoryMonitor&) = delete;
  MemoryMonitor& operator=(const MemoryMonitor&) = delete;

  // The latest sample's holder, shared with whoever reads it.
  const std::shared_ptr<ResourceMonitor>& Monitor() const { return monitor_; }
  // Wakes the thread from its wait and joins it; later calls do nothing.
  // Safe from any thread but the monitor's own.
  void Stop();

 private:
  friend std::unique_ptr<MemoryMonitor> monitorMemoryUsage(MonitorSettings settings);
  explicit MemoryMonitor(MonitorSettings settings);
  void run();
  void sample(Time& lastWarning, std::uint64_t& previous);

  MonitorSettings settings_;
  Time start_;
  std::shared_ptr<ResourceMonitor> monitor_;
  cpuMeasure cpu_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::mutex joinMu_;  // one joiner at a time
  std::thread thread_;
};

// Starts the monitor: a first sample with the start time and zeros, a first
// CPU reading (its result discarded), then the thread. Each sample stores
// {start, now, allocated A, obtained, threads T, CPU %} and, when A is at
// least the previous sample's allocation plus `Growth` and at least
// `Absolute`, logs at WARN "Performance warning triggered after %v seconds"
// (since the previous warning, or the start), "  Allocated Memory %v
// exceeded threshold of %v", "  Number of threads: %v" and "  Top %d threads
// by memory allocation:".
std::unique_ptr<MemoryMonitor> monitorMemoryUsage(MonitorSettings settings);
std::unique_ptr<MemoryMonitor> monitorMemoryUsage(std::chrono::nanoseconds interval, std::uint64_t growth,
                                                  std::uint64_t absolute);

}  // namespace corvane::measure
