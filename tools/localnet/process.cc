#include "tools/localnet/process.h"

#include <atomic>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace corvane::localrun {

using namespace std::chrono_literals;

namespace {
std::atomic<bool> ownGroup{false};
}  // namespace

void SetChildrenInOwnProcessGroup(bool on) { ownGroup.store(on); }

namespace {

// What the child needs after fork, made before it: between fork and exec
// the child (a copy of one thread of a threaded process) makes only
// async-signal-safe calls.
struct ExecPlan {
  const char* path;
  char* const* args;
  char* const* env;
  const char* output;
  const char* workDir;  // nullptr: this process's
  bool ownGroup;
  pid_t parent;
  int errorFd;  // close-on-exec; gets errno when the child cannot start
};

[[noreturn]] void failChild(int fd, int error) {
  (void)!::write(fd, &error, sizeof error);
  ::_exit(127);
}

// The child's side: its process group, its death with the runner, its
// files, directory and signals, then exec.
[[noreturn]] void execChild(const ExecPlan& p) {
  if (p.ownGroup && ::setpgid(0, 0) != 0) failChild(p.errorFd, errno);
  // SIGKILL when the thread that started it ends: a runner that dies
  // (killed, crashed) leaves no node behind.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(p.errorFd, errno);
  // The runner may have died before the line above, leaving this child
  // to another parent with no signal to come.
  if (::getppid() != p.parent) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) failChild(p.errorFd, errno);
  if (in != 0) {
    ::dup2(in, 0);
    ::close(in);
  }
  const int out = ::open(p.output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out < 0) failChild(p.errorFd, errno);
  if (out != 1) ::dup2(out, 1);
  if (out != 2) ::dup2(out, 2);
  if (out > 2) ::close(out);
  if (p.workDir && ::chdir(p.workDir) != 0) failChild(p.errorFd, errno);
  // No signal blocked, whatever the starting thread blocks; the stop and
  // interrupt signals as the program sets them.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
  ::execve(p.path, p.args, p.env);
  failChild(p.errorFd, errno);
}

}  // namespace

Result<Child> Child::Spawn(const std::vector<std::string>& argv, const std::string& outputPath,
                           const std::string& workDir, const std::vector<std::string>& extraEnv) {
  if (argv.empty()) return Fail("no command to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) env.push_back(*e);
  for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return Fail(Errorf("cannot start {}: {}", argv[0], strerror(errno)));
  ExecPlan plan{};
  plan.path = argv[0].c_str();
  plan.args = args.data();
  plan.env = env.data();
  plan.output = outputPath.c_str();
  plan.workDir = workDir.empty() ? nullptr : workDir.c_str();
  plan.ownGroup = ownGroup.load();
  plan.parent = ::getpid();
  plan.errorFd = errorPipe[1];
  const pid_t pid = ::fork();
  if (pid == 0) execChild(plan);
  const int forkError = errno;
  ::close(errorPipe[1]);
  if (pid < 0) {
    ::close(errorPipe[0]);
    return Fail(Errorf("cannot start {}: {}", argv[0], strerror(forkError)));
  }
  // The pipe closes at exec; an errno comes through it when the child
  // could not get that far.
  int childError = 0;
  ssize_t n = 0;
  do {
    n = ::read(errorPipe[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errorf("cannot start {}: {}", argv[0], strerror(childError)));
  }
  Child c;
  c.pid_ = pid;
  return c;
}

// The status is kept once reaped, since a second waitpid for the same pid would fail. A Child that
// was never started counts as ended but has no status.
bool Child::Exited() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    status_ = 0;  // not ours to wait for any more
    return true;
  }
  return false;
}

bool Child::WaitExit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The process is checked before the clock, so a limit of zero still does one check.
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void Child::Signal(int sig) {
  if (!Exited()) ::kill(pid_, sig);
}

bool Child::Stop(std::chrono::milliseconds deadline) {
  if (Exited()) return true;
  Signal(SIGTERM);
  if (WaitExit(deadline)) return true;
  killed_ = true;
  Signal(SIGKILL);
  WaitExit(10s);
  return false;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), name ? name : "?");
  }
  return fmt::format("wait status {}", status);
}

bool CleanExit(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A non-zero exit is a successful result here; a failed start or a timeout is an error. Callers
// therefore test both the result and CleanExit.
Result<int> RunCommand(const std::vector<std::string>& argv, const std::string& outputPath,
                       std::chrono::milliseconds limit, const std::vector<std::string>& extraEnv) {
  auto c = Child::Spawn(argv, outputPath, "", extraEnv);
  if (!c) return Fail(c.error());
  if (!c->WaitExit(limit)) {
    c->Signal(SIGKILL);
    c->WaitExit(10s);
    return Fail(Errorf("{} did not end within {} ms", argv[0], limit.count()));
  }
  return *c->Status();
}

std::string Tail(const std::string& path, int lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::deque<std::string> last;
  std::string line;
  while (std::getline(in, line)) {
    last.push_back(std::move(line));
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  std::string out;
  for (const auto& l : last) out += l + "\n";
  return out;
}

std::optional<double> CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name is in parentheses and may hold blanks: fields are
  // counted after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a b) S 1 ..." the text after ") " starts at S, which is field 3; that is why the
  // count below starts there.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 onwards; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  // With 150 user and 50 system ticks at 100 ticks per second this gives 2.0.
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

}  // namespace corvane::localrun
