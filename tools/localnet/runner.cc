#include "tools/localnet/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/tls/identity.h"
#include "primitives/log/log.h"
#include "primitives/utils/duration.h"
#include "server/cmd/conf/params.h"
#include "server/internal/instance/timing.h"
#include "tools/client/client.h"
#include "tools/client/registered.h"
#include "tools/gateway/gateway.h"
#include "tools/localnet/batch.h"
#include "tools/localnet/diagnose.h"
#include "tools/localnet/faults.h"
#include "tools/localnet/files.h"
#include "tools/localnet/identities.h"
#include "tools/localnet/node.h"
#include "tools/localnet/node_config.h"
#include "tools/localnet/node_set.h"
#include "tools/localnet/observe.h"
#include "tools/localnet/outage.h"
#include "tools/localnet/pg.h"
#include "tools/localnet/ports.h"
#include "tools/localnet/report.h"
#include "tools/localnet/small_disk.h"
#include "tools/localnet/svg.h"
#include "tools/localnet/validate.h"
#include "tools/permissioning/permissioning.h"

namespace corvane::localrun {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using current::Activity;

namespace {

// Attempts at starting a node whose port another process took meanwhile.
constexpr int kPortAttempts = 4;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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
    e.NodePids = set_.Pids();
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
    failedAt_ = Clock::now();
    log::Errorf("local network: {}", text);
    event(Event::Kind::Failed, 0, text);
  }
  bool failed() const { return !rep_.Failure.empty(); }
  // What the node set and the fault threads recorded with the lock held.
  void flushFailures() {
    for (auto& [t, n] : set_.TakeFailures()) fail(t, n);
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
        const int named = NodeNamedIn(r.Errors, nodes_);
        std::string why;
        for (const auto& e : r.Errors) why += (why.empty() ? ": " : "; ") + e;
        fail(fmt::format("the permissioning stand-in announced round {} FAILED{}", r.ID, why), named);
        failedRound_ = r.ID;
        return true;
      }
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
      if (!roundFailed && set_.AnyExited()) roundFailed = checkFailedRound(true);
      bool running = set_.Reap(during);
      flushFailures();
      // A failure recorded without a node ending (a partition) ends the
      // wait as well.
      if (!running || roundFailed || failed()) return false;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(step);
    }
  }

  // ---- set-up ----
  Status makeDir() {
    std::string base = o_.BaseDir.empty() ? std::filesystem::temp_directory_path().string() : o_.BaseDir;
    std::string tmpl = base + "/corvane-localnet-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself and gives the directory mode 0700, which matters as
    // the run's private keys are written below it.
    if (!::mkdtemp(tmpl.data())) return Fail(Errorf("cannot make the run's directory under {}: {}", base, strerror(errno)));
    dir_ = tmpl;
    rep_.Dir = dir_;
    return Ok();
  }

  Status makeIdentities() {
    const auto t0 = Clock::now();
    const int n = o_.Nodes;
    nodes_.resize(static_cast<std::size_t>(n));
    auto ids = MakeIdentities(n);
    if (!ids) return Fail(ids.error());
    permIdentity_ = ids->Permissioning;
    csprng::SystemRNG rng;
    for (int i = 0; i < n; ++i) {
      if (auto st = setUpNode(i, *ids, rng); !st) return st;
    }
    if (auto st = WritePermissioningKeys(dir_, permIdentity_); !st) return st;
    stage("certificates", t0,
          fmt::format("RSA-2048 keys and certificates for the permissioning server, {} nodes and {} gateways", n, n));
    return Ok();
  }

  // Node i's record: its identities, place, registration code, directory,
  // keys and file paths.
  Status setUpNode(int i, const Identities& ids, csprng::SystemRNG& rng) {
    NodeRun& nr = nodes_[static_cast<std::size_t>(i)];
    nr.index = i;
    nr.nodeIdentity = ids.Nodes[static_cast<std::size_t>(i)];
    nr.gatewayIdentity = ids.Gateways[static_cast<std::size_t>(i)];
    nr.place = o_.Placement.empty() ? NodePlacement{} : o_.Placement[static_cast<std::size_t>(i)];
    auto code = csprng::Generate(16, rng);
    if (!code) return Fail(code.error());
    nr.code = Hex(*code);
    nr.dir = fmt::format("{}/node{}", dir_, i);
    std::filesystem::create_directories(nr.dir);
    nr.yamlPath = nr.dir + "/node.yaml";
    nr.logPath = nr.dir + "/node.log";
    nr.outPath = nr.dir + "/stdout.log";
    nr.metricsDir = nr.dir + "/metrics";
    return WriteNodeKeys(nr, permIdentity_);
  }

  // The full-disk fault: node FullDiskNode's log and metrics files go to a
  // small tmpfs mounted in its directory.
  Status mountSmallDisk() {
    const int v = o_.Inject.FullDiskNode;
    if (v < 0) return Ok();
    NodeRun& n = nodes_[static_cast<std::size_t>(v)];
    auto d = SmallDisk::Mount(n.dir + "/disk", o_.Inject.FullDiskBytes);
    if (!d) return Fail(Wrap(d.error(), "the full-disk fault"));
    disk_ = std::move(*d);
    n.logPath = disk_->Dir() + "/node.log";
    n.metricsDir = disk_->Dir() + "/metrics";
    return Ok();
  }

  // Fills the small disk as round r is announced, if it is the round asked
  // for; false, the failure recorded, when it cannot be filled.
  bool fillSmallDisk(std::uint64_t r) {
    if (!disk_ || r != o_.Inject.FullDiskRound) return true;
    const auto t0 = Clock::now();
    // The metrics files of the rounds done that the node was first in are
    // written once the round is over: they are let onto the disk first (a
    // few seconds at most), as what the full disk must leave whole.
    const NodeRun& n = nodes_[static_cast<std::size_t>(o_.Inject.FullDiskNode)];
    const auto until = Clock::now() + 5s;
    for (const auto& row : rep_.Rounds) {
      if (row.Topology.empty() || row.Topology.front() != n.index) continue;
      const std::string path = fmt::format("{}/round-{}.json", n.metricsDir, row.ID);
      while (!std::filesystem::exists(path) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    }
    auto taken = disk_->Fill();
    if (!taken) {
      fail(fmt::format("the full-disk fault: {}", taken.error().Text()), o_.Inject.FullDiskNode);
      return false;
    }
    stage("full disk", t0,
          fmt::format("node {}'s log and metrics tmpfs ({} KiB) filled as round {} was announced ({} KiB taken)",
                      o_.Inject.FullDiskNode, o_.Inject.FullDiskBytes / 1024, r, *taken / 1024));
    return true;
  }

  // After the rounds, with the node still running: what the full disk
  // left. The node counted its lost log writes, said so once on standard
  // error, and every metrics file on the disk is whole.
  void checkFullDisk() {
    if (!disk_ || failed()) return;
    const int v = o_.Inject.FullDiskNode;
    const NodeRun& n = nodes_[static_cast<std::size_t>(v)];
    const auto t0 = Clock::now();
    FullDiskFindings f = InspectFullDisk(n.metricsDir, n.outPath, n.place.Host, n.metricsPort);
    rep_.FullDiskLogWriteFailures = f.LogWriteFailures;
    rep_.FullDiskMetricsFiles = f.WholeFiles;
    std::string problem;
    for (const auto& p : f.Problems) problem += (problem.empty() ? "" : "; ") + p;
    if (problem.empty() && f.LogWriteFailures < 0) {
      problem = fmt::format("{}'s /metrics did not give corvane_log_write_failures_total", n.name());
    } else if (problem.empty() && f.LogWriteFailures == 0) {
      problem = fmt::format("no log write of {} failed: the disk did not fill", n.name());
    } else if (problem.empty() && f.LogFailureReports != 1) {
      problem = fmt::format("{}'s standard error ({}) reported a failed log write {} times, not once", n.name(),
                            n.outPath, f.LogFailureReports);
    }
    if (!problem.empty()) return fail("full disk: " + problem, v);
    stage("full disk", t0,
          fmt::format("node {} went on mixing: {:.0f} log writes lost, counted and reported once on standard "
                      "error; {} metrics file{} on its disk, each whole",
                      v, f.LogWriteFailures, f.WholeFiles.size(), f.WholeFiles.size() == 1 ? "" : "s"));
  }

  // The database outage, as round r's realtime begins if it is the round
  // asked for: the server is stopped before the batch is posted. False,
  // the failure recorded, when it cannot be stopped.
  bool beginOutage(std::uint64_t r) {
    if (!pg_ || o_.Inject.DatabaseOutageSeconds <= 0 || r != o_.Inject.OutageRound || outage_) return true;
    const auto t0 = Clock::now();
    const auto length = std::chrono::milliseconds(std::llround(o_.Inject.DatabaseOutageSeconds * 1000));
    outage_ = std::make_unique<DatabaseOutage>(*pg_, length);
    if (auto st = outage_->Begin(); !st) {
      fail(fmt::format("the database outage: {}", st.error().Text()));
      return false;
    }
    stage("database outage", t0,
          fmt::format("PostgreSQL stopped as round {}'s realtime began; started again {:.1f} s later", r,
                      o_.Inject.DatabaseOutageSeconds));
    return true;
  }

  // Once a round is done after the server came back: how long it was away
  // and how long the first round after took.
  void noteOutageEnd(std::uint64_t r) {
    if (!outage_ || rep_.OutageToRoundSeconds >= 0) return;
    const auto stopped = outage_->StoppedAt();
    const auto back = outage_->BackAt();
    if (!stopped || !back) return;
    rep_.OutageSeconds = std::chrono::duration<double>(*back - *stopped).count();
    rep_.OutageToRoundSeconds = secondsSince(*back);
    print(fmt::format("{:<14} {:7.2f} s  PostgreSQL accepted connections again {:.2f} s after it was stopped; "
                      "round {} completed {:.2f} s later, every message delivered\n",
                      "database back:", rep_.OutageSeconds, rep_.OutageSeconds, r, rep_.OutageToRoundSeconds));
  }

  // A failure once the outage began has it as its cause: the text says so
  // first.
  void nameOutageAsCause() {
    if (!failed() || !outage_) return;
    const auto stopped = outage_->StoppedAt();
    const auto back = outage_->BackAt();
    // Not a node that did not stop when asked at the end.
    if (!stopped || failedAt_ < *stopped || failedAt_ >= stoppingAt_) return;
    const std::uint64_t round = failedRound_ != 0 ? failedRound_ : currentRound_;
    std::string what = fmt::format("PostgreSQL stopped by the runner for {:.1f} s as round {}'s realtime began",
                                   o_.Inject.DatabaseOutageSeconds, o_.Inject.OutageRound);
    // The phase the database held up says so at its node, whichever
    // node's error reached the permissioning stand-in first.
    if (auto held = FirstErrorWith(nodes_, "the user database is unavailable")) {
      what += fmt::format("; node {}: {}", held->Node, held->Line);
    }
    if (!back || failedAt_ < *back) {
      rep_.Failure = fmt::format("round {} failed during the database outage ({}): {}", round, what, rep_.Failure);
    } else {
      rep_.Failure = fmt::format("round {} failed after the database outage ({}; back {:.1f} s before): {}", round,
                                 what, std::chrono::duration<double>(failedAt_ - *back).count(), rep_.Failure);
    }
  }

  Status startDatabase() {
    if (!o_.Postgres) return Ok();
    const auto t0 = Clock::now();
    std::vector<std::string> dbs;
    // yaml() builds the same names from the node's index; the two formats must stay alike.
    for (int i = 0; i < o_.Nodes; ++i) dbs.push_back(fmt::format("corvane_node{}", i));
    auto pg = PgCluster::Start(dbs, dir_);
    if (!pg) return Fail(Wrap(pg.error(), "the throw-away PostgreSQL cluster"));
    pg_ = std::move(*pg);
    stage("database", t0, fmt::format("PostgreSQL on {}, one database per node", pg_->Address()));
    return Ok();
  }

  Status startPermissioning() {
    permissioning_standin::Config c;
    c.Address = o_.PermissioningHost + ":0";
    c.CertPem = permIdentity_.CertPem;
    c.KeyPem = permIdentity_.KeyPem;
    for (const auto& n : nodes_) c.RegistrationCodes.push_back(n.code);
    c.Cmix = ndf::Group{CmixPrime(o_.GroupBits), "", std::string(cyclic::kModpGeneratorHex)};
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
    // The round before the one announced FAILED is counted before that
    // announcement: else the nodes may end on it before its batch comes
    // out at the last gateway, and the round that went well is lost.
    if (o_.Inject.FailRound > 1) perm_->HoldAfter(o_.Inject.FailRound - 1);
    return Ok();
  }

  // Writes node i's configuration (with a new free port when asked), starts
  // its process and makes its gateway.
  Status startNode(NodeRun& n, bool newPort) {
    if (auto st = placeNode(n, newPort); !st) return st;
    std::string config = NodeYaml(o_, n, perm_->Address(), pg_.get(), downPort_);
    if (!WriteFile(n.yamlPath, config, 0600)) return Fail(Errorf("cannot write {}", n.yamlPath));
    if (auto st = set_.Spawn(n, NodeCommand(o_, n)); !st) return st;
    return startGateway(n);
  }

  // Node n's free ports (new ones when asked) and its identifier, which is
  // derived from its address.
  Status placeNode(NodeRun& n, bool newPort) {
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
    return Ok();
  }

  // Node n's gateway stand-in, polling from now on unless it is the silent
  // one.
  Status startGateway(NodeRun& n) {
    auto gw = gateway::Gateway::New(GatewaySettings(o_, n));
    if (!gw) return Fail(gw.error());
    n.gw = std::move(*gw);
    if (n.index != o_.Inject.SilentGateway) n.gw->Start();
    return Ok();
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
    bool allWaiting = false;
    if (auto st = awaitWaiting(allWaiting); !st || !allWaiting) return st;
    rep_.StartupSeconds = secondsSince(t0);
    stage("start-up", t0, fmt::format("{} nodes registered, polled by their gateways and WAITING", o_.Nodes));
    event(Event::Kind::NodesWaiting);
    return Ok();
  }

  // Every node reports WAITING once it registered, found itself in the
  // definition, was polled by its gateway and paused. `all` says whether
  // every node did; else the run failed (or was asked to stop).
  Status awaitWaiting(bool& all) {
    const auto deadline = Clock::now() + o_.StartupLimit;
    std::map<int, int> attempts;
    for (;;) {
      bool allWaiting = true;
      for (auto& n : nodes_) {
        if (waitingReports(n) == 0) allWaiting = false;
        if (auto st = restartOnPortClash(n, attempts); !st) return st;
      }
      if (allWaiting) {
        all = true;
        return Ok();
      }
      if (stopRequested() || checkFailedRound()) return Ok();
      if (!set_.Reap("start-up")) {
        flushFailures();
        return Ok();
      }
      if (Clock::now() >= deadline) {
        diagnoseStartup();
        return Ok();
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // How many times node n reported WAITING to the stand-in.
  std::ptrdiff_t waitingReports(const NodeRun& n) const {
    const auto reports = perm_->Reports(n.nodeID);
    return std::count(reports.begin(), reports.end(), Activity::WAITING);
  }

  // A port taken before node n bound it, while the nodes register: another
  // port, a new identifier (it is derived from the address), the same
  // code; at most kPortAttempts starts.
  Status restartOnPortClash(NodeRun& n, std::map<int, int>& attempts) {
    if (perm_->Ready() || !set_.PortClash(n) || ++attempts[n.index] >= kPortAttempts) return Ok();
    log::Warnf("local network: node {} lost its port to another process; starting it again", n.index);
    n.gw->Stop();
    n.gw.reset();
    return startNode(n, true);
  }

  // Names the first node that did not reach WAITING, and why as far as the
  // runner can see.
  void diagnoseStartup() {
    auto late = DiagnoseStartup(nodes_, *perm_);
    if (!late) return;
    fail(fmt::format("start-up: {} did not reach WAITING within {:.1f} s: {}", late->Node->name(),
                     std::chrono::duration<double>(o_.StartupLimit).count(), late->Why),
         late->Node->index);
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
    set_.Reap("registration");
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

  // ---- rounds ----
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
    ReadGaps(rep_.Rounds, nodes_);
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
    if (!awaitAnnounced(r, roundDeadline)) return false;
    if (!fillSmallDisk(r)) return false;
    RoundRow row;
    row.ID = r;
    const std::vector<std::string> topology = announcedTopology(r);
    if (!topologyIndices(r, topology, indexOf, row)) return false;

    // The round's topology is known once it is announced: its batch is
    // built while the nodes precompute.
    PreparedBatch prepared;
    std::thread builder([&] { prepared = PrepareBatch(r, o_.Batch, topology, clients_, *group_); });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } joinBuilder{builder};
    mixmessages::RoundInfo request;
    if (!awaitBatchRequest(r, row.Topology.front(), roundDeadline, request)) return false;
    event(Event::Kind::BatchRequested, r);
    if (!requestMatches(r, request, topology, row.Topology.front())) return false;
    builder.join();
    if (!prepared.error.empty()) {
      fail(prepared.error);
      return false;
    }

    std::vector<mixmessages::Slot> done;
    if (!mixBatch(r, request, prepared, roundDeadline, row, done)) return false;
    const bool completed = awaitCompleted(r, roundDeadline, row);
    addRow(row, t0);
    if (!judgeRound(r, row, completed, done.size())) return false;
    return afterRound(r);
  }

  // False, the failure recorded, when the batch request's topology is not
  // the one announced.
  bool requestMatches(std::uint64_t r, const mixmessages::RoundInfo& request, const std::vector<std::string>& topology,
                      int first) {
    if (std::equal(request.topology().begin(), request.topology().end(), topology.begin(), topology.end())) return true;
    fail(fmt::format("round {}: the batch request's topology is not the one announced", r), first);
    return false;
  }

  // Posts the round's batch through its first node's gateway and waits for
  // the completed batch at its last node's gateway (`done`): the row's
  // realtime, sent, delivered and lost. False, the failure recorded, when
  // the batch is refused or does not come out by the round's deadline.
  bool mixBatch(std::uint64_t r, const mixmessages::RoundInfo& request, PreparedBatch& prepared,
                Clock::time_point roundDeadline, RoundRow& row, std::vector<mixmessages::Slot>& done) {
    const int first = row.Topology.front();
    const int last = row.Topology.back();
    mixmessages::Batch batch;
    *batch.mutable_round() = request;
    batch.mutable_slots()->Reserve(static_cast<int>(prepared.slots.size()));
    for (auto& slot : prepared.slots) *batch.add_slots() = std::move(slot);
    row.Sent = o_.Batch;

    gateway::Gateway& in = *nodes_[static_cast<std::size_t>(first)].gw;
    gateway::Gateway& out = *nodes_[static_cast<std::size_t>(last)].gw;
    const std::size_t before = out.Snapshot().CompletedBatches.size();
    if (!beginOutage(r)) return false;
    const auto posted = Clock::now();
    if (auto st = in.PostNewBatch(batch, *group_); !st) {
      set_.Reap(fmt::format("round {} (posting its batch)", r));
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
    done = out.Snapshot().CompletedBatches[before];
    CountDelivered(row, prepared.sent, done);
    return true;
  }

  // Whether every member reported COMPLETED by the round's deadline; the
  // row's precomputation time from the stand-in's record of the round.
  bool awaitCompleted(std::uint64_t r, Clock::time_point roundDeadline, RoundRow& row) {
    bool completed = waitFor([&] { return perm_->WaitForRoundCompleted(r, 5ms); }, roundDeadline,
                             fmt::format("round {} (after realtime)", r), 0ms);
    const auto rounds = perm_->Rounds();
    if (r - 1 < rounds.size() && rounds[r - 1].RealtimeAt != Clock::time_point{}) {
      row.PrecompSeconds = std::chrono::duration<double>(rounds[r - 1].RealtimeAt - rounds[r - 1].AnnouncedAt).count();
    }
    return completed;
  }

  // The row into the report (with the nodes' memory when asked) and its
  // progress line.
  void addRow(RoundRow& row, Clock::time_point t0) {
    if (o_.SampleRss) sampleRss(row, t0);
    rep_.Rounds.push_back(row);
    progress(fmt::format("round {}{}: {} ms realtime, {}/{} delivered", row.ID, ofRounds(),
                         static_cast<long>(row.RealtimeMs + 0.5), row.Delivered, row.Sent),
             true);
  }

  // False, the failure recorded, when a message was lost or the round did
  // not complete (`slots`: how many slots came out).
  bool judgeRound(std::uint64_t r, const RoundRow& row, bool completed, std::size_t slots) {
    const int last = row.Topology.back();
    if (row.Lost > 0) {
      fail(fmt::format("round {}: {} of {} messages did not come out decrypted at {}'s gateway ({} slots came)", r,
                       row.Lost, row.Sent, nodes_[static_cast<std::size_t>(last)].name(), slots),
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
    return true;
  }

  // Round r done: its event, the time from a restart to it, the restart
  // asked for after it (false when that fails), and the release of the
  // round asked to fail after it.
  bool afterRound(std::uint64_t r) {
    event(Event::Kind::RoundDone, r);
    noteOutageEnd(r);
    if (restartedAt_ != Clock::time_point{} && rep_.RestartToRoundSeconds < 0) {
      rep_.RestartToRoundSeconds = secondsSince(restartedAt_);
    }
    if (r == o_.Inject.RestartRound && o_.Inject.RestartNode >= 0 &&
        (o_.Rounds == 0 || r < static_cast<std::uint64_t>(o_.Rounds))) {
      if (!restartNode(o_.Inject.RestartNode)) return false;
    }
    if (o_.Inject.FailRound > 1 && r + 1 == o_.Inject.FailRound) perm_->Release();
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
          if (perm_->WaitForRound(r, states::Round::REALTIME, 0ms) && !set_.Ended(first)) {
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
          if (!set_.Ended(last)) (void)out.PollOnce();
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

  // The restart fault: the stand-in holds the round after RestartRound
  // (HoldAfter, set at its start); node v is killed, forgotten by the
  // stand-in, started again with its configuration and gateway, and the
  // rounds go on once it reports WAITING.
  bool restartNode(int v) {
    NodeRun& n = nodes_[static_cast<std::size_t>(v)];
    const auto t0 = Clock::now();
    set_.Kill(n);
    perm_->NodeGone(n.nodeID);
    // Counted once the old process is gone: it reports WAITING right after
    // the round's COMPLETED, which may come after the round completed.
    const auto waitingBefore = waitingReports(n);
    log::Warnf("local network: killed node {} after round {}; starting it again", v, o_.Inject.RestartRound);
    if (auto st = set_.Spawn(n, NodeCommand(o_, n)); !st) {
      fail(fmt::format("restarting {}: {}", n.name(), st.error().Text()), v);
      return false;
    }
    restartedAt_ = t0;
    if (!awaitWaitingAgain(n, waitingBefore)) return false;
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

  // Waits for node n, started again, to report WAITING once more than the
  // `before` times it did; false, the failure recorded, when it does not
  // within the start-up limit.
  bool awaitWaitingAgain(NodeRun& n, std::ptrdiff_t before) {
    const bool back = waitFor([&] { return waitingReports(n) > before; }, Clock::now() + o_.StartupLimit,
                              fmt::format("the restart of node {}", n.index));
    if (!back && !failed()) {
      fail(fmt::format("{} started again did not report WAITING within {:.1f} s", n.name(),
                       std::chrono::duration<double>(o_.StartupLimit).count()),
           n.index);
    }
    return back;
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
    row.RssKiB = set_.ResidentKiB();
  }

  void progress(const std::string& text, bool final = false) {
    if (!out_) return;
    // On a terminal the carriage return and erase sequence overwrite the same line; progressOpen_
    // tells that it still lacks its line break. In a file or pipe only the final text of a round
    // is printed.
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
      // CPU seconds used, divided by wall time: 0.05 s over a 2 s sample is 2.5 %. A process whose
      // figures cannot be read gets -1.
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
      std::lock_guard lock(set_.Mutex());
      killed = faults_.StruckAtLocked() != Clock::time_point{};
    }
    if (!failed() || (!set_.AnyEnded() && failedRound_ == 0 && !faults_.Partitioned() && !killed)) return;
    set_.AwaitEnd(Clock::now() + std::max(o_.FailureGrace, roundWatchLimit() + 3s), rep_.FailedNode);
  }

  void stopAll() {
    event(Event::Kind::Stopping);
    faults_.Stop();
    // The gateways first: a poll to a node that is gone dials it again and
    // again until its attempts run out.
    set_.StopGateways();
    set_.StopProcesses(o_.StopDeadline);
  }

  void finish() {
    closeProgress();
    stopEverything();
    for (auto& n : nodes_) {
      rep_.Nodes.push_back(OutcomeOf(n, o_.StopDeadline));
      judgeStop(n, rep_.Nodes.back());
    }
    nameOutageAsCause();
    rep_.Ok = !failed();
    {
      std::lock_guard lock(set_.Mutex());
      if (faults_.StruckAtLocked() != Clock::time_point{}) rep_.KillToEndSeconds = secondsSince(faults_.StruckAtLocked());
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
    stoppingAt_ = Clock::now();
    if (!set_.Empty()) {
      settle();
      stopAll();
    }
    const auto processesStopped = Clock::now();
    if (prometheus_) prometheus_->Stop();
    writeSvg();
    for (auto& n : nodes_) n.gw.reset();
    if (perm_) perm_->Shutdown();
    // The nodes are gone: nothing holds a file on the small disk.
    if (disk_) {
      if (auto st = disk_->Unmount(); !st) fail("full disk: " + st.error().Text(), o_.Inject.FullDiskNode);
    }
    if (outage_) {
      outage_->Cancel();
      if (const auto s = outage_->StoppedAt(), b = outage_->BackAt(); s && b) {
        rep_.OutageSeconds = std::chrono::duration<double>(*b - *s).count();
      }
      if (const auto s = outage_->StoppedAt(); s && failed() && failedAt_ >= *s) {
        rep_.OutageToEndSeconds = std::chrono::duration<double>(processesStopped - *s).count();
      }
      if (!outage_->RestartError().empty()) {
        fail("the database outage: the server did not come back: " + outage_->RestartError());
      }
    }
    if (pg_) pg_->Stop();
  }

  // A node that did not stop cleanly when asked fails a run that went
  // well otherwise.
  void judgeStop(NodeRun& n, const NodeOutcome& o) {
    if (!failed() && n.child.Started() && n.stoppedByRunner && (n.child.Killed() || !CleanExit(o.WaitStatus))) {
      fail(fmt::format("{} {}", n.name(), o.Ending), n.index);
    }
  }

  void printSummary() { print(SummaryText(rep_)); }

  void printFailure() {
    const std::string log =
        rep_.FailedNode >= 0 ? nodes_[static_cast<std::size_t>(rep_.FailedNode)].logPath : std::string();
    print(FailureText(rep_, faults_.Name(), log));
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
    if (auto st = ValidateOptions(o_); !st) return fail(st.error().Text());
    if (auto st = makeDir(); !st) return fail(st.error().Text());
    print(fmt::format("local network: {} nodes, {}-bit group, batch {}, {} rounds, {} registry{} in {}\n", o_.Nodes,
                      o_.GroupBits, o_.Batch, o_.Rounds > 0 ? std::to_string(o_.Rounds) : std::string("unlimited"),
                      o_.Postgres ? "PostgreSQL" : "in-memory",
                      o_.DisableStreaming ? ", streaming off" : "", dir_));
    if (auto st = makeIdentities(); !st) return fail(st.error().Text());
    if (auto st = mountSmallDisk(); !st) return fail(st.error().Text());
    if (auto st = startDatabase(); !st) return fail(st.error().Text());
    if (auto st = startPermissioning(); !st) return fail(st.error().Text());
    faults_.Start();
    if (auto st = startNodes(); !st) return fail(st.error().Text());
    if (failed() || stopRequested()) return;
    if (auto st = registerClients(); !st) return fail(st.error().Text());
    if (failed()) return;
    if (stopRequested()) return;
    if (auto st = startObserving(); !st) return fail(st.error().Text());
    runRounds();
    if (failed()) return;
    checkFullDisk();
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
    const std::string path = o_.SvgPath.empty() ? dir_ + "/rounds.svg" : o_.SvgPath;
    if (WriteRoundsSvg(nodes_, path)) rep_.SvgPath = path;
  }

  const Options o_;
  std::FILE* out_;
  Report rep_;
  Clock::time_point started_;
  std::string dir_;
  tls::Identity permIdentity_;
  NodeSet set_;
  std::vector<NodeRun>& nodes_ = set_.Nodes();
  std::unique_ptr<permissioning_standin::Server> perm_;
  std::unique_ptr<PgCluster> pg_;
  std::unique_ptr<DatabaseOutage> outage_;  // the database outage fault, once begun
  std::unique_ptr<SmallDisk> disk_;         // the full-disk fault's tmpfs
  Clock::time_point failedAt_{};            // of the first failure
  Clock::time_point stoppingAt_ = Clock::time_point::max();  // when the processes began to be stopped
  std::unique_ptr<PrometheusServer> prometheus_;
  std::optional<cyclic::Group> group_;
  std::vector<client::Registered> clients_;
  int downPort_ = 0;
  bool progressOpen_ = false;
  std::uint64_t failedRound_ = 0;

  Clock::time_point restartedAt_{};  // of the restart fault's kill (the rounds' thread only)
  std::uint64_t currentRound_ = 0;   // the round runRounds runs; 0: before (the rounds' thread only)
  FaultThreads faults_{o_, set_.Mutex(), nodes_, [this](const std::string& text, int node) { set_.FailLocked(text, node); }};
};

}  // namespace

// Takes no state from earlier runs: the options are copied into a fresh Runner.
Report Run(const Options& options) {
  Runner r(options);
  return r.Run();
}

}  // namespace corvane::localrun
