/*
 * Turns a level and a message into one stamped line and sends it to standard output, the log file
 * or both, as the two thresholds decide. The thresholds are atomics read without a lock; the
 * stream and the descriptor are changed and used under one mutex, so a line cannot go to a
 * descriptor that another thread is closing. Write returns to its caller, while Stop ignores the
 * thresholds and ends in abort.
 */
#include "primitives/log/log.h"

#include "base/localtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
std::FILE* stdoutStream = nullptr;  // nullptr means stdout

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

// Opens before taking the lock, so a failed open leaves logFd untouched and a slow one does not
// hold up other threads. O_CLOEXEC keeps the descriptor out of programs started by exec.
Status SetLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(corvane::Errorf("open {}: {}", path, std::strerror(errno)));
  std::lock_guard lock(mu);
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
  return Ok();
}

void CloseLogFile() {
  std::lock_guard lock(mu);
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
}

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
  // Leaves before the cost of formatting and locking.
  if (!toStdout && !toFile) return;
  std::string line = FormatLine(level, message);
  std::lock_guard lock(mu);
  if (toStdout) {
    std::FILE* out = stdoutStream != nullptr ? stdoutStream : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  if (toFile && logFd >= 0) {
    const char* p = line.data();
    std::size_t left = line.size();
    // write may take only part of the line, so the loop goes on from p. An interrupted call is
    // retried; another error drops the rest of this line.
    while (left > 0) {
      ssize_t n = ::write(logFd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

void Stop(Level level, std::string_view message) {
  // The stopping line is always shown, whatever the thresholds.
  std::string line = FormatLine(level, message);
  {
    std::lock_guard lock(mu);
    std::FILE* out = stdoutStream != nullptr ? stdoutStream : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    // Avoids showing the line twice when the stream is already stderr.
    if (out != stderr) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    if (logFd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(logFd, line.data(), line.size());
      ::fsync(logFd);
    }
  }
  std::abort();
}

}  // namespace corvane::log
