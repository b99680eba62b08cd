#include "tools/localnet/runner.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/tls/identity.h"
#include "primitives/id/id.h"
#include "primitives/log/log.h"
#include "primitives/utils/duration.h"
#include "server/internal/measure/measure.h"
#include "server/cmd/conf/params.h"
#include "server/internal/instance/timing.h"
#include "primitives/utils/duration.h"
#include "tools/client/client.h"
#include "tools/client/registered.h"
#include "tools/gateway/gateway.h"
#include "tools/localnet/pg.h"
#include "tools/localnet/ports.h"
#include "tools/localnet/observe.h"
#include "tools/localnet/process.h"
#include "tools/permissioning/permissioning.h"
#include "tools/soak/soak.h"

namespace corvane::localrun {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using current::Activity;

namespace {

constexpr int kLogTailLines = 20;
// Attempts at starting a node whose port another process took meanwhile.
constexpr int kPortAttempts = 4;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string numberText(const std::string& bytes) {
  // Compared as numbers: the last node pads its output to the prime's width.
  return bytes.substr(std::min(bytes.find_first_not_of('\0'), bytes.size()));
}

std::string bytesText(const std::vector<std::uint8_t>& b) {
  return numberText(std::string(b.begin(), b.end()));
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct NodeRun {
  int index = 0;
  std::string dir;
  NodePlacement place;
  tls::Identity nodeIdentity, gatewayIdentity;
  std::string code;
  std::string idText;
  id::Node nodeID;
  std::string yamlPath, logPath, outPath;
  int metricsPort = 0;  // the node's metrics listener, on place.Host
  Child child;
  bool ended = false;        // reaped
  bool endedOnItsOwn = false;
  bool stoppedByRunner = false;
  std::unique_ptr<gateway::Gateway> gw;
  bool gwStopping = false;  // a thread of gatewayStops_ stops it

  std::string name() const { return fmt::format("node {} ({})", index, idText); }
  std::string address() const { return place.Host + ":" + std::to_string(place.Port); }
  std::string metricsAddress() const { return place.Host + ":" + std::to_string(metricsPort); }
  // The last line that stops a node (FATAL, then CRITICAL, then ERROR).
  std::string stopLine() const {
    const std::string text = Tail(logPath, 400) + Tail(outPath, 400);
    for (const char* level : {"FATAL ", "CRITICAL ", "ERROR "}) {
      std::string found;
      std::size_t pos = 0;
      while ((pos = text.find(level, pos)) != std::string::npos) {
        if (pos == 0 || text[pos - 1] == '\n') {
          std::string line = text.substr(pos, text.find('\n', pos) - pos);
          // The closing line of a failed round says nothing of its cause:
          // the ERROR line before it does.
          if (found.empty() || line.find("A round has failed killing node") == std::string::npos) found = line;
        }
        ++pos;
      }
      if (!found.empty()) return found.size() > 300 ? found.substr(0, 300) + "..." : found;
    }
    return {};
  }
  std::string logTail() const {
    std::string t = Tail(logPath, kLogTailLines);
    std::string o = Tail(outPath, kLogTailLines);
    // Lines that stop the process also go to its standard error, which may
    // hold the only trace of a node that never opened its log.
    if (t.empty()) return o;
    return t;
  }
};

class Runner {
 public:
  explicit Runner(const Options& o) : o_(o), out_(o.Out) {}

  Report Run() {
    started_ = Clock::now();
    run();
    finish();
    return std::move(rep_);
  }

 private:
  // ---- output ----
  void print(const std::string& text) {
    if (!out_) return;
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
  }
  void stage(const std::string& name, Clock::time_point since, const std::string& detail) {
    const double s = secondsSince(since);
    rep_.Stages.emplace_back(name, s);
    print(fmt::format("{:<14} {:7.2f} s  {}\n", name + ":", s, detail));
  }
  void event(Event::Kind k, std::uint64_t round = 0, std::string text = {}) {
    if (!o_.OnEvent) return;
    Event e{k, round, std::move(text), {}, dir_, rep_.PrometheusUrl};
    {
      std::lock_guard lock(childMu_);
      for (auto& n : nodes_) e.NodePids.push_back(n.child.Started() && !n.ended ? n.child.Pid() : 0);
    }
    o_.OnEvent(e);
  }

  // Records the first failure; later ones are only logged.
  void fail(const std::string& text, int node = -1) {
    if (!rep_.Failure.empty()) {
      // A failure without a node (a FAILED round) names the first node
      // that ended after it.
      if (rep_.FailedNode < 0 && node >= 0) rep_.FailedNode = node;
      log::Warnf("local network: also: {}", text);
      return;
    }
    rep_.Failure = text;
    rep_.FailedNode = node;
    log::Errorf("local network: {}", text);
    event(Event::Kind::Failed, 0, text);
  }
  bool failed() const { return !rep_.Failure.empty(); }
  // Whether node i's process has ended (reaped or not yet).
  bool ended(int i) {
    std::lock_guard lock(childMu_);
    NodeRun& n = nodes_[static_cast<std::size_t>(i)];
    return n.ended || n.child.Exited();
  }

  // ---- processes ----
  // Reaps the nodes that ended; the first that ended unasked fails the run.
  // True when every node still runs.
  bool checkNodes(const std::string& during) {
    bool allRunning = true;
    std::lock_guard lock(childMu_);
    for (auto& n : nodes_) {
      if (!n.child.Started() || n.ended) continue;
      if (!n.child.Exited()) continue;
      n.ended = true;
      n.endedOnItsOwn = !n.child.Killed();
      allRunning = false;
      stopGatewayLocked(n);
      nodeEnded_ = true;
      const std::string how = DescribeStatus(*n.child.Status());
      if (n.child.Killed()) {
        // Recorded when it was killed.
      } else {
        const std::string line = n.stopLine();
        failLocked(fmt::format("{} ended on its own during {}: {}{}", n.name(), during, how,
                               line.empty() ? "" : "; its last stop line: " + line),
                   n.index);
      }
    }
    return allRunning;
  }
  // The gateway of a node that ended stops polling it (on a thread of its
  // own: a poll under way finishes its dial attempts first).
  void stopGatewayLocked(NodeRun& n) {
    if (!n.gw || n.gwStopping) return;
    n.gwStopping = true;
    gatewayStops_.emplace_back([g = n.gw.get()] { g->Stop(); });
  }
  void failLocked(const std::string& text, int node) {
    // fail() takes childMu_ for the event's pids: hand over without it.
    pendingFailures_.emplace_back(text, node);
  }
  void flushFailures() {
    std::vector<std::pair<std::string, int>> p;
    {
      std::lock_guard lock(childMu_);
      p.swap(pendingFailures_);
    }
    for (auto& [t, n] : p) fail(t, n);
  }

  // Whether the permissioning stand-in announced a FAILED round.
  bool checkFailedRound(bool anyRound = false) {
    if (!perm_) return false;
    for (const auto& r : perm_->Rounds()) {
      // A round after the one being run failed as the last one completed:
      // the one being run still counts (unless `anyRound`).
      if (!anyRound && currentRound_ != 0 && r.ID > currentRound_) continue;
      if (r.State == states::Round::FAILED) {
        // The node a report names as the one waited for ("... from node
        // <id>") is the one named; else none (the first to end is).
        int named = -1;
        std::string why;
        for (const auto& e : r.Errors) {
          why += (why.empty() ? ": " : "; ") + e;
          for (const auto& n : nodes_) {
            if (named < 0 && e.find("from node " + n.idText) != std::string::npos) named = n.index;
          }
        }
        fail(fmt::format("the permissioning stand-in announced round {} FAILED{}", r.ID, why), named);
        failedRound_ = r.ID;
        return true;
      }
    }
    return false;
  }

  // Whether a node's process has ended and was not reaped yet.
  bool anyNodeExited() {
    std::lock_guard lock(childMu_);
    for (auto& n : nodes_) {
      if (n.child.Started() && !n.ended && n.child.Exited()) return true;
    }
    return false;
  }

  // Waits until `done` holds, the deadline passes, a node ends or a round
  // fails. True when `done` held. A later round's failure does not end a
  // wait of the round being run (its completed batch may still be fetched)
  // unless a node ended: that failure is then named as its cause.
  bool waitFor(const std::function<bool()>& done, Clock::time_point deadline, const std::string& during,
               std::chrono::milliseconds step = 10ms) {
    for (;;) {
      if (done()) return true;
      // What the fault threads recorded came first (a kill before the
      // round it fails).
      flushFailures();
      bool roundFailed = checkFailedRound();
      if (!roundFailed && anyNodeExited()) roundFailed = checkFailedRound(true);
      bool running = checkNodes(during);
      flushFailures();
      // A failure recorded without a node ending (a partition) ends the
      // wait as well.
      if (!running || roundFailed || failed()) return false;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(step);
    }
  }

  // ---- set-up ----
  Status validate() {
    if (o_.Nodes < 1 || o_.Nodes > 64) return Fail(Errorf("nodes must be between 1 and 64, got {}", o_.Nodes));
    if (o_.Batch < 1 || o_.Batch > 100000) return Fail(Errorf("batch must be between 1 and 100000, got {}", o_.Batch));
    if (o_.Rounds < 0 || o_.Rounds > 100000) {
      return Fail(Errorf("rounds must be between 1 and 100000 (0: until stopped), got {}", o_.Rounds));
    }
    if (o_.Rounds == 0 && !o_.StopRequested) {
      return Fail("rounds must be between 1 and 100000, got 0 (0 runs until stopped, and this run has no stop)");
    }
    if (o_.GroupBits != 2048 && o_.GroupBits != 4096) {
      return Fail(Errorf("group must be 2048 or 4096 bits, got {}", o_.GroupBits));
    }
    if (o_.Clients < 0 || o_.Clients > static_cast<int>(o_.Batch)) {
      return Fail(Errorf("clients must be between 1 and the batch size {}, got {}", o_.Batch, o_.Clients));
    }
    if (!o_.Placement.empty() && static_cast<int>(o_.Placement.size()) != o_.Nodes) {
      return Fail(Errorf("{} placements given for {} nodes", o_.Placement.size(), o_.Nodes));
    }
    if (o_.ServerBinary.empty() || ::access(o_.ServerBinary.c_str(), X_OK) != 0) {
      return Fail(Errorf("the server binary {} is not an executable file", quoted(o_.ServerBinary)));
    }
    if (o_.Inject.StallNode >= o_.Nodes) {
      return Fail(Errorf("stall node must be a node index below {}, got {}", o_.Nodes, o_.Inject.StallNode));
    }
    if (o_.Inject.StallNode >= 0 && !(o_.Inject.StallSeconds > 0 && o_.Inject.StallSeconds <= 3600)) {
      return Fail(Errorf("stall seconds must be above 0 and at most 3600, got {}", o_.Inject.StallSeconds));
    }
    if (o_.Inject.RestartNode >= 0) {
      if (o_.Inject.RestartNode >= o_.Nodes) {
        return Fail(Errorf("restart node must be a node index below {}, got {}", o_.Nodes, o_.Inject.RestartNode));
      }
      if (o_.Inject.RestartRound < 1 ||
          (o_.Rounds != 0 && o_.Inject.RestartRound >= static_cast<std::uint64_t>(o_.Rounds))) {
        return Fail(Errorf("restart round must be between 1 and {} (a round must follow it), got {}", o_.Rounds - 1,
                           o_.Inject.RestartRound));
      }
    }
    for (const auto& [k, v] : o_.NodeTiming) {
      for (char c : k + v) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') {
          return Fail(Errorf("timing key {}: {} is not a duration key and value", k, v));
        }
      }
    }
    return Ok();
  }

  Status makeDir() {
    std::string base = o_.BaseDir.empty() ? std::filesystem::temp_directory_path().string() : o_.BaseDir;
    std::string tmpl = base + "/corvane-localnet-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return Fail(Errorf("cannot make the run's directory under {}: {}", base, strerror(errno)));
    dir_ = tmpl;
    rep_.Dir = dir_;
    return Ok();
  }

  Status makeIdentities() {
    const auto t0 = Clock::now();
    const int n = o_.Nodes;
    nodes_.resize(static_cast<std::size_t>(n));
    std::vector<Result<tls::Identity>> ids(static_cast<std::size_t>(2 * n + 1), Fail("not made"));
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min<std::size_t>(ids.size(), 8);
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (std::size_t k = next++; k < ids.size(); k = next++) {
          std::string name = k == 0 ? "permissioning" : fmt::format("{}{}", k % 2 ? "node" : "gateway", (k - 1) / 2);
          ids[k] = tls::NewSelfSigned(name + ".corvane.localnet");
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& r : ids) {
      if (!r) return Fail(r.error());
    }
    permIdentity_ = *ids[0];
    csprng::SystemRNG rng;
    for (int i = 0; i < n; ++i) {
      NodeRun& nr = nodes_[static_cast<std::size_t>(i)];
      nr.index = i;
      nr.nodeIdentity = *ids[static_cast<std::size_t>(2 * i + 1)];
      nr.gatewayIdentity = *ids[static_cast<std::size_t>(2 * i + 2)];
      nr.place = o_.Placement.empty() ? NodePlacement{} : o_.Placement[static_cast<std::size_t>(i)];
      auto code = csprng::Generate(16, rng);
      if (!code) return Fail(code.error());
      nr.code = hex(*code);
      nr.dir = fmt::format("{}/node{}", dir_, i);
      std::filesystem::create_directories(nr.dir);
      nr.yamlPath = nr.dir + "/node.yaml";
      nr.logPath = nr.dir + "/node.log";
      nr.outPath = nr.dir + "/stdout.log";
      bool ok = writeFile(nr.dir + "/node.crt", nr.nodeIdentity.CertPem, 0644) &&
                writeFile(nr.dir + "/node.key", nr.nodeIdentity.KeyPem, 0600) &&
                writeFile(nr.dir + "/gateway.crt", nr.gatewayIdentity.CertPem, 0644) &&
                writeFile(nr.dir + "/gateway.key", nr.gatewayIdentity.KeyPem, 0600) &&
                writeFile(nr.dir + "/permissioning.crt", permIdentity_.CertPem, 0644);
      if (!ok) return Fail(Errorf("cannot write the keys and certificates of node {} under {}", i, nr.dir));
    }
    if (!writeFile(dir_ + "/permissioning.crt", permIdentity_.CertPem, 0644) ||
        !writeFile(dir_ + "/permissioning.key", permIdentity_.KeyPem, 0600)) {
      return Fail(Errorf("cannot write the permissioning key under {}", dir_));
    }
    stage("certificates", t0,
          fmt::format("RSA-2048 keys and certificates for the permissioning server, {} nodes and {} gateways", n, n));
    return Ok();
  }

  Status startDatabase() {
    if (!o_.Postgres) return Ok();
    const auto t0 = Clock::now();
    std::vector<std::string> dbs;
    for (int i = 0; i < o_.Nodes; ++i) dbs.push_back(fmt::format("corvane_node{}", i));
    auto pg = PgCluster::Start(dbs, dir_);
    if (!pg) return Fail(Wrap(pg.error(), "the throw-away PostgreSQL cluster"));
    pg_ = std::move(*pg);
    stage("database", t0, fmt::format("PostgreSQL on {}, one database per node", pg_->Address()));
    return Ok();
  }

  std::string cmixPrime() const {
    return std::string(o_.GroupBits == 4096 ? cyclic::kModp4096PrimeHex : cyclic::kModp2048PrimeHex);
  }

  Status startPermissioning() {
    permissioning_standin::Config c;
    c.Address = o_.PermissioningHost + ":0";
    c.CertPem = permIdentity_.CertPem;
    c.KeyPem = permIdentity_.KeyPem;
    for (const auto& n : nodes_) c.RegistrationCodes.push_back(n.code);
    c.Cmix = ndf::Group{cmixPrime(), "", std::string(cyclic::kModpGeneratorHex)};
    c.E2E = c.Cmix;
    c.Schedule = true;
    c.Hold = true;
    c.MaxRounds = o_.Rounds == 0 ? std::numeric_limits<int>::max() : o_.Rounds;
    c.BatchSize = o_.Batch;
    c.FailRound = o_.Inject.FailRound;
    // The members waiting for the others hear of the round's next step
    // when it is made, within the nodes' poll period.
    c.AnswerOnChange = 50ms;
    if (auto it = o_.NodeTiming.find("pollPeriod"); it != o_.NodeTiming.end()) {
      auto d = utils::ParseDuration(it->second);
      if (d && *d >= 0ns) c.AnswerOnChange = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
    auto s = permissioning_standin::Server::Start(std::move(c));
    if (!s) return Fail(Wrap(s.error(), "the permissioning stand-in"));
    perm_ = std::move(*s);
    if (o_.Inject.RestartNode >= 0) perm_->HoldAfter(o_.Inject.RestartRound);
    return Ok();
  }

  std::string yaml(const NodeRun& n) const {
    std::string y;
    y += "logLevel: " + std::to_string(o_.NodeLogLevel) + "\n";
    y += "node:\n";
    y += "  addresses: [" + quoted(n.address()) + "]\n";
    y += "  paths:\n";
    y += "    cert: " + quoted(n.dir + "/node.crt") + "\n";
    y += "    key: " + quoted(n.dir + "/node.key") + "\n";
    y += "    log: " + quoted(n.logPath) + "\n";
    y += "gateways:\n";
    y += "  addresses: [" + quoted(n.place.GatewayHost + ":" + std::to_string(n.place.GatewayPort)) + "]\n";
    y += "  paths:\n";
    y += "    cert: " + quoted(n.dir + "/gateway.crt") + "\n";
    y += "permissioning:\n";
    y += "  address: " + quoted(perm_->Address()) + "\n";
    y += "  registrationCode: " + quoted(n.code) + "\n";
    y += "  paths:\n";
    y += "    cert: " + quoted(n.dir + "/permissioning.crt") + "\n";
    y += "groups:\n";
    for (const char* g : {"cmix", "e2e"}) {
      y += std::string("  ") + g + ":\n";
      y += "    prime: " + quoted(cmixPrime()) + "\n";
      y += "    generator: " + quoted(std::string(cyclic::kModpGeneratorHex)) + "\n";
    }
    y += "metrics:\n";
    y += "  log: " + quoted(n.dir + "/metrics/round-*.json") + "\n";
    y += "  address: " + quoted(n.metricsAddress()) + "\n";
    if (pg_) {
      y += "database:\n";
      y += "  name: " + quoted(fmt::format("corvane_node{}", n.index)) + "\n";
      y += "  username: " + quoted(pg_->User()) + "\n";
      y += "  password: " + quoted(pg_->Password()) + "\n";
      y += "  addresses: [" + quoted(pg_->Address()) + "]\n";
    } else if (o_.Inject.DatabaseDown) {
      y += "database:\n";
      y += "  name: \"corvane\"\n";
      y += "  username: \"corvane\"\n";
      y += "  password: \"unused\"\n";
      y += "  addresses: [" + quoted("127.0.0.1:" + std::to_string(downPort_)) + "]\n";
    }
    if (!o_.NodeTiming.empty()) {
      y += "timing:\n";
      for (const auto& [k, v] : o_.NodeTiming) y += "  " + k + ": " + quoted(v) + "\n";
    }
    return y;
  }

  // Writes node i's configuration (with a new free port when asked), starts
  // its process and makes its gateway.
  Status startNode(NodeRun& n, bool newPort) {
    if (newPort || n.place.Port == 0) {
      n.place.Port = FreeLoopbackPort();
      if (n.place.Port == 0) return Fail("no free loopback port");
    }
    if (n.place.GatewayPort == 0) n.place.GatewayPort = FreeLoopbackPort();
    if (newPort || n.metricsPort == 0) {
      n.metricsPort = FreeLoopbackPort();
      if (n.metricsPort == 0) return Fail("no free loopback port");
    }
    n.idText = conf::NodeIdFromAddress(n.address());
    auto nid = id::NewNodeFromString(n.idText);
    if (!nid) return Fail(Wrap(nid.error(), "the node identifier"));
    n.nodeID = *nid;
    std::string config = yaml(n);
    if (!writeFile(n.yamlPath, config, 0600)) return Fail(Errorf("cannot write {}", n.yamlPath));

    std::vector<std::string> argv{o_.ServerBinary, "server", "--config", n.yamlPath};
    if (o_.DisableStreaming) argv.push_back("--disableStreaming");
    if (o_.WrapCommand) argv = o_.WrapCommand(n.index, argv);
    auto child = Child::Spawn(argv, n.outPath, n.dir);
    if (!child) return Fail(child.error());
    {
      std::lock_guard lock(childMu_);
      n.child = *child;
      n.ended = false;
    }

    gateway::Settings gs;
    gs.NodeID = n.nodeID;
    gs.NodeAddress = n.address();
    gs.NodeCertPem = n.nodeIdentity.CertPem;
    gs.CertPem = n.gatewayIdentity.CertPem;
    gs.KeyPem = n.gatewayIdentity.KeyPem;
    gs.PollPeriod = o_.GatewayPollPeriod;
    gs.MaxPolls = std::numeric_limits<int>::max();
    gs.MaxDuration = std::chrono::hours(24);
    // A node that is gone must not hold a poll (and the gateway's stop)
    // for the minutes of the node's own dial attempts and call deadline.
    gs.Timing.CallTimeout = 20s;
    // Attempt i waits min(2 (i / 16 + 1), 15) units: 5 ms units bound the
    // 100 attempts at a node that is gone to under 4 s, and a loopback TLS
    // connection needs a few ms.
    gs.Timing.DialUnit = o_.GatewayDialUnit;
    gs.Timing.ShutdownWait = 0ms;
    gs.Timing.ShutdownGrace = 1s;
    auto gw = gateway::Gateway::New(gs);
    if (!gw) return Fail(gw.error());
    n.gw = std::move(*gw);
    if (n.index != o_.Inject.SilentGateway) n.gw->Start();
    return Ok();
  }

  // True when node n ended because its port was taken before it bound it.
  bool portClash(NodeRun& n) {
    std::lock_guard lock(childMu_);
    if (!n.child.Exited()) return false;
    const std::string text = Tail(n.outPath, 40) + Tail(n.logPath, 40);
    if (text.find("Address already in use") == std::string::npos) return false;
    n.ended = true;
    return true;
  }

  Status startNodes() {
    const auto t0 = Clock::now();
    if (o_.Inject.DatabaseDown) downPort_ = FreeLoopbackPort();
    for (auto& n : nodes_) {
      if (auto st = startNode(n, false); !st) return st;
    }
    event(Event::Kind::NodesStarted);
    print(fmt::format("{:<14} {:7.2f} s  {} `corvane server` processes (TLS on, {} registry) and their gateways; "
                      "logs in {}/node*/node.log\n",
                      "processes:", secondsSince(t0), o_.Nodes,
                      pg_ ? "PostgreSQL" : (o_.Inject.DatabaseDown ? "unreachable database" : "in-memory"), dir_));

    // Every node reports WAITING once it registered, found itself in the
    // definition, was polled by its gateway and paused.
    const auto deadline = Clock::now() + o_.StartupLimit;
    std::map<int, int> attempts;
    for (;;) {
      bool allWaiting = true;
      for (auto& n : nodes_) {
        const auto reports = perm_->Reports(n.nodeID);
        if (std::find(reports.begin(), reports.end(), Activity::WAITING) == reports.end()) allWaiting = false;
        // A port taken before the node bound it: another port, a new
        // identifier (it is derived from the address), the same code.
        if (!perm_->Ready() && portClash(n) && ++attempts[n.index] < kPortAttempts) {
          log::Warnf("local network: node {} lost its port to another process; starting it again", n.index);
          n.gw->Stop();
          n.gw.reset();
          if (auto st = startNode(n, true); !st) return st;
        }
      }
      if (allWaiting) break;
      if (stopRequested()) return Ok();
      if (checkFailedRound()) return Ok();
      if (!checkNodes("start-up")) {
        flushFailures();
        return Ok();
      }
      if (Clock::now() >= deadline) {
        diagnoseStartup();
        return Ok();
      }
      std::this_thread::sleep_for(10ms);
    }
    rep_.StartupSeconds = secondsSince(t0);
    stage("start-up", t0, fmt::format("{} nodes registered, polled by their gateways and WAITING", o_.Nodes));
    event(Event::Kind::NodesWaiting);
    return Ok();
  }

  // Names the first node that did not reach WAITING, and why as far as the
  // runner can see.
  void diagnoseStartup() {
    // A node whose gateway never polled is named first: it waits for that
    // poll whatever the others do.
    struct Late {
      NodeRun* node;
      std::string why;
      int rank;  // lower: named first
    };
    std::vector<Late> late;
    for (auto& n : nodes_) {
      const auto reports = perm_->Reports(n.nodeID);
      if (std::find(reports.begin(), reports.end(), Activity::WAITING) != reports.end()) continue;
      const gateway::Seen seen = n.gw ? n.gw->Snapshot() : gateway::Seen{};
      if (seen.Polls == 0) {
        late.push_back({&n, "it waits for its gateway's first poll, and its gateway has not polled", 0});
      } else if (!perm_->Ready()) {
        late.push_back({&n,
                        fmt::format("{} of {} nodes registered with the permissioning stand-in", perm_->Registered(),
                                    nodes_.size()),
                        1});
      } else if (seen.Answered == 0 && seen.NotReady > 0 && seen.Errors == 0 && seen.Unreachable == 0) {
        late.push_back({&n,
                        fmt::format("it has not taken up the network definition yet (its gateway's {} polls were "
                                    "answered \"not ready\")",
                                    seen.Polls),
                        2});
      } else if (seen.Answered == 0) {
        late.push_back({&n,
                        fmt::format("it waits for its gateway's first poll: its gateway polled {} times, none "
                                    "answered ({} not ready, {} unreachable; {})",
                                    seen.Polls, seen.NotReady, seen.Unreachable, seen.LastError),
                        1});
      } else {
        late.push_back({&n,
                        fmt::format("its gateway got through; its last report was {}",
                                    reports.empty() ? std::string("none") : current::String(reports.back())),
                        3});
      }
    }
    if (late.empty()) return;
    auto first = std::min_element(late.begin(), late.end(), [](const Late& a, const Late& b) { return a.rank < b.rank; });
    fail(fmt::format("start-up: {} did not reach WAITING within {:.1f} s: {}", first->node->name(),
                     std::chrono::duration<double>(o_.StartupLimit).count(), first->why),
         first->node->index);
  }

  // ---- clients ----
  Status registerClients() {
    const auto t0 = Clock::now();
    const int count = o_.Clients > 0 ? o_.Clients : static_cast<int>(std::min<std::uint32_t>(o_.Batch, 10));
    group_ = o_.GroupBits == 4096 ? cyclic::Modp4096() : cyclic::Modp2048();
    std::vector<client::NodeLink> links;
    for (auto& n : nodes_) links.push_back(client::ThroughGateway(*n.gw));
    auto clients = client::RegisterClients(static_cast<std::uint32_t>(count), *group_, perm_->ClientKeySigner(),
                                           links, client::kClientKeyBits, 8);
    checkNodes("registration");
    flushFailures();
    if (failed()) return Ok();
    if (!clients) {
      const std::string text = clients.error().Text();
      int node = -1;
      for (auto& n : nodes_) {
        if (text.find(n.idText) != std::string::npos) node = n.index;
      }
      fail("registration: " + text, node);
      return Ok();
    }
    clients_ = std::move(*clients);
    stage("registration", t0, fmt::format("{} clients registered with every node through its gateway", count));
    return Ok();
  }

  // ---- kill and partition faults ----
  // A thread that calls `act` once node v's log shows `needle`.
  std::thread watchLog(int v, const std::string& needle, std::function<void()> act) {
    const std::string path = nodes_[static_cast<std::size_t>(v)].logPath;
    return std::thread([this, path, needle, act] {
      std::string seen;
      std::ifstream::pos_type offset = 0;
      while (!stopKiller_.load()) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
          in.seekg(offset);
          std::string chunk((std::istreambuf_iterator<char>(in)), {});
          offset += static_cast<std::streamoff>(chunk.size());
          seen += chunk;
          if (seen.find(needle) != std::string::npos) {
            act();
            return;
          }
          if (seen.size() > 4096) seen.erase(0, seen.size() - 4096);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  void startKiller() {
    const int v = o_.Inject.KillNode;
    if (v < 0 || v >= o_.Nodes) return;
    const std::string needle =
        fmt::format("RID {} Beginning execution of Phase \"{}\"", o_.Inject.KillRound, o_.Inject.KillPhase);
    killer_ = watchLog(v, needle, [this, v, needle] {
      std::lock_guard lock(childMu_);
      NodeRun& n = nodes_[static_cast<std::size_t>(v)];
      if (!n.ended && !n.child.Exited()) {
        n.child.MarkKilled();
        ::kill(n.child.Pid(), SIGKILL);
        killedAt_ = Clock::now();
        log::Warnf("local network: killed node {} at \"{}\"", v, needle);
        // The kill is the first failure in time, whichever node the sweep
        // of the processes finds ended first.
        failLocked(fmt::format("{} was killed by the runner with SIGKILL ({} of round {}, as asked)", n.name(),
                               o_.Inject.KillPhase, o_.Inject.KillRound),
                   v);
      }
    });
  }

  // The stalled node stops (SIGSTOP) and goes on later (SIGCONT): the run
  // fails naming it at once, and ends as the others give the round up.
  void startStaller() {
    const int v = o_.Inject.StallNode;
    if (v < 0 || v >= o_.Nodes) return;
    const std::string needle =
        fmt::format("RID {} Beginning execution of Phase \"{}\"", o_.Inject.StallRound, o_.Inject.StallPhase);
    staller_ = watchLog(v, needle, [this, v, needle] {
      {
        std::lock_guard lock(childMu_);
        NodeRun& n = nodes_[static_cast<std::size_t>(v)];
        if (n.ended || n.child.Exited()) return;
        n.child.Signal(SIGSTOP);
        stalled_ = v;
        killedAt_ = Clock::now();
        log::Warnf("local network: stopped node {} at \"{}\"", v, needle);
        failLocked(fmt::format("{} was stalled by the runner (SIGSTOP for {:.1f} s at {} of round {}, as asked)",
                               n.name(), o_.Inject.StallSeconds, o_.Inject.StallPhase, o_.Inject.StallRound),
                   v);
      }
      const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long long>(o_.Inject.StallSeconds * 1000));
      while (!stopKiller_.load() && Clock::now() < until) std::this_thread::sleep_for(5ms);
      continueStalled();
    });
  }
  // SIGCONT for the stalled node, once.
  void continueStalled() {
    std::lock_guard lock(childMu_);
    if (stalled_ < 0) return;
    NodeRun& n = nodes_[static_cast<std::size_t>(stalled_)];
    if (!n.ended) n.child.Signal(SIGCONT);
    log::Warnf("local network: continued node {}", stalled_);
    stalled_ = -1;
  }

  // The partitioned node goes on running, cut off: the run fails naming it
  // at once, and ends as the nodes that wait for it stop at their phase
  // time limit (or the partitioned node at its own).
  void startPartitioner() {
    const int v = o_.Inject.PartitionNode;
    if (v < 0 || v >= o_.Nodes || !o_.Partition) return;
    const std::string needle = fmt::format("RID {} Beginning execution of Phase \"{}\"", o_.Inject.PartitionRound,
                                           o_.Inject.PartitionPhase);
    partitioner_ = watchLog(v, needle, [this, v, needle] {
      auto st = o_.Partition(v);
      std::lock_guard lock(childMu_);
      const NodeRun& n = nodes_[static_cast<std::size_t>(v)];
      if (st) {
        killedAt_ = Clock::now();
        faultName_ = "the partition";
        partitioned_.store(true);
        log::Warnf("local network: cut node {} off the network at \"{}\"", v, needle);
        failLocked(fmt::format("{} was cut off from the network by the runner ({} of round {}, as asked)", n.name(),
                               o_.Inject.PartitionPhase, o_.Inject.PartitionRound),
                   v);
      } else {
        failLocked(fmt::format("cutting {} off the network failed: {}", n.name(), st.error().Text()), v);
      }
    });
  }

  // ---- rounds ----
  // A round's batch, built before the round's first node asks for it.
  struct Prepared {
    std::vector<mixmessages::Slot> slots;
    std::multiset<std::pair<std::string, std::string>> sent;
    std::string error;  // empty: built
  };

  // One message per slot in the round's topology order, the clients taking
  // turns, each payload a random element of the group; the slots are
  // built on a few threads.
  Prepared prepare(std::uint64_t r, const std::vector<std::string>& topology) const {
    Prepared p;
    p.slots.resize(o_.Batch);
    std::vector<std::pair<std::string, std::string>> sent(o_.Batch);
    std::vector<std::string> errors;
    std::mutex mu;
    const unsigned threads =
        std::clamp<unsigned>(std::thread::hardware_concurrency() / 4, 1, std::min<std::uint32_t>(o_.Batch, 8));
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        csprng::SystemRNG rng;
        for (std::uint32_t k = w; k < o_.Batch; k += threads) {
          const client::Registered& c = clients_[k % clients_.size()];
          auto salt = csprng::Generate(32, rng);
          if (!salt) {
            std::lock_guard lock(mu);
            errors.push_back(salt.error().Text());
            return;
          }
          cyclic::Int a = group_->NewInt(1), b = group_->NewInt(1);
          group_->Random(a);
          group_->Random(b);
          sent[k] = {bytesText(a.Bytes()), bytesText(b.Bytes())};
          auto slot = c.BuildMessage(*group_, topology, *salt, a, b);
          if (!slot) {
            std::lock_guard lock(mu);
            errors.push_back(fmt::format("round {}: cannot build a message: {}", r, slot.error().Text()));
            return;
          }
          p.slots[k] = std::move(*slot);
        }
      });
    }
    for (auto& t : workers) t.join();
    if (!errors.empty()) p.error = errors.front();
    p.sent.insert(sent.begin(), sent.end());
    return p;
  }

  void runRounds() {
    perm_->Release();
    event(Event::Kind::ClientsReady);
    std::map<std::string, int> indexOf;
    for (const auto& n : nodes_) indexOf[n.idText] = n.index;
    const auto t0 = Clock::now();

    for (std::uint64_t r = 1; o_.Rounds == 0 || r <= static_cast<std::uint64_t>(o_.Rounds); ++r) {
      currentRound_ = r;
      if (stopRequested()) break;
      if (!runRound(r, indexOf, t0)) return;
    }
    recordRoundsSeconds();
    readGaps();
    stage("rounds", t0,
          fmt::format("{} rounds of {} messages, every message delivered{}", rep_.Rounds.size(), o_.Batch,
                      rep_.Stopped ? " (stopped when asked)" : ""));
  }

  // One round from its announcement to COMPLETED, its row added to the
  // report, and the restart asked for after it; false when the run ends
  // here.
  bool runRound(std::uint64_t r, const std::map<std::string, int>& indexOf, Clock::time_point t0) {
    const auto roundDeadline = Clock::now() + o_.RoundLimit;
    progress(fmt::format("round {}{}: precomputing", r, ofRounds()));

    // The round's topology is known once it is announced: its batch is
    // built while the nodes precompute.
    if (!awaitAnnounced(r, roundDeadline)) return false;
    RoundRow row;
    row.ID = r;
    const std::vector<std::string> topology = announcedTopology(r);
    if (!topologyIndices(r, topology, indexOf, row)) return false;
    const int first = row.Topology.front();
    const int last = row.Topology.back();
    Prepared prepared;
    std::thread builder([&] { prepared = prepare(r, topology); });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } joinBuilder{builder};

    mixmessages::RoundInfo request;
    if (!awaitBatchRequest(r, first, roundDeadline, request)) return false;
    event(Event::Kind::BatchRequested, r);
    if (!std::equal(request.topology().begin(), request.topology().end(), topology.begin(), topology.end())) {
      fail(fmt::format("round {}: the batch request's topology is not the one announced", r), first);
      return false;
    }

    builder.join();
    if (!prepared.error.empty()) {
      fail(prepared.error);
      return false;
    }
    mixmessages::Batch batch;
    *batch.mutable_round() = request;
    batch.mutable_slots()->Reserve(static_cast<int>(prepared.slots.size()));
    for (auto& slot : prepared.slots) *batch.add_slots() = std::move(slot);
    const std::multiset<std::pair<std::string, std::string>>& sent = prepared.sent;
    row.Sent = o_.Batch;

    gateway::Gateway& in = *nodes_[static_cast<std::size_t>(first)].gw;
    gateway::Gateway& out = *nodes_[static_cast<std::size_t>(last)].gw;
    const std::size_t before = out.Snapshot().CompletedBatches.size();
    const auto posted = Clock::now();
    if (auto st = in.PostNewBatch(batch, *group_); !st) {
      checkNodes(fmt::format("round {} (posting its batch)", r));
      flushFailures();
      fail(fmt::format("round {}: the batch was refused by {}: {}", r, nodes_[static_cast<std::size_t>(first)].name(),
                       st.error().Text()),
           first);
      return false;
    }
    event(Event::Kind::BatchPosted, r);
    progress(fmt::format("round {}{}: realtime", r, ofRounds()));

    Clock::time_point received{};
    if (!awaitCompletedBatch(r, last, before, roundDeadline, received)) return false;
    row.RealtimeMs = std::chrono::duration<double, std::milli>(received - posted).count();
    const std::vector<mixmessages::Slot> done = out.Snapshot().CompletedBatches[before];
    countDelivered(row, sent, done);

    bool completed = waitFor([&] { return perm_->WaitForRoundCompleted(r, 5ms); }, roundDeadline,
                             fmt::format("round {} (after realtime)", r), 0ms);
    const auto rounds = perm_->Rounds();
    if (r - 1 < rounds.size() && rounds[r - 1].RealtimeAt != Clock::time_point{}) {
      row.PrecompSeconds = std::chrono::duration<double>(rounds[r - 1].RealtimeAt - rounds[r - 1].AnnouncedAt).count();
    }
    if (o_.SampleRss) sampleRss(row, t0);
    rep_.Rounds.push_back(row);
    progress(fmt::format("round {}{}: {} ms realtime, {}/{} delivered", r, ofRounds(),
                         static_cast<long>(row.RealtimeMs + 0.5), row.Delivered, row.Sent),
             true);
    if (row.Lost > 0) {
      fail(fmt::format("round {}: {} of {} messages did not come out decrypted at {}'s gateway ({} slots came)", r,
                       row.Lost, row.Sent, nodes_[static_cast<std::size_t>(last)].name(), done.size()),
           last);
      return false;
    }
    if (!completed) {
      if (!failed()) {
        fail(fmt::format("round {}: not every node reported COMPLETED within {:.0f} s\n{}", r,
                         std::chrono::duration<double>(o_.RoundLimit).count(), perm_->Describe()));
      }
      return false;
    }
    event(Event::Kind::RoundDone, r);
    if (restartedAt_ != Clock::time_point{} && rep_.RestartToRoundSeconds < 0) {
      rep_.RestartToRoundSeconds = secondsSince(restartedAt_);
    }
    if (r == o_.Inject.RestartRound && o_.Inject.RestartNode >= 0 &&
        (o_.Rounds == 0 || r < static_cast<std::uint64_t>(o_.Rounds))) {
      if (!restartNode(o_.Inject.RestartNode)) return false;
    }
    return true;
  }

  // Waits for round r to be announced (PRECOMPUTING); false, the failure
  // recorded, when it is not by the round's deadline.
  bool awaitAnnounced(std::uint64_t r, Clock::time_point roundDeadline) {
    bool announced = waitFor([&] { return perm_->WaitForRound(r, states::Round::PRECOMPUTING, 5ms); },
                             roundDeadline, fmt::format("round {} (before it was announced)", r), 0ms);
    if (!announced) {
      if (!failed()) {
        fail(fmt::format("round {}: not announced within {:.0f} s\n{}", r,
                         std::chrono::duration<double>(o_.RoundLimit).count(), perm_->Describe()));
      }
      return false;
    }
    return true;
  }

  // The announced round r's topology, as node id texts in order.
  std::vector<std::string> announcedTopology(std::uint64_t r) const {
    std::vector<std::string> topology;
    const auto rounds = perm_->Rounds();
    for (const auto& n : rounds[r - 1].Topology) topology.push_back(n.String());
    return topology;
  }

  // Fills the row's topology with the node indices of the id texts; false,
  // the failure recorded, when one names no node or the topology is empty.
  bool topologyIndices(std::uint64_t r, const std::vector<std::string>& topology,
                       const std::map<std::string, int>& indexOf, RoundRow& row) {
    for (const auto& t : topology) {
      auto it = indexOf.find(t);
      if (it == indexOf.end()) {
        fail(fmt::format("round {}: its topology names {}, which is none of the nodes", r, t));
        return false;
      }
      row.Topology.push_back(it->second);
    }
    if (row.Topology.empty()) {
      fail(fmt::format("round {}: an empty topology", r));
      return false;
    }
    return true;
  }

  // The round's first node asks its gateway for the batch once every
  // member is in REALTIME: from the announcement of REALTIME on, its
  // gateway is polled every millisecond until the request comes (its
  // loop polls as well). False, the failure recorded, when it does not
  // come by the round's deadline.
  bool awaitBatchRequest(std::uint64_t r, int first, Clock::time_point roundDeadline,
                         mixmessages::RoundInfo& request) {
    gateway::Gateway& in = *nodes_[static_cast<std::size_t>(first)].gw;
    bool asked = waitFor(
        [&] {
          auto seen = [&](const gateway::Seen& s) {
            for (const auto& b : s.BatchRequests) {
              if (b.id() == r) {
                request = b;
                return true;
              }
            }
            return false;
          };
          if (in.WaitUntil(seen, 0ns)) return true;
          if (perm_->WaitForRound(r, states::Round::REALTIME, 0ms) && !ended(first)) {
            // What the poll brought is read from the snapshot; a failed
            // poll is counted there too.
            (void)in.PollOnce();
            return in.WaitUntil(seen, 0ns);
          }
          return false;
        },
        roundDeadline, fmt::format("round {} (before its batch was asked for)", r), 1ms);
    if (!asked) {
      if (!failed()) {
        fail(fmt::format("round {}: {} did not ask for its batch within {:.0f} s\n{}", r,
                         nodes_[static_cast<std::size_t>(first)].name(),
                         std::chrono::duration<double>(o_.RoundLimit).count(), perm_->Describe()),
             first);
      }
      return false;
    }
    return true;
  }

  // The last node's gateway is polled at once and again until a completed
  // batch beyond the first `before` comes (its loop polls too); false, the
  // failure recorded, when none comes by the round's deadline.
  bool awaitCompletedBatch(std::uint64_t r, int last, std::size_t before, Clock::time_point roundDeadline,
                           Clock::time_point& received) {
    gateway::Gateway& out = *nodes_[static_cast<std::size_t>(last)].gw;
    bool got = waitFor(
        [&] {
          if (out.WaitUntil([&](const gateway::Seen& s) { return s.CompletedBatches.size() > before; }, 0ns)) {
            received = Clock::now();
            return true;
          }
          // Not once the node has ended: a poll would then dial it again
          // and again, holding this loop for minutes.
          if (!ended(last)) (void)out.PollOnce();
          return false;
        },
        roundDeadline, fmt::format("round {} (realtime)", r), 1ms);
    if (!got) {
      if (!failed()) {
        fail(fmt::format("round {}: the completed batch did not reach {}'s gateway within {:.0f} s\n{}", r,
                         nodes_[static_cast<std::size_t>(last)].name(),
                         std::chrono::duration<double>(o_.RoundLimit).count(), perm_->Describe()),
             last);
      }
      return false;
    }
    return true;
  }

  // The row's delivered and lost counts: the sent payload pairs found
  // among the completed batch's.
  static void countDelivered(RoundRow& row, const std::multiset<std::pair<std::string, std::string>>& sent,
                             const std::vector<mixmessages::Slot>& done) {
    std::multiset<std::pair<std::string, std::string>> got;
    for (const auto& s : done) got.insert({numberText(s.payloada()), numberText(s.payloadb())});
    std::vector<std::pair<std::string, std::string>> common;
    std::set_intersection(sent.begin(), sent.end(), got.begin(), got.end(), std::back_inserter(common));
    row.Delivered = static_cast<std::uint32_t>(common.size());
    row.Lost = row.Sent - row.Delivered;
  }

  // The time from the first round's announcement to the last completed
  // round's end (a run stopped when asked may leave a later one announced).
  void recordRoundsSeconds() {
    const auto rounds = perm_->Rounds();
    for (auto it = rounds.rbegin(); it != rounds.rend(); ++it) {
      if (it->CompletedAt == Clock::time_point{}) continue;
      rep_.RoundsSeconds = std::chrono::duration<double>(it->CompletedAt - rounds.front().AnnouncedAt).count();
      break;
    }
  }

  // The gap from precomputation done to the first node's realtime start of
  // every round, from the metrics file its first node writes once the
  // round is done (waited for a little while).
  void readGaps() {
    const auto deadline = Clock::now() + 3s;
    for (auto& row : rep_.Rounds) {
      if (row.Topology.empty()) continue;
      const std::string path = fmt::format("{}/metrics/round-{}.json",
                                           nodes_[static_cast<std::size_t>(row.Topology.front())].dir, row.ID);
      for (;;) {
        std::ifstream f(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), {});
        if (auto gap = PrecompToRealtimeMs(text)) {
          row.ToRealtimeMs = *gap;
          break;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  // The restart fault: the stand-in holds the round after RestartRound
  // (HoldAfter, set at its start); node v is killed, forgotten by the
  // stand-in, started again with its configuration and gateway, and the
  // rounds go on once it reports WAITING.
  bool restartNode(int v) {
    NodeRun& n = nodes_[static_cast<std::size_t>(v)];
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(childMu_);
      n.child.Signal(SIGKILL);
      n.child.WaitExit(10s);
    }
    perm_->NodeGone(n.nodeID);
    // Counted once the old process is gone: it reports WAITING right after
    // the round's COMPLETED, which may come after the round completed.
    const auto waitingBefore = [&] {
      const auto reports = perm_->Reports(n.nodeID);
      return std::count(reports.begin(), reports.end(), Activity::WAITING);
    }();
    log::Warnf("local network: killed node {} after round {}; starting it again", v, o_.Inject.RestartRound);
    std::vector<std::string> argv{o_.ServerBinary, "server", "--config", n.yamlPath};
    if (o_.DisableStreaming) argv.push_back("--disableStreaming");
    if (o_.WrapCommand) argv = o_.WrapCommand(n.index, argv);
    auto child = Child::Spawn(argv, n.outPath, n.dir);
    if (!child) {
      fail(fmt::format("restarting {}: {}", n.name(), child.error().Text()), v);
      return false;
    }
    {
      std::lock_guard lock(childMu_);
      n.child = *child;
      n.ended = false;
    }
    restartedAt_ = t0;
    const bool back = waitFor(
        [&] {
          const auto reports = perm_->Reports(n.nodeID);
          return std::count(reports.begin(), reports.end(), Activity::WAITING) > waitingBefore;
        },
        Clock::now() + o_.StartupLimit, fmt::format("the restart of node {}", v));
    if (!back) {
      if (!failed()) {
        fail(fmt::format("{} started again did not report WAITING within {:.1f} s", n.name(),
                         std::chrono::duration<double>(o_.StartupLimit).count()),
             v);
      }
      return false;
    }
    rep_.RestartToWaitingSeconds = secondsSince(t0);
    // The in-memory registry went with the process: the clients register
    // with the node again before the next round is announced (a database
    // keeps them).
    if (!pg_ && !registerClientsAgain(n, v)) return false;
    perm_->Release();
    stage("restart", t0,
          fmt::format("node {} killed (SIGKILL) after round {}, started again and WAITING", v, o_.Inject.RestartRound));
    return true;
  }

  // Every client registers again with node v, restarted, through its
  // gateway; false, the failure recorded, when one cannot.
  bool registerClientsAgain(NodeRun& n, int v) {
    const client::NodeLink link = client::ThroughGateway(*n.gw);
    for (auto& c : clients_) {
      // The gateway's channel may still be in its back-off from the
      // node's restart of its comms: a few tries, 100 ms apart.
      Status st = Ok();
      for (int attempt = 0; attempt < 30; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(100ms);
        st = c.RegisterAgain(*group_, perm_->ClientKeySigner(), link);
        if (st) break;
      }
      if (!st) {
        fail(fmt::format("registering the clients with {} again: {}", n.name(), st.error().Text()), v);
        return false;
      }
    }
    return true;
  }

  // Every node's VmRSS now, into the round's row.
  void sampleRss(RoundRow& row, Clock::time_point t0) {
    row.DoneSeconds = secondsSince(t0);
    std::lock_guard lock(childMu_);
    for (auto& n : nodes_) {
      auto kib = n.child.Started() && !n.ended ? soak::ResidentKiB(n.child.Pid()) : Fail("not running");
      row.RssKiB.push_back(kib ? *kib : 0);
    }
  }

  void progress(const std::string& text, bool final = false) {
    if (!out_) return;
    if (::isatty(::fileno(out_))) {
      print(fmt::format("\r\033[K{}{}", text, final ? "\n" : ""));
      progressOpen_ = !final;
    } else if (final) {
      print(text + "\n");
    }
  }
  // Ends a progress line left open on a terminal.
  void closeProgress() {
    if (progressOpen_) print("\n");
    progressOpen_ = false;
  }

  void sampleIdle() {
    if (o_.IdleSample <= 0ms || failed()) return;
    std::vector<std::optional<double>> before;
    for (auto& n : nodes_) before.push_back(CpuSeconds(n.child.Pid()));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(o_.IdleSample);
    const double wall = secondsSince(t0);
    std::string line;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      auto after = CpuSeconds(nodes_[i].child.Pid());
      double pct = before[i] && after ? 100.0 * (*after - *before[i]) / wall : -1;
      rep_.IdleCpuPercent.push_back(pct);
      line += fmt::format("{}node {} {:.1f}%", i ? ", " : "", i, pct);
    }
    print(fmt::format("{:<14} {:7.2f} s  CPU of one core per idle node (WAITING, polled): {}\n", "idle:", wall, line));
  }

  // ---- the end ----
  // How long a node's round may stand still before the node gives it up
  // (its round watch: internal::Timing's RoundInputWait and
  // RoundInputWaitPerNode, or the timing keys that shorten them).
  std::chrono::milliseconds roundWatchLimit() const {
    const internal::Timing defaults;
    auto get = [&](const char* key, std::chrono::nanoseconds d) {
      auto it = o_.NodeTiming.find(key);
      if (it == o_.NodeTiming.end()) return d;
      auto parsed = utils::ParseDuration(it->second);
      return parsed ? *parsed : d;
    };
    const auto limit = get("roundInputWait", defaults.RoundInputWait) +
                       get("roundInputWaitPerNode", defaults.RoundInputWaitPerNode) * o_.Nodes;
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  }

  // After a failure: the nodes that will stop on their own are given the
  // grace period to do it (at least their round watch's limit).
  void settle() {
    // Only after a node ended, a round failed or a node was cut off will
    // the others stop on their own.
    bool killed = false;
    {
      std::lock_guard lock(childMu_);
      killed = killedAt_ != Clock::time_point{};
    }
    if (!failed() || (!nodeEnded_ && failedRound_ == 0 && !partitioned_.load() && !killed)) return;
    const auto deadline = Clock::now() + std::max(o_.FailureGrace, roundWatchLimit() + 3s);
    for (;;) {
      bool anyRunning = false;
      {
        std::lock_guard lock(childMu_);
        for (auto& n : nodes_) {
          if (!n.child.Started() || n.ended) continue;
          if (n.child.Exited()) {
            n.ended = true;
            n.endedOnItsOwn = !n.child.Killed();
            stopGatewayLocked(n);
            if (rep_.FailedNode < 0) rep_.FailedNode = n.index;
          } else {
            anyRunning = true;
          }
        }
      }
      if (!anyRunning || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
  }

  void stopAll() {
    event(Event::Kind::Stopping);
    stopKiller_.store(true);
    if (staller_.joinable()) staller_.join();
    continueStalled();
    if (killer_.joinable()) killer_.join();
    if (partitioner_.joinable()) partitioner_.join();
    // The gateways first, all at once: a poll to a node that is gone dials
    // it again and again until its attempts run out.
    {
      std::vector<std::thread> stops;
      {
        std::lock_guard lock(childMu_);
        stops.swap(gatewayStops_);
      }
      for (auto& n : nodes_) {
        if (n.gw && !n.gwStopping) stops.emplace_back([g = n.gw.get()] { g->Stop(); });
      }
      for (auto& t : stops) t.join();
    }
    std::lock_guard lock(childMu_);
    for (auto& n : nodes_) {
      if (n.child.Started() && !n.ended && !n.child.Exited()) {
        n.stoppedByRunner = true;
        n.child.Signal(SIGTERM);
      }
    }
    const auto deadline = Clock::now() + o_.StopDeadline;
    for (auto& n : nodes_) {
      if (!n.child.Started()) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!n.child.WaitExit(std::max(left, 0ms))) {
        n.child.MarkKilled();
        n.child.Signal(SIGKILL);
        n.child.WaitExit(10s);
      }
      n.ended = true;
    }
  }

  void finish() {
    closeProgress();
    stopEverything();
    for (auto& n : nodes_) {
      rep_.Nodes.push_back(outcomeOf(n));
      judgeStop(n, rep_.Nodes.back());
    }
    rep_.Ok = !failed();
    {
      std::lock_guard lock(childMu_);
      if (killedAt_ != Clock::time_point{}) rep_.KillToEndSeconds = secondsSince(killedAt_);
    }
    if (rep_.FailedNode >= 0 && rep_.FailedNode < static_cast<int>(nodes_.size())) {
      rep_.FailedLogTail = nodes_[static_cast<std::size_t>(rep_.FailedNode)].logTail();
    }

    if (!rep_.Rounds.empty()) print(FormatTable(rep_));
    if (rep_.Ok) {
      printSummary();
    } else {
      printFailure();
    }
    removeOrKeepDir();
    if (!rep_.SvgPath.empty()) print(fmt::format("picture of the rounds: {}\n", rep_.SvgPath));
  }

  // The nodes settled and stopped, then the observers, gateways,
  // permissioning server and database.
  void stopEverything() {
    if (!nodes_.empty()) {
      settle();
      stopAll();
    }
    if (prometheus_) prometheus_->Stop();
    writeSvg();
    for (auto& n : nodes_) n.gw.reset();
    if (perm_) perm_->Shutdown();
    if (pg_) pg_->Stop();
  }

  // How node n ended, for the report.
  NodeOutcome outcomeOf(NodeRun& n) const {
    NodeOutcome o;
    o.Index = n.index;
    o.ID = n.idText;
    o.Pid = n.child.Pid();
    o.LogPath = n.logPath;
    o.EndedOnItsOwn = n.endedOnItsOwn;
    o.KilledByRunner = n.child.Killed();
    o.WaitStatus = n.child.Status().value_or(0);
    if (n.endedOnItsOwn) o.StopLine = n.stopLine();
    const std::string how = n.child.Status() ? DescribeStatus(*n.child.Status()) : "not started";
    if (!n.child.Started()) {
      o.Ending = "not started";
    } else if (n.endedOnItsOwn) {
      o.Ending = "ended on its own (" + how + ")";
    } else if (n.stoppedByRunner && n.child.Killed()) {
      o.Ending = fmt::format("did not stop within {} ms of SIGTERM: killed ({})", o_.StopDeadline.count(), how);
    } else if (n.child.Killed()) {
      o.Ending = "killed by the runner as asked (" + how + ")";
    } else {
      o.Ending = "stopped by SIGTERM (" + how + ")";
    }
    return o;
  }

  // A node that did not stop cleanly when asked fails a run that went
  // well otherwise.
  void judgeStop(NodeRun& n, const NodeOutcome& o) {
    if (!failed() && n.child.Started() && n.stoppedByRunner && (n.child.Killed() || !CleanExit(o.WaitStatus))) {
      fail(fmt::format("{} {}", n.name(), o.Ending), n.index);
    }
  }

  // The line of a run that went well: rounds, rates and start-up time.
  void printSummary() {
    std::string summary = fmt::format("{} rounds in {:.2f} s", rep_.Rounds.size(), rep_.RoundsSeconds);
    if (rep_.RoundsSeconds > 0) {
      double messages = 0;
      for (const auto& r : rep_.Rounds) messages += r.Delivered;
      summary += fmt::format(" ({:.1f} rounds per minute, {:.0f} messages per second)",
                             60.0 * static_cast<double>(rep_.Rounds.size()) / rep_.RoundsSeconds,
                             messages / rep_.RoundsSeconds);
    }
    summary += fmt::format("; start-up to WAITING {:.2f} s; every message delivered\n", rep_.StartupSeconds);
    print(summary);
  }

  // The failure, every node's ending and the failed node's last log lines.
  void printFailure() {
    std::string text = "FAILED: " + rep_.Failure + "\n";
    for (const auto& o : rep_.Nodes) {
      text += fmt::format("  node {} (pid {}): {}\n", o.Index, o.Pid, o.Ending);
      if (!o.StopLine.empty()) text += "    " + o.StopLine + "\n";
    }
    if (rep_.KillToEndSeconds >= 0) {
      text += fmt::format("every process had stopped {:.2f} s after {}\n", rep_.KillToEndSeconds, faultName_);
    }
    if (rep_.FailedNode >= 0) {
      text += fmt::format("last lines of node {}'s log ({}):\n{}", rep_.FailedNode,
                          nodes_[static_cast<std::size_t>(rep_.FailedNode)].logPath, rep_.FailedLogTail);
    }
    print(text);
  }

  // The run's directory is removed after a run that went well unless
  // --keep is given; kept, its path is printed.
  void removeOrKeepDir() {
    if (!dir_.empty()) {
      const bool svgInDir = !rep_.SvgPath.empty() && o_.SvgPath.empty();
      if (rep_.Ok && !o_.Keep) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (svgInDir) rep_.SvgPath.clear();
        print(fmt::format("the run's directory {} was removed (--keep leaves it, with rounds.svg{})\n", dir_,
                          o_.Prometheus ? " and Prometheus' data" : ""));
      } else {
        rep_.DirKept = true;
        print(fmt::format("configurations, keys and logs are in {}\n", dir_));
      }
    }
  }

  void run() {
    if (auto st = validate(); !st) return fail(st.error().Text());
    if (auto st = makeDir(); !st) return fail(st.error().Text());
    print(fmt::format("local network: {} nodes, {}-bit group, batch {}, {} rounds, {} registry{} in {}\n", o_.Nodes,
                      o_.GroupBits, o_.Batch, o_.Rounds > 0 ? std::to_string(o_.Rounds) : std::string("unlimited"),
                      o_.Postgres ? "PostgreSQL" : "in-memory",
                      o_.DisableStreaming ? ", streaming off" : "", dir_));
    if (auto st = makeIdentities(); !st) return fail(st.error().Text());
    if (auto st = startDatabase(); !st) return fail(st.error().Text());
    if (auto st = startPermissioning(); !st) return fail(st.error().Text());
    startKiller();
    startStaller();
    startPartitioner();
    if (auto st = startNodes(); !st) return fail(st.error().Text());
    if (failed() || stopRequested()) return;
    if (auto st = registerClients(); !st) return fail(st.error().Text());
    if (failed()) return;
    if (stopRequested()) return;
    if (auto st = startObserving(); !st) return fail(st.error().Text());
    runRounds();
    if (failed()) return;
    sampleIdle();
  }

  // ---- metrics, Prometheus, rounds.svg (tools/localnet/observe.h) ----
  bool stopRequested() {
    if (rep_.Stopped) return true;
    if (o_.StopRequested && o_.StopRequested()) {
      rep_.Stopped = true;
      closeProgress();
      print("stopping: asked to stop; the processes are stopped\n");
    }
    return rep_.Stopped;
  }
  std::string ofRounds() const { return o_.Rounds > 0 ? "/" + std::to_string(o_.Rounds) : ""; }

  Status startObserving() {
    std::vector<std::string> targets;
    for (const auto& n : nodes_) {
      targets.push_back(n.metricsAddress());
      rep_.MetricsUrls.push_back("http://" + n.metricsAddress() + "/metrics");
    }
    if (o_.Metrics) {
      std::string text;
      for (std::size_t i = 0; i < rep_.MetricsUrls.size(); ++i) {
        text += fmt::format("{:<14} node {}: {}\n", i == 0 ? "metrics:" : "", i, rep_.MetricsUrls[i]);
      }
      print(text);
    }
    if (!o_.Prometheus) return Ok();
    const auto t0 = Clock::now();
    auto p = PrometheusServer::Start(dir_ + "/prometheus", targets);
    if (!p) return Fail(p.error());
    prometheus_ = std::move(*p);
    rep_.PrometheusUrl = prometheus_->Url();
    stage("prometheus", t0,
          fmt::format("{} scraping the {} nodes every second; data in {}/prometheus", rep_.PrometheusUrl,
                      nodes_.size(), dir_));
    return Ok();
  }

  // The picture of the rounds from the metrics files the first nodes wrote.
  void writeSvg() {
    if (rep_.Rounds.empty() || dir_.empty()) return;
    std::vector<std::string> files, names;
    std::map<std::string, int> rowOf;
    for (const auto& n : nodes_) {
      rowOf[n.idText] = n.index;
      names.push_back(fmt::format("node {}", n.index));
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(n.dir + "/metrics", ec)) {
        if (e.path().extension() == ".json") files.push_back(e.path().string());
      }
    }
    SpansRead read = ReadMetricsFiles(files, [&](const std::string& id) {
      auto it = rowOf.find(id);
      return it == rowOf.end() ? -1 : it->second;
    });
    const std::string path = o_.SvgPath.empty() ? dir_ + "/rounds.svg" : o_.SvgPath;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << RoundsSvg(read.Spans, names);
    if (!out) {
      log::Warnf("local network: cannot write {}", path);
      return;
    }
    rep_.SvgPath = path;
  }

  const Options o_;
  std::FILE* out_;
  Report rep_;
  Clock::time_point started_;
  std::string dir_;
  tls::Identity permIdentity_;
  std::vector<NodeRun> nodes_;
  std::unique_ptr<permissioning_standin::Server> perm_;
  std::unique_ptr<PgCluster> pg_;
  std::unique_ptr<PrometheusServer> prometheus_;
  std::optional<cyclic::Group> group_;
  std::vector<client::Registered> clients_;
  int downPort_ = 0;
  bool progressOpen_ = false;
  bool nodeEnded_ = false;  // a node ended unasked (or killed as asked)
  std::uint64_t failedRound_ = 0;

  std::mutex childMu_;  // the nodes' Child records (the killer thread signals one)
  std::vector<std::pair<std::string, int>> pendingFailures_;
  std::vector<std::thread> gatewayStops_;
  std::thread killer_;
  std::thread partitioner_;
  std::thread staller_;
  int stalled_ = -1;  // the node under SIGSTOP; guarded by childMu_
  std::atomic<bool> stopKiller_{false};
  Clock::time_point killedAt_{};  // of the kill or the partition
  Clock::time_point restartedAt_{};
  std::uint64_t currentRound_ = 0;  // the round runRounds runs; 0: before (the rounds' thread only)  // of the restart fault's kill (the rounds' thread only)
  std::string faultName_ = "the kill";
  std::atomic<bool> partitioned_{false};
};

}  // namespace

Result<double> PrecompToRealtimeMs(std::string_view metricsJson) {
  auto list = measure::RoundMetricsListFromJSON(metricsJson);
  if (!list) return Fail(list.error());
  std::optional<measure::Time> done, start;
  for (const auto& node : *list) {
    if (!node.PhaseMetrics) continue;
    for (const auto& phase : *node.PhaseMetrics) {
      const bool precomp = phase.PhaseName.starts_with("Precomp");
      const bool firstDecrypt = node.Index == 0 && phase.PhaseName == "RealDecrypt";
      for (const auto& e : phase.Metrics.GetEvents()) {
        if (precomp && (!done || e.Timestamp > *done)) done = e.Timestamp;
        if (firstDecrypt && (!start || e.Timestamp < *start)) start = e.Timestamp;
      }
    }
  }
  if (!done) return Fail("no precomputation event in the metrics");
  if (!start) return Fail("no realtime decrypt event of the first node in the metrics");
  return std::chrono::duration<double, std::milli>(*start - *done).count();
}

std::string FormatTable(const Report& report) {
  // With resident memory sampled: a column of every node's VmRSS in MiB.
  bool rss = false;
  for (const auto& r : report.Rounds) rss = rss || !r.RssKiB.empty();
  std::string t = fmt::format("{:>5}  {:<12} {:>10} {:>14} {:>11} {:>6} {:>9} {:>5}  ", "round", "topology",
                              "precomp s", "to realtime ms", "realtime ms", "sent", "delivered", "lost");
  if (rss) t += fmt::format("{:<24} ", "RSS MiB by node");
  t += "node logs\n";
  const std::string logs = report.Dir + "/node*/node.log";
  for (const auto& r : report.Rounds) {
    std::string topo;
    for (std::size_t i = 0; i < r.Topology.size(); ++i) topo += (i ? "," : "") + std::to_string(r.Topology[i]);
    const std::string gap = r.ToRealtimeMs < 0 ? std::string("-") : fmt::format("{:.1f}", r.ToRealtimeMs);
    t += fmt::format("{:>5}  {:<12} {:>10.3f} {:>14} {:>11.1f} {:>6} {:>9} {:>5}  ", r.ID, topo, r.PrecompSeconds, gap,
                     r.RealtimeMs, r.Sent, r.Delivered, r.Lost);
    if (rss) {
      std::string m;
      for (std::size_t i = 0; i < r.RssKiB.size(); ++i) m += fmt::format("{}{:.1f}", i ? " " : "", r.RssKiB[i] / 1024.0);
      t += fmt::format("{:<24} ", m);
    }
    t += logs + "\n";
  }
  return t;
}

Report Run(const Options& options) {
  Runner r(options);
  return r.Run();
}

}  // namespace corvane::localrun
