/*
 * Builds a small emulated wide-area network out of Linux network namespaces and takes it down
 * again. Create checks the options and calls Build, which makes one host and N node namespaces, a
 * VDE switch on a tap device in each, and a wirefilter from each node's switch to the host's hub,
 * then proves the links with TCP. Namespaces, the route and child pids are written to a manifest
 * in the run's state directory. Remove uses the object's own members, whereas CleanupLocked uses
 * the manifest of a run whose owner has died. A file lock spans cleanup and the choice of subnet.
 */
#include "tools/netns/netns.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "primitives/utils/duration.h"

namespace corvane::netns {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Device names are per namespace, so the host and the nodes can share this one; the partition
// rules match on it.
constexpr const char* kTap = "wan0";
// First two octets of every address; the run's subnet_ supplies the third and the node the fourth.
constexpr const char* kNet = "10.213";
constexpr const char* kPartitionTable = "corvane_partition";
constexpr milliseconds kToolLimit{10000};

// A program's absolute path: PATH first, then the system directories (root's
// PATH may lack /usr/sbin under some shells).
Result<std::string> Which(const std::string& name) {
  // The caller's PATH entries come before the fixed directories, so the first executable match
  // wins. Empty entries, which a shell would take as the current directory, are skipped.
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    std::string d;
    while (std::getline(in, d, ':')) {
      if (!d.empty()) dirs.push_back(d);
    }
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return Fail(Errorf("{} not found (Debian packages: iproute2, nftables, vde-switch, vde-wirefilter)", name));
}

struct Programs {
  std::string ip, nft, vdeSwitch, wirefilter;
};

// Looks up all four programs together, so Build fails on a missing one before it has made anything
// that needs removing.
Result<Programs> FindPrograms() {
  Programs p;
  auto ip = Which("ip");
  if (!ip) return Fail(ip.error());
  auto nft = Which("nft");
  if (!nft) return Fail(nft.error());
  auto sw = Which("vde_switch");
  if (!sw) return Fail(sw.error());
  auto wf = Which("wirefilter");
  if (!wf) return Fail(wf.error());
  return Programs{*ip, *nft, *sw, *wf};
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// The result points into the strings of `argv`, which must stay alive and unchanged until the
// exec. Callers build it before fork because the child may not allocate memory.
std::vector<char*> Argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// In a forked child: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(char* const* argv, int nsFd, int in, int out) {
  // The namespace is entered before exec, so the program runs wholly inside it; a negative nsFd
  // keeps the caller's. RunTool reads status 126 back as a failure to enter.
  if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
  ::close_range(3, ~0U, 0);
  ::execv(argv[0], argv);
  ::_exit(127);
}

// Runs a short program to its end (bounded by `limit`; killed past it) and
// returns its output, or an error with the output when it failed.
Result<std::string> RunTool(std::vector<std::string> argv, int nsFd = -1,
                            milliseconds limit = kToolLimit) {
  // Both ends are close-on-exec: the child keeps only the copies that dup2 puts on descriptors 1
  // and 2.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return Fail(Errorf("/dev/null: {}", std::strerror(errno)));
  }
  auto args = Argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) ExecChild(args.data(), nsFd, devNull, pipeFds[1]);
  // Saved at once, since the close calls below may overwrite errno before the failure is reported.
  int forkErrno = errno;
  ::close(pipeFds[1]);
  ::close(devNull);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return Fail(Errorf("fork for {}: {}", Joined(argv), std::strerror(forkErrno)));
  }
  std::string output;
  auto deadline = steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    // Recomputed on each pass, so output arriving in pieces does not extend the limit. Less than a
    // whole millisecond left rounds to 0 and counts as expired.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // Only a poll result of 0 is a timeout; a poll error ends the reading and leaves the verdict
      // to the exit status.
      timedOut = r == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once every copy of the write end is closed, which is why the parent closed
    // its own after the fork; otherwise each call would run into the limit.
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // Killed before the wait below, which has no time limit of its own. The wait is needed in either
  // case to reap the child.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  if (timedOut) return Fail(Errorf("{}: no end within {} ms", Joined(argv), limit.count()));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                      : fmt::format("signal {}", WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) how = "could not enter the namespace";
  return Fail(Errorf("{}: {}{}{}", Joined(argv), how, output.empty() ? "" : ": ", output));
}

// The start time of a process (field 22 of /proc/<pid>/stat), or 0 when it
// does not exist. With the pid it names one process for good.
unsigned long long StartTime(pid_t pid) {
  // The command name in field 2 may itself contain spaces and parentheses, so parsing starts after
  // the last ')' instead of counting words from the front.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream rest(stat.substr(close + 1));
  std::string field;
  // After the command come the state (field 3) ... start time (field 22).
  for (int i = 3; i <= 22; i++) {
    if (!(rest >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

// Six lower-case hex digits, for example a1b2c3. CleanupLocked relies on that length and Build on
// the last two digits. Without kernel randomness, the clock and the pid stand in.
std::string RandomId() {
  unsigned char bytes[3];
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    auto t = static_cast<unsigned>(steady_clock::now().time_since_epoch().count());
    bytes[0] = static_cast<unsigned char>(t);
    bytes[1] = static_cast<unsigned char>(t >> 8);
    bytes[2] = static_cast<unsigned char>(::getpid());
  }
  return fmt::format("{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2]);
}

// Milliseconds as text, with three decimals only when needed: 20000 us gives 20, 1500 us gives
// 1.500 and 50 us gives 0.050.
std::string MsText(std::chrono::microseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}", d.count() / 1000);
  return fmt::format("{}.{:03}", d.count() / 1000, d.count() % 1000);
}

// The lock that serialises subnet choice and leftover cleanup of all runs.
class StateLock {
 public:
  // Blocks until any other holder lets go. The lock belongs to this open file, so a second
  // StateLock in the same process would wait for the first.
  explicit StateLock(const fs::path& root) {
    fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StateLock() {
    // Closing the descriptor releases the lock. O_CLOEXEC matters here: a program started under
    // the lock would otherwise inherit the open file and keep it locked.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a run has recorded through Network::Record, one item per line. The subnet stays -1 when the
// manifest has no line for it.
struct Manifest {
  std::vector<std::pair<pid_t, unsigned long long>> pids;
  std::vector<std::string> namespaces;
  std::vector<std::string> routes;
  int subnet = -1;
};

// A missing file yields an empty manifest. Unknown kinds and pid, netns or route lines cut short
// are skipped, so a run that died while writing can still be read.
Manifest ReadManifest(const fs::path& dir) {
  Manifest m;
  std::ifstream in(dir / "manifest");
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "pid") {
      pid_t pid = 0;
      unsigned long long start = 0;
      if (words >> pid >> start && pid > 0) m.pids.emplace_back(pid, start);
    } else if (kind == "netns") {
      std::string name;
      if (words >> name) m.namespaces.push_back(name);
    } else if (kind == "route") {
      std::string route;
      if (words >> route) m.routes.push_back(route);
    } else if (kind == "subnet") {
      words >> m.subnet;
    }
  }
  return m;
}

// The start time guards against a reused pid: the owner is alive only if the process with that pid
// is the very one that wrote the file. A missing or unreadable owner file counts as dead, so Build
// must write it before it releases the lock.
bool OwnerAlive(const fs::path& dir) {
  std::ifstream in(dir / "owner");
  pid_t pid = 0;
  unsigned long long start = 0;
  if (!(in >> pid >> start) || pid <= 0) return false;
  return StartTime(pid) == start;
}

// The alphabet leaves out '/', '.' and '-', so a run id is a single path component and '-' can
// separate it from the node number in namespace names.
bool ValidPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.size() > 6) return false;
  return std::all_of(prefix.begin(), prefix.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::vector<std::string> ExistingNamespaces(const std::string& ip) {
  std::vector<std::string> names;
  auto out = RunTool({ip, "netns", "list"});
  if (!out) return names;
  std::stringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first word is the name; `ip netns list` may add an id in parentheses after it.
    std::stringstream words(line);
    std::string name;
    if (words >> name) names.push_back(name);
  }
  return names;
}

// Removes one dead run's remains, as its manifest lists them.
Status RemoveLeftover(const Programs& p, const fs::path& dir) {
  Manifest m = ReadManifest(dir);
  Status result = Ok();
  // A pid is signalled only if its start time still matches, since the number may by now belong to
  // an unrelated process.
  for (auto [pid, start] : m.pids) {
    if (StartTime(pid) == start) ::kill(pid, SIGKILL);
  }
  auto existing = ExistingNamespaces(p.ip);
  // A namespace is recorded before it is made, so a listed name may not exist and is skipped.
  // Deletion runs in the reverse of creation order.
  for (auto it = m.namespaces.rbegin(); it != m.namespaces.rend(); ++it) {
    if (std::find(existing.begin(), existing.end(), *it) == existing.end()) continue;
    auto r = RunTool({p.ip, "netns", "delete", *it});
    // Keeps the first error and carries on, so one stubborn namespace does not leave the others
    // behind.
    if (!r && result) result = Fail(r.error());
  }
  for (const auto& route : m.routes) {
    // Gone already when the route's run was removed by hand; only a route
    // of the run's own kind ("unreachable") is deleted.
    (void)RunTool({p.ip, "route", "delete", "unreachable", route});
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && result) result = Fail(Errorf("remove {}: {}", dir.string(), ec.message()));
  return result;
}

// The caller must hold the StateLock. Build already does, and so calls this directly: going
// through CleanupLeftovers would open the lock file again and wait for itself.
Result<int> CleanupLocked(const Programs& p, const std::string& prefix, const fs::path& root) {
  int removed = 0;
  std::error_code ec;
  Status result = Ok();
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_directory() || name.rfind(prefix, 0) != 0) continue;
    // A run id is the prefix plus six characters. With prefix cv a run has 8, so cvxa1b2c3 with
    // its 9, a run of prefix cvx, is left alone although it starts with cv.
    if (name.size() != prefix.size() + 6) continue;  // not a run of this prefix
    if (OwnerAlive(entry.path())) continue;
    auto r = RemoveLeftover(p, entry.path());
    if (!r && result) result = Fail(r.error());
    removed++;
  }
  if (!result) return Fail(result.error());
  return removed;
}

}  // namespace

// Takes delay or delay:jitter. For 20ms:5ms the colon is at 4, giving 20ms and 5ms; without a
// colon substr takes the whole text as the delay and the jitter stays 0.
Result<Link> ParseLink(std::string_view text) {
  auto colon = text.find(':');
  auto delayText = text.substr(0, colon);
  auto delay = utils::ParseDuration(delayText);
  if (!delay) return Fail(Wrapf(delay.error(), "link delay {:?}", std::string(delayText)));
  std::chrono::nanoseconds jitter{0};
  if (colon != std::string_view::npos) {
    auto jitterText = text.substr(colon + 1);
    auto j = utils::ParseDuration(jitterText);
    if (!j) return Fail(Wrapf(j.error(), "link jitter {:?}", std::string(jitterText)));
    jitter = *j;
  }
  if (delay->count() < 0 || jitter.count() < 0) {
    return Fail(Errorf("link {:?}: negative delay or jitter", std::string(text)));
  }
  // Bounding the delay bounds the jitter too, because the next check allows no jitter above the
  // delay.
  if (*delay > std::chrono::hours(1)) return Fail(Errorf("link {:?}: delay above an hour", std::string(text)));
  if (jitter > *delay) return Fail(Errorf("link {:?}: jitter above the delay", std::string(text)));
  // The cast drops anything below a microsecond: 1500 ns becomes 1 us.
  return Link{std::chrono::duration_cast<std::chrono::microseconds>(*delay),
              std::chrono::duration_cast<std::chrono::microseconds>(jitter)};
}

// Tries the real operations instead of only checking for root, since a container may refuse
// namespaces or tap devices even to root. It takes no lock and writes no state.
Status Available() {
  if (::geteuid() != 0) return Fail("network namespaces need root");
  auto p = FindPrograms();
  if (!p) return Fail(p.error());
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return Fail("/dev/net/tun is not usable");
  std::string name = "cvnprobe" + RandomId();
  auto add = RunTool({p->ip, "netns", "add", name});
  if (!add) return Fail(corvane::Wrap(add.error(), "cannot make a network namespace"));
  auto tap = RunTool({p->ip, "-n", name, "tuntap", "add", "dev", kTap, "mode", "tap"});
  // Deleted before the tap result is looked at, so the probe namespace goes away on the failing
  // path as well.
  auto del = RunTool({p->ip, "netns", "delete", name});
  if (!tap) return Fail(corvane::Wrap(tap.error(), "cannot make a tap device in a namespace"));
  if (!del) return Fail(del.error());
  return Ok();
}

Result<int> CleanupLeftovers(const std::string& prefix, const fs::path& stateRoot) {
  if (!ValidPrefix(prefix)) return Fail(Errorf("bad run prefix {:?}", prefix));
  auto p = FindPrograms();
  if (!p) return Fail(p.error());
  std::error_code ec;
  // No state root means no earlier run. Returning here also keeps StateLock from trying to create
  // its file in a directory that does not exist.
  if (!fs::exists(stateRoot, ec)) return 0;
  StateLock lock(stateRoot);
  if (!lock.ok()) return Fail(Errorf("lock {}: {}", stateRoot.string(), std::strerror(errno)));
  return CleanupLocked(*p, prefix, stateRoot);
}

Result<std::unique_ptr<Network>> Network::Create(const Options& options) {
  // Node i gets the last octet i + 1, so 250 nodes occupy .1 to .250 and stay clear of the host's
  // .254.
  if (options.nodes < 1 || options.nodes > 250) {
    return Fail(Errorf("a run has 1 to 250 nodes, not {}", options.nodes));
  }
  if (!ValidPrefix(options.prefix)) {
    return Fail(Errorf("bad run prefix {:?}: 1 to 6 of a-z, 0-9", options.prefix));
  }
  if (options.link.delay.count() < 0 || options.link.jitter.count() < 0 ||
      options.link.jitter > options.link.delay) {
    return Fail("link: negative delay or jitter, or a jitter above the delay");
  }
  std::unique_ptr<Network> net(new Network());
  // Build may stop halfway. Remove then takes down whatever was made, and if that fails too its
  // error is added to the one from Build.
  auto built = net->Build(options);
  if (!built) {
    auto removed = net->Remove();
    if (!removed) return Fail(Wrapf(built.error(), "(and removing: {})", removed.error().Text()));
    return Fail(built.error());
  }
  return net;
}

// A destructor cannot report the error, so it is dropped. After an earlier Remove this does
// nothing.
Network::~Network() { (void)Remove(); }

// Opened, appended and flushed for each line, so the entry has reached the system before the
// caller goes on and survives this process being killed.
Status Network::Record(std::string_view line) {
  std::ofstream out(dir_ / "manifest", std::ios::app);
  out << line << '\n';
  out.flush();
  if (!out) return Fail(Errorf("write {}", (dir_ / "manifest").string()));
  return Ok();
}

const Network::Space& Network::SpaceAt(int i) const {
  if (i == kHost) return host_;
  // `at` throws std::out_of_range for a bad index; a negative one other than kHost turns into a
  // huge size_t and throws as well.
  return nodes_.at(static_cast<size_t>(i));
}

std::string Network::Namespace(int i) const { return SpaceAt(i).name; }
std::string Network::Address(int i) const { return SpaceAt(i).address; }
std::string Network::Subnet() const { return fmt::format("{}.{}.0/24", kNet, subnet_); }

// Only builds the command line. If ip cannot be found the bare name is used, and the failure shows
// when the command is run.
std::vector<std::string> Network::Wrap(int i, std::vector<std::string> argv) const {
  auto ip = Which("ip");
  std::vector<std::string> out{ip ? *ip : "ip", "netns", "exec", SpaceAt(i).name};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

// setns moves only the calling thread; threads it starts later inherit the namespace, while those
// already running stay where they are.
Status Network::EnterHost() const {
  if (host_.fd < 0) return Fail("the run has no host namespace");
  if (::setns(host_.fd, CLONE_NEWNET) != 0) {
    return Fail(Errorf("enter {}: {}", host_.name, std::strerror(errno)));
  }
  return Ok();
}

// Undoes EnterHost for the calling thread. It has to be called before Remove, which closes
// rootNs_.
Status Network::EnterRoot() const {
  if (rootNs_ < 0) return Fail("the run was removed");
  if (::setns(rootNs_, CLONE_NEWNET) != 0) {
    return Fail(Errorf("enter the run's own namespace: {}", std::strerror(errno)));
  }
  return Ok();
}

Result<int> Network::SocketIn(int i, int domain, int type) const {
  int nsFd = SpaceAt(i).fd;
  int fd = -1;
  int err = 0;
  // A socket belongs for good to the namespace its creating thread was in. A short-lived thread
  // enters the namespace, so the caller's thread never leaves its own; the caller owns the
  // returned descriptor.
  std::thread t([&] {
    if (::setns(nsFd, CLONE_NEWNET) != 0) {
      // errno is per thread, so it has to be copied out before this thread ends.
      err = errno;
      return;
    }
    fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd < 0) err = errno;
  });
  t.join();
  if (fd < 0) return Fail(Errorf("socket in {}: {}", SpaceAt(i).name, std::strerror(err)));
  return fd;
}

bool Network::Partitioned(int i) const { return SpaceAt(i).partitioned; }

std::vector<pid_t> Network::Processes() const {
  std::vector<pid_t> pids;
  // A child already reaped by WaitForSocket or Remove appears as -1. Filter it out before
  // signalling, as kill takes -1 to mean every process it may reach.
  for (const auto& c : children_) pids.push_back(c.pid);
  return pids;
}

Status Network::Partition(int i, bool on) {
  if (removed_) return Fail("the run was removed");
  Space& s = i == kHost ? host_ : nodes_.at(static_cast<size_t>(i));
  // Repeating the current state is a no-op. Without this, a second heal would fail on deleting a
  // table that is no longer there.
  if (s.partitioned == on) return Ok();
  auto nft = Which("nft");
  if (!nft) return Fail(nft.error());
  Result<std::string> r;
  if (on) {
    fs::path rules = dir_ / fmt::format("partition-{}.nft", i == kHost ? "host" : std::to_string(i));
    {
      // The inner block closes the stream, so the rules are written out before nft reads the file.
      std::ofstream out(rules);
      // Both directions are dropped, but only on the tap device: loopback traffic inside the
      // namespace goes on, and so do the processes there.
      out << "table inet " << kPartitionTable << " {\n"
          << "  chain in { type filter hook input priority -300; policy accept; iifname \"" << kTap
          << "\" drop; }\n"
          << "  chain out { type filter hook output priority -300; policy accept; oifname \"" << kTap
          << "\" drop; }\n"
          << "}\n";
      if (!out) return Fail(Errorf("write {}", rules.string()));
    }
    r = RunTool({*nft, "-f", rules.string()}, s.fd);
  } else {
    r = RunTool({*nft, "delete", "table", "inet", kPartitionTable}, s.fd);
  }
  if (!r) return Fail(Wrapf(r.error(), "{} {}", on ? "partition" : "heal", s.name));
  // Set only after nft succeeded, so a failed call leaves the old state and can be repeated.
  s.partitioned = on;
  return Ok();
}

Status Network::AddSpace(Space& space) {
  auto ip = Which("ip");
  if (!ip) return Fail(ip.error());
  // Recorded before creation: if the process dies in between, cleanup finds a name that does not
  // exist and skips it, whereas the other order could leave a namespace nobody knows of.
  auto rec = Record("netns " + space.name);
  if (!rec) return rec;
  madeNamespaces_.push_back(space.name);
  // The order matters: the namespace must exist before its devices, and the tap before its
  // address. The /24 puts the host and all nodes on one link, so no further routes are needed
  // between them.
  for (auto argv : std::vector<std::vector<std::string>>{
           {*ip, "netns", "add", space.name},
           {*ip, "-n", space.name, "link", "set", "lo", "up"},
           {*ip, "-n", space.name, "tuntap", "add", "dev", kTap, "mode", "tap"},
           {*ip, "-n", space.name, "addr", "add", space.address + "/24", "dev", kTap},
           {*ip, "-n", space.name, "link", "set", kTap, "up"},
       }) {
    auto r = RunTool(argv);
    if (!r) return Fail(r.error());
  }
  // The open descriptor lets setns enter without looking up the path again, but it also keeps the
  // namespace alive after its name is deleted, so Remove closes it first.
  space.fd = ::open(fmt::format("/run/netns/{}", space.name).c_str(), O_RDONLY | O_CLOEXEC);
  if (space.fd < 0) return Fail(Errorf("open namespace {}: {}", space.name, std::strerror(errno)));
  return Ok();
}

Result<Network::Child> Network::StartChild(const std::vector<std::string>& argvIn, int nsFd,
                                           const std::string& what) {
  std::vector<std::string> argv = argvIn;
  // The child reads its standard input from this pipe and the parent keeps the write end; closing
  // that end later is the request to quit. Close-on-exec keeps it out of children started
  // afterwards, whose copies would hold back the end of file.
  int console[2];
  if (::pipe2(console, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  fs::path logPath = dir_ / (what + ".log");
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    ::close(console[0]);
    ::close(console[1]);
    return Fail(Errorf("open {}: {}", logPath.string(), std::strerror(errno)));
  }
  auto args = Argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) ExecChild(args.data(), nsFd, console[0], log);
  int forkErrno = errno;
  ::close(console[0]);
  ::close(log);
  if (pid < 0) {
    ::close(console[1]);
    return Fail(Errorf("fork for {}: {}", what, std::strerror(forkErrno)));
  }
  Child c{pid, console[1], what};
  // Added before the manifest is written, so Remove still stops the child when Record fails.
  children_.push_back(c);
  auto rec = Record(fmt::format("pid {} {}", pid, StartTime(pid)));
  if (!rec) return Fail(rec.error());
  return c;
}

Status Network::WaitForSocket(const fs::path& path, const Child& child,
                              steady_clock::time_point deadline) {
  for (;;) {
    std::error_code ec;
    // The appearance of the socket file is taken as the sign that the program is ready for
    // whatever is connected to it next.
    if (fs::exists(path, ec)) return Ok();
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      // `child` is a copy, so the entry in children_ is cleared here. The pid has been reaped and
      // may be reused, and Remove must neither wait for it nor signal it.
      for (auto& c : children_) {
        if (c.pid == child.pid) c.pid = -1;
      }
      std::ifstream in(dir_ / (child.what + ".log"));
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      while (!log.empty() && log.back() == '\n') log.pop_back();
      return Fail(Errorf("{} ended at start-up: {}", child.what, log));
    }
    if (steady_clock::now() > deadline) {
      return Fail(Errorf("{} made no {} in time", child.what, path.string()));
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Starts one non-blocking connection from the host to every node, then waits for them together, so
// the wait follows the slowest link and not the sum of all. No accept is needed: the kernel
// completes the handshake for a listening socket.
Status Network::CheckLinks(milliseconds limit) {
  struct Probe {
    int listener = -1;
    int client = -1;
    bool connected = false;
  };
  std::vector<Probe> probes(nodes_.size());
  auto closeAll = [&] {
    for (auto& p : probes) {
      if (p.listener >= 0) ::close(p.listener);
      if (p.client >= 0) ::close(p.client);
    }
  };
  for (size_t i = 0; i < nodes_.size(); i++) {
    auto l = SocketIn(static_cast<int>(i), AF_INET, SOCK_STREAM);
    if (!l) {
      closeAll();
      return Fail(l.error());
    }
    probes[i].listener = *l;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, nodes_[i].address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    // The port is left at 0, so bind or listen picks a free one; getsockname writes it back into
    // `a`, which the connect below uses.
    if (::bind(*l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*l, 1) != 0 ||
        ::getsockname(*l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // closeAll may change errno, so the value for the message is taken first.
      int e = errno;
      closeAll();
      return Fail(Errorf("probe listener on {}: {}", nodes_[i].address, std::strerror(e)));
    }
    auto c = SocketIn(kHost, AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    if (!c) {
      closeAll();
      return Fail(c.error());
    }
    probes[i].client = *c;
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is collected after
    // poll.
    if (::connect(*c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      int e = errno;
      closeAll();
      return Fail(Errorf("probe connect to {}: {}", nodes_[i].address, std::strerror(e)));
    }
  }
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> fds;
    // Maps a position in `fds` back to its probe, as connected probes drop out of the poll set:
    // with probe 0 done, fds[0] belongs to probe 1.
    std::vector<size_t> which;
    for (size_t i = 0; i < probes.size(); i++) {
      if (!probes[i].connected) {
        fds.push_back({probes[i].client, POLLOUT, 0});
        which.push_back(i);
      }
    }
    if (fds.empty()) break;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      std::string missing;
      for (size_t i : which) missing += (missing.empty() ? "" : ", ") + nodes_[i].address;
      closeAll();
      return Fail(Errorf("no TCP connection from {} to {} within {} ms", host_.address, missing,
                         limit.count()));
    }
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) {
      int e = errno;
      closeAll();
      return Fail(Errorf("poll: {}", std::strerror(e)));
    }
    // After an interrupted poll r is -1 and the loop body is skipped, leaving the next pass to
    // poll again with the time that remains.
    for (size_t k = 0; k < fds.size() && r > 0; k++) {
      if (fds[k].revents == 0) continue;
      // A socket becomes writable or reports an error when its connect ends, whether well or
      // badly; SO_ERROR tells which.
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fds[k].fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError != 0) {
        closeAll();
        return Fail(Errorf("probe connect to {}: {}", nodes_[which[k]].address, std::strerror(soError)));
      }
      probes[which[k]].connected = true;
    }
  }
  closeAll();
  return Ok();
}

Status Network::Build(const Options& options) {
  auto programs = FindPrograms();
  if (!programs) return Fail(programs.error());
  if (::geteuid() != 0) return Fail("network namespaces need root");
  prefix_ = options.prefix;
  stateRoot_ = options.stateRoot;
  std::error_code ec;
  fs::create_directories(stateRoot_, ec);
  if (ec) return Fail(Errorf("make {}: {}", stateRoot_.string(), ec.message()));
  // Kept open for the whole run: the route is added and deleted through it, the wirefilters start
  // in it and EnterRoot returns to it.
  rootNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (rootNs_ < 0) return Fail(Errorf("open /proc/self/ns/net: {}", std::strerror(errno)));

  {
    // Leftovers of dead runs go first, then a run id and a subnet no other
    // run holds and the namespace this run is made from does not use.
    StateLock lock(stateRoot_);
    if (!lock.ok()) return Fail(Errorf("lock {}: {}", stateRoot_.string(), std::strerror(errno)));
    auto cleaned = CleanupLocked(*programs, prefix_, stateRoot_);
    if (!cleaned) return Fail(corvane::Wrap(cleaned.error(), "removing leftovers of earlier runs"));
    // Indexed by the third octet. Cleanup has just removed the dead runs, so what the manifests
    // still list belongs to live ones, whatever their prefix.
    std::vector<bool> used(256, false);
    for (const auto& entry : fs::directory_iterator(stateRoot_, ec)) {
      if (!entry.is_directory()) continue;
      int s = ReadManifest(entry.path()).subnet;
      if (s >= 0 && s < 256) used[static_cast<size_t>(s)] = true;
    }
    std::string inUse;
    // Manifests cover only this state root; routes and addresses show what else on the machine
    // uses the range.
    for (auto argv : std::vector<std::vector<std::string>>{
             {programs->ip, "-4", "-o", "route", "show", "table", "all"},
             {programs->ip, "-4", "-o", "addr", "show"}}) {
      auto out = RunTool(argv, rootNs_);
      if (!out) return Fail(out.error());
      inUse += *out + "\n";
    }
    std::string id = RandomId();
    int start = std::stoi(id.substr(4), nullptr, 16);
    for (int k = 0; k < 256 && subnet_ < 0; k++) {
      int s = (start + k) % 256;
      // The trailing dot makes the octet match whole: 10.213.19. is not found within 10.213.195.0.
      if (!used[static_cast<size_t>(s)] && inUse.find(fmt::format("{}.{}.", kNet, s)) == std::string::npos) {
        subnet_ = s;
      }
    }
    if (subnet_ < 0) return Fail(Errorf("no free /24 left in {}.0.0/16", kNet));
    for (int tries = 0; tries < 16; tries++) {
      runId_ = prefix_ + id;
      dir_ = stateRoot_ / runId_;
      // Returns false without an error when the directory exists, meaning the id is taken; a new
      // id is then drawn while the subnet stays as chosen.
      if (fs::create_directory(dir_, ec)) break;
      if (ec) return Fail(Errorf("make {}: {}", dir_.string(), ec.message()));
      id = RandomId();
      // Cleared because the directory belongs to another run: Remove deletes whatever dir_ names,
      // and the check after the loop takes an empty dir_ as failure.
      dir_.clear();
    }
    if (dir_.empty()) return Fail("no free run id");
    {
      // Owner and subnet are written while the lock is held. Otherwise another run could take this
      // directory for a dead one, or choose the same subnet.
      std::ofstream owner(dir_ / "owner");
      owner << ::getpid() << ' ' << StartTime(::getpid()) << '\n';
      if (!owner) return Fail(Errorf("write {}", (dir_ / "owner").string()));
    }
    auto rec = Record(fmt::format("subnet {}", subnet_));
    if (!rec) return rec;
  }

  auto rec = Record("route " + Subnet());
  if (!rec) return rec;
  // Outside the run's namespaces the subnet is made unreachable, so a packet sent there by mistake
  // fails at once instead of leaving by the default route. The route also marks the subnet as used
  // for runs with another state root.
  auto route = RunTool({programs->ip, "route", "add", "unreachable", Subnet()}, rootNs_);
  if (!route) return Fail(route.error());
  // Tells Remove that there is a route to delete; a failed add leaves it false.
  routeAdded_ = true;

  // With run id cva1b2c3 the host is cva1b2c3-h and the first node cva1b2c3-0, at .254 and .1 of
  // the subnet.
  host_.name = runId_ + "-h";
  host_.address = fmt::format("{}.{}.254", kNet, subnet_);
  auto made = AddSpace(host_);
  if (!made) return made;
  nodes_.resize(static_cast<size_t>(options.nodes));
  for (int i = 0; i < options.nodes; i++) {
    nodes_[static_cast<size_t>(i)].name = fmt::format("{}-{}", runId_, i);
    nodes_[static_cast<size_t>(i)].address = fmt::format("{}.{}.{}", kNet, subnet_, i + 1);
    made = AddSpace(nodes_[static_cast<size_t>(i)]);
    if (!made) return made;
  }

  // One deadline covers the start of every child, not each of them separately.
  auto deadline = steady_clock::now() + options.startLimit;
  fs::path hub = dir_ / "hub";
  // The hub is the switch on the host's tap. Each node's wirefilter connects to it, so a frame
  // between two nodes crosses two wirefilters and is delayed by both.
  auto hubChild = StartChild({programs->vdeSwitch, "-s", hub.string(), "-n",
                              std::to_string(options.nodes + 8), "--tap", kTap},
                             host_.fd, "hub");
  if (!hubChild) return Fail(hubChild.error());
  auto ready = WaitForSocket(hub / "ctl", *hubChild, deadline);
  if (!ready) return ready;
  for (int i = 0; i < options.nodes; i++) {
    auto& node = nodes_[static_cast<size_t>(i)];
    fs::path sw = dir_ / fmt::format("switch{}", i);
    auto swChild = StartChild({programs->vdeSwitch, "-s", sw.string(), "--tap", kTap}, node.fd,
                              fmt::format("switch{}", i));
    if (!swChild) return Fail(swChild.error());
    ready = WaitForSocket(sw / "ctl", *swChild, deadline);
    if (!ready) return ready;
    std::vector<std::string> wf{programs->wirefilter, "-v", sw.string() + ":" + hub.string(), "-M",
                                (dir_ / fmt::format("link{}.mgmt", i)).string()};
    if (options.link.delay.count() > 0) {
      std::string d = MsText(options.link.delay);
      // A delay of 20 ms with 5 ms jitter becomes 20+5U; without jitter it is just 20, and with no
      // delay the option is left out.
      if (options.link.jitter.count() > 0) d += "+" + MsText(options.link.jitter) + "U";
      wf.insert(wf.end(), {"-d", d});
    }
    // Runs outside the host and node namespaces: it reaches both switches through their socket
    // directories and needs no network device.
    auto wfChild = StartChild(wf, rootNs_, fmt::format("link{}", i));
    if (!wfChild) return Fail(wfChild.error());
    ready = WaitForSocket(dir_ / fmt::format("link{}.mgmt", i), *wfChild, deadline);
    if (!ready) return ready;
  }
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  // The links get at least a second to prove themselves, even if starting the children used up the
  // deadline.
  return CheckLinks(std::max(left, milliseconds(1000)));
}

Status Network::Remove() {
  if (removed_) return Ok();
  // Set first, so this runs once only: a later call, the destructor's included, returns Ok even if
  // this one failed.
  removed_ = true;
  Status result = Ok();
  // Keeps the first error while the remaining steps still run.
  auto keep = [&](Status s) {
    if (!s && result) result = std::move(s);
  };
  // The children leave at the end of their console input; one that does not
  // within a second is stopped by its pid.
  for (auto& c : children_) {
    // All consoles are closed before any child is waited for, so the children shut down side by
    // side.
    if (c.console >= 0) ::close(c.console);
    c.console = -1;
  }
  auto deadline = steady_clock::now() + milliseconds(2000);
  for (auto& c : children_) {
    if (c.pid <= 0) continue;
    bool ended = false;
    bool termSent = false;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      // ECHILD means the child was already reaped elsewhere, so there is nothing left to wait for.
      if (r == c.pid || (r < 0 && errno == ECHILD)) {
        ended = true;
        break;
      }
      // The deadline is shared. A child still running past it gets SIGTERM and pushes it one
      // second ahead, for itself and for the children after it; if that passes too, the loop ends
      // and SIGKILL follows.
      if (steady_clock::now() > deadline) {
        if (termSent) break;
        ::kill(c.pid, SIGTERM);
        termSent = true;
        deadline = steady_clock::now() + milliseconds(1000);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (!ended) {
      ::kill(c.pid, SIGKILL);
      while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      // A forced kill is reported as an error although the child is gone, and so also keeps the
      // state directory.
      keep(Fail(Errorf("{} (pid {}) had to be killed", c.what, c.pid)));
    }
    c.pid = -1;
  }
  std::vector<Space*> spaces{&host_};
  for (auto& n : nodes_) spaces.push_back(&n);
  // The descriptors must be closed before the names are deleted, or the namespaces would live on
  // through them.
  for (Space* s : spaces) {
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
  }
  auto ip = Which("ip");
  if (ip) {
    for (auto it = madeNamespaces_.rbegin(); it != madeNamespaces_.rend(); ++it) {
      std::error_code ec;
      // AddSpace notes the name before creating it, so a failed creation leaves an entry with
      // nothing to delete.
      if (!fs::exists(fs::path("/run/netns") / *it, ec)) continue;
      auto r = RunTool({*ip, "netns", "delete", *it});
      if (!r) keep(Fail(r.error()));
    }
    if (routeAdded_) {
      auto r = RunTool({*ip, "route", "delete", "unreachable", Subnet()}, rootNs_);
      if (!r) keep(Fail(r.error()));
    }
  } else {
    keep(Fail(ip.error()));
  }
  // Closed only now, because deleting the route above still needs it. From here on EnterRoot
  // refuses.
  if (rootNs_ >= 0) ::close(rootNs_);
  rootNs_ = -1;
  // A run whose removal failed keeps its state directory, so that
  // CleanupLeftovers finishes it once this process has ended.
  if (!dir_.empty() && result) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) keep(Fail(Errorf("remove {}: {}", dir_.string(), ec.message())));
  }
  return result;
}

}  // namespace corvane::netns
