// The node's logger: seven levels (TRACE to FATAL) and two thresholds, one
// for standard output and one for the log file. Each line is
//   LEVEL YYYY/MM/DD HH:MM:SS message
// in local time. Written by hand because the line format and the two
// thresholds are the system's own. Safe from any thread.
//
// Stop() is the one path that ends the process on an unrecoverable
// condition: it writes the line at its level (FATAL, CRITICAL or ERROR) and
// ends the process with the stop status (1 unless set otherwise). It never
// aborts: a process that holds keys leaves no core behind. The console gets
// the message's first line once; the log file gets all of it (a message
// that embeds an error's full form carries its stacks on later lines).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace corvane::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Critical = 5, Fatal = 6 };

std::string_view LevelName(Level level);

// Thresholds. Before set-up: standard output ERROR, file WARN (no file).
void SetStdoutThreshold(Level level);
void SetLogThreshold(Level level);
Level StdoutThreshold();
Level LogThreshold();

// Opens `path` for appending (created 0644 if missing; directories are not
// created) and attaches it as the log file. On failure the previous file
// stays attached.
Status SetLogFile(const std::string& path);
// Detaches and closes the log file.
void CloseLogFile();
// Opens the attached file's path again (after a rotation moved the file
// away) and attaches the new file. Without a file attached, nothing.
Status ReopenLogFile();
// The exit status Stop() ends the process with.
void SetStopStatus(int status);
int StopStatus();
// Where standard-output lines go (stdout by default); for tests.
void SetStdoutStream(std::FILE* stream);

// Formats the line for `level` and `message` with the current local time.
std::string FormatLine(Level level, std::string_view message);

void Write(Level level, std::string_view message);
// Writes the line to the log file alone (when its threshold allows), for
// detail that the console should not repeat.
void WriteFileOnly(Level level, std::string_view message);
// How many writes to the log file failed (a full disk, say) since the
// process started. The first failure for each attached file is reported
// once on standard error; the others only counted.
std::uint64_t LogWriteFailures();

[[noreturn]] void Stop(Level level, std::string_view message);
[[noreturn]] inline void Fatal(std::string_view message) { Stop(Level::Fatal, message); }

template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (level < StdoutThreshold() && level < LogThreshold()) return;
  Write(level, fmt::format(f, std::forward<Args>(args)...));
}

#define CORVANE_LOG_LEVEL_FN(Name, Lvl)                                   \
  inline void Name(std::string_view message) { Write(Level::Lvl, message); } \
  template <typename... Args>                                             \
  void Name##f(fmt::format_string<Args...> f, Args&&... args) {           \
    Logf(Level::Lvl, f, std::forward<Args>(args)...);                     \
  }
CORVANE_LOG_LEVEL_FN(Trace, Trace)
CORVANE_LOG_LEVEL_FN(Debug, Debug)
CORVANE_LOG_LEVEL_FN(Info, Info)
CORVANE_LOG_LEVEL_FN(Warn, Warn)
CORVANE_LOG_LEVEL_FN(Error, Error)
CORVANE_LOG_LEVEL_FN(Critical, Critical)
#undef CORVANE_LOG_LEVEL_FN

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Stop(Level::Fatal, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Stopf(Level level, fmt::format_string<Args...> f, Args&&... args) {
  Stop(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace corvane::log
