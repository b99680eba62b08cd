// Child processes of the local network runner: started with fork and exec
// (standard output and error into one file, a working directory of their
// own), watched without blocking, and stopped by their process id only:
// SIGTERM, a deadline, then SIGKILL. Each child is killed (SIGKILL) by the
// kernel when the thread that started it ends, so a runner that dies
// leaves none behind: start children from a thread that outlives them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::localrun {

class Child {
 public:
  // Starts argv[0] (a path) with `argv`, output appended to `outputPath`,
  // in `workDir` (the current directory when empty), with this process's
  // environment plus `extraEnv` ("NAME=value" entries).
  static Result<Child> Spawn(const std::vector<std::string>& argv, const std::string& outputPath,
                             const std::string& workDir = "", const std::vector<std::string>& extraEnv = {});

  Child() = default;
  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  // Whether it has ended (reaped without blocking); its wait status then.
  bool Exited();
  std::optional<int> Status() const { return status_; }
  // Waits at most `limit` for it to end.
  bool WaitExit(std::chrono::milliseconds limit);
  // Sends `sig` unless it has already ended (and been reaped: its pid may
  // belong to another process by then).
  void Signal(int sig);
  // SIGTERM, at most `deadline` for it to end, then SIGKILL and a last
  // wait. True when it ended within the deadline.
  bool Stop(std::chrono::milliseconds deadline);
  // Whether the runner ended it with SIGKILL (after the deadline, or as an
  // injected fault).
  bool Killed() const { return killed_; }
  void MarkKilled() { killed_ = true; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool killed_ = false;
};

// While set, Spawn starts each child in a process group of its own, so a
// Ctrl-C at the terminal reaches only this process (which then stops its
// children by their ids). Off by default.
void SetChildrenInOwnProcessGroup(bool on);

// "exit status 0", "killed by signal 9 (Killed)".
std::string DescribeStatus(int status);
// Whether the status is a normal exit with status 0.
bool CleanExit(int status);

// Runs a command to its end (at most `limit`; killed after it), output to
// `outputPath`: its wait status.
Result<int> RunCommand(const std::vector<std::string>& argv, const std::string& outputPath,
                       std::chrono::milliseconds limit, const std::vector<std::string>& extraEnv = {});

// The last `lines` lines of a text file (empty when it cannot be read).
std::string Tail(const std::string& path, int lines);

// User and system CPU time of a process in seconds, from /proc.
std::optional<double> CpuSeconds(pid_t pid);

}  // namespace corvane::localrun
