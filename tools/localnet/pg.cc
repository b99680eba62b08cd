/*
 * Builds a throwaway PostgreSQL cluster in a temporary directory, creates the databases asked for
 * and removes it all at the end. Start makes the directory, runs initdb, starts the server and
 * then runs psql, each step needing the one before. Afterwards running_ and dir_ describe the
 * state: Halt and Resume flip the first, Stop clears both, and mu_ is held through each of these
 * calls, so a Stop waits for a Resume under way on another thread.
 */
#include "tools/localnet/pg.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "crypto/csprng/csprng.h"
#include "tools/localnet/ports.h"
#include "tools/localnet/process.h"

namespace corvane::localrun {

using namespace std::chrono_literals;

namespace {

// The newest installed server's bin directory.
std::string findBinDir() {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code, a missing directory gives an empty loop instead of an exception, and
  // Start reports that no server is installed.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    if (std::filesystem::exists(e.path() / "bin" / "initdb")) found.push_back(e.path().string());
  }
  if (found.empty()) return {};
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    // Versions compare as numbers, since as text "10" sorts before "9". Only the leading integer
    // counts: 9.6 is taken as 9.
    auto num = [](const std::string& p) { return std::atoi(std::filesystem::path(p).filename().c_str()); };
    return num(a) < num(b);
  });
  return found.back() + "/bin";
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  // Two digits per byte, so 0x0a stays "0a" and 16 bytes give 32 characters.
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

std::vector<std::string> PgCluster::asOwner(std::vector<std::string> argv) const {
  // PostgreSQL's server programs refuse to run as root, so root hands them to the postgres user.
  // The "--" keeps runuser from reading the command's own flags.
  if (!root_) return argv;
  std::vector<std::string> out{"/usr/sbin/runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<std::unique_ptr<PgCluster>> PgCluster::Start(const std::vector<std::string>& databases,
                                                    const std::string& logDir) {
  std::unique_ptr<PgCluster> c(new PgCluster());
  c->logDir_ = logDir;
  c->bindir_ = findBinDir();
  if (c->bindir_.empty()) return Fail("no PostgreSQL server is installed (/usr/lib/postgresql/*/bin/initdb)");
  c->root_ = ::geteuid() == 0;
  uid_t uid = 0;
  gid_t gid = 0;
  if (c->root_) {
    struct passwd* pw = ::getpwnam("postgres");
    if (!pw) return Fail("running as root but there is no postgres user to own the cluster");
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-localnet-pg-XXXXXX").string();
  // mkdtemp writes the chosen name into tmpl and makes the directory with mode 0700, which is why
  // postgres has to be made its owner below.
  if (!::mkdtemp(tmpl.data())) return Fail(Errorf("cannot make a directory for the cluster: {}", strerror(errno)));
  // From here on an early return destroys the cluster object, and its Stop removes the directory.
  c->dir_ = tmpl;
  if (c->root_ && ::chown(c->dir_.c_str(), uid, gid) != 0) {
    return Fail(Errorf("cannot hand {} to postgres: {}", c->dir_, strerror(errno)));
  }

  csprng::SystemRNG rng;
  auto pwBytes = csprng::Generate(16, rng);
  if (!pwBytes) return Fail(pwBytes.error());
  c->password_ = hex(*pwBytes);
  const std::string pwFile = c->dir_ + "/pw";
  {
    // Mode 0600 lets only the owner read the password, so under root the file changes hands below
    // before initdb reads it as postgres.
    int fd = ::open(pwFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Errorf("cannot write {}: {}", pwFile, strerror(errno)));
    const std::string line = c->password_ + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) return Fail(Errorf("cannot write {}", pwFile));
  }
  if (c->root_ && ::chown(pwFile.c_str(), uid, gid) != 0) {
    return Fail(Errorf("cannot hand {} to postgres: {}", pwFile, strerror(errno)));
  }

  auto st = RunCommand(c->asOwner({c->bindir_ + "/initdb", "-D", c->dir_ + "/data", "-U", c->user_,
                                   "--pwfile=" + pwFile, "-A", "scram-sha-256"}),
                       logDir + "/initdb.log", 120s);
  // Removed before the result is looked at, so the password file goes whether or not initdb
  // succeeded.
  std::filesystem::remove(pwFile);
  if (!st || !CleanExit(*st)) {
    return Fail(Errorf("initdb failed ({}):\n{}", st ? DescribeStatus(*st) : st.error().Text(),
                       Tail(logDir + "/initdb.log", 15)));
  }

  // The port is free when picked and bound a moment later by the server;
  // another process may take it in between, so a failed start is retried.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    c->port_ = FreeLoopbackPort();
    started = c->startServer();
  }
  if (!started) {
    return Fail(Errorf("the PostgreSQL server did not start:\n{}", Tail(c->dir_ + "/server.log", 15)));
  }
  // Set before the databases are made: if one of them fails, the destructor's Stop then shuts the
  // server down before deleting its files.
  c->running_ = true;
  // Names go into the statement unquoted, so they must be plain identifiers, and PostgreSQL folds
  // capitals to lower case.
  for (const auto& db : databases) {
    // The password reaches psql through its own environment only.
    auto s = RunCommand({c->bindir_ + "/psql", "-h", "127.0.0.1", "-p", std::to_string(c->port_), "-U", c->user_,
                         "-d", "postgres", "-q", "-v", "ON_ERROR_STOP=1", "-c", "CREATE DATABASE " + db},
                        logDir + "/createdb.log", 60s, {"PGPASSWORD=" + c->password_});
    if (!s || !CleanExit(*s)) {
      return Fail(Errorf("cannot create database {}:\n{}", db, Tail(logDir + "/createdb.log", 10)));
    }
  }
  return c;
}

bool PgCluster::startServer() {
  // pg_ctl waits up to 60 s and the command gets 90 s, so pg_ctl can report its own timeout before
  // it is cut off. Turning fsync off gives up durability in a system crash, acceptable only for
  // data that Stop deletes.
  auto s = RunCommand(asOwner({bindir_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t",
                               "60", "-o",
                               fmt::format("-c listen_addresses=127.0.0.1 -c port={} -c "
                                           "unix_socket_directories={} -c fsync=off",
                                           port_, dir_),
                               "start"}),
                      logDir_ + "/pg_ctl.log", 90s);
  return s && CleanExit(*s);
}

Status PgCluster::Halt() {
  std::lock_guard lock(mu_);
  if (!running_) return Fail("the PostgreSQL server is not running");
  auto s = RunCommand(asOwner({bindir_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "60", "stop"}),
                      logDir_ + "/pg_ctl.log", 90s);
  // A failed stop leaves running_ set, so Stop will try again.
  if (!s || !CleanExit(*s)) {
    return Fail(Errorf("pg_ctl stop failed ({}):\n{}", s ? DescribeStatus(*s) : s.error().Text(),
                       Tail(logDir_ + "/pg_ctl.log", 10)));
  }
  running_ = false;
  return Ok();
}

Status PgCluster::Resume() {
  std::lock_guard lock(mu_);
  if (running_) return Ok();
  // Stop clears dir_, so a restart that comes after it ends here instead of running pg_ctl on a
  // deleted directory.
  if (dir_.empty()) return Fail("the PostgreSQL cluster was removed");
  // The same port: the nodes' configurations name it. Another process
  // may have taken it meanwhile; a few tries give it back time to go.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (startServer()) {
      running_ = true;
      return Ok();
    }
    std::this_thread::sleep_for(500ms);
  }
  return Fail(Errorf("the PostgreSQL server did not start again on port {}:\n{}", port_,
                     Tail(dir_ + "/server.log", 15)));
}

void PgCluster::Stop() {
  std::lock_guard lock(mu_);
  // A halted server skips the shutdown but its directory is still removed. A second Stop finds
  // running_ false and dir_ empty and does nothing, which lets the destructor follow an explicit
  // call.
  if (running_) {
    auto s = RunCommand(asOwner({bindir_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}),
                        logDir_ + "/pg_ctl.log", 60s);
    if (!s || !CleanExit(*s)) {
      // The last resort of a stop: what it ends with is in pg_ctl.log.
      (void)RunCommand(asOwner({bindir_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}),
                       logDir_ + "/pg_ctl.log", 60s);
    }
    running_ = false;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The server's log lives in the directory about to be deleted, so it is copied out first.
    // Errors go to ec and are ignored: a missing log must not prevent the removal.
    std::filesystem::copy_file(dir_ + "/server.log", logDir_ + "/postgres.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

PgCluster::~PgCluster() { Stop(); }

}  // namespace corvane::localrun
