#include "primitives/log/log.h"

#include "base/localtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace corvane::log {
namespace {

std::atomic<int> stdoutThreshold{static_cast<int>(Level::Error)};
std::atomic<int> logThreshold{static_cast<int>(Level::Warn)};
std::mutex mu;  // guards the outputs
int logFd = -1;
std::string logPath;  // the attached file's path, for ReopenLogFile
std::atomic<int> stopStatus{1};
std::FILE* stdoutStream = nullptr;  // nullptr means stdout

std::atomic<std::uint64_t> writeFailures{0};
bool failureReported = false;  // for the attached file; guarded by mu

// Writes the whole line to the log file, retrying short writes. A failed
// write (a full disk, say) is counted; the first for the attached file is
// said once on standard error, which may be all an operator sees of it.
// The lock is held.
void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      writeFailures.fetch_add(1);
      if (!failureReported) {
        failureReported = true;
        const std::string text = "log: writing the log file " + logPath + " failed: " + std::strerror(err) +
                                 "; lines are lost, and further failures are counted, not reported\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
      }
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
    case Level::Fatal: return "FATAL";
  }
  return "UNKNOWN";
}

void SetStdoutThreshold(Level level) { stdoutThreshold.store(static_cast<int>(level)); }
void SetLogThreshold(Level level) { logThreshold.store(static_cast<int>(level)); }
Level StdoutThreshold() { return static_cast<Level>(stdoutThreshold.load()); }
Level LogThreshold() { return static_cast<Level>(logThreshold.load()); }

Status SetLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(corvane::Errorf("open {}: {}", path, std::strerror(errno)));
  std::lock_guard lock(mu);
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
  logPath = path;
  failureReported = false;
  return Ok();
}

void CloseLogFile() {
  std::lock_guard lock(mu);
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
  logPath.clear();
}

Status ReopenLogFile() {
  std::string path;
  {
    std::lock_guard lock(mu);
    if (logFd < 0) return Ok();
    path = logPath;
  }
  return SetLogFile(path);
}

std::uint64_t LogWriteFailures() { return writeFailures.load(); }

void SetStopStatus(int status) { stopStatus.store(status); }
int StopStatus() { return stopStatus.load(); }

void SetStdoutStream(std::FILE* stream) {
  std::lock_guard lock(mu);
  stdoutStream = stream;
}

std::string FormatLine(Level level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  LocalTime(now, local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line;
  // The longest level name, the stamp, two spaces and the line feed take 8 + 19 + 2 + 1 = 30
  // bytes, so 40 spares a second allocation.
  line.reserve(message.size() + 40);
  line += LevelName(level);
  line += ' ';
  line += stamp;
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Write(Level level, std::string_view message) {
  int l = static_cast<int>(level);
  bool toStdout = l >= stdoutThreshold.load();
  bool toFile = l >= logThreshold.load();
  if (!toStdout && !toFile) return;
  std::string line = FormatLine(level, message);
  std::lock_guard lock(mu);
  if (toStdout) {
    std::FILE* out = stdoutStream != nullptr ? stdoutStream : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  if (toFile && logFd >= 0) writeAll(logFd, line);
}

void WriteFileOnly(Level level, std::string_view message) {
  if (static_cast<int>(level) < logThreshold.load()) return;
  std::string line = FormatLine(level, message);
  std::lock_guard lock(mu);
  if (logFd >= 0) writeAll(logFd, line);
}

namespace {

// True when the two streams write to the same file (a terminal, or one
// journal socket under a supervisor): the line is then written once.
bool sameFile(std::FILE* a, std::FILE* b) {
  struct stat sa {}, sb {};
  if (::fstat(::fileno(a), &sa) != 0 || ::fstat(::fileno(b), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void Stop(Level level, std::string_view message) {
  // The stopping line is always shown, whatever the thresholds: on the
  // console its first line (so death tests, which read standard error,
  // see it too), in the log file the whole message.
  const std::size_t eol = message.find('\n');
  std::string line = FormatLine(level, message.substr(0, eol));
  // The outputs stay locked until the process ends: the stopping line is
  // the last one, whatever other threads log meanwhile.
  mu.lock();
  {
    std::FILE* out = stdoutStream != nullptr ? stdoutStream : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    if (out != stderr && !sameFile(out, stderr)) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    if (logFd >= 0) {
      writeAll(logFd, eol == std::string_view::npos ? line : FormatLine(level, message));
      ::fsync(logFd);
    }
  }
  std::_Exit(stopStatus.load());
}

}  // namespace corvane::log
