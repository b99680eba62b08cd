/*
 * Turns the options of the localnet command into a run of a local network and its verdict.
 * AddLocalnetOptions binds the command line to a LocalnetOptions; RunLocalnet checks it, copies it
 * into localrun::Options and hands that to localrun::Run, or to wan::Run when --wan is given.
 * While the run lasts, SIGINT and SIGTERM only set a flag, which the runner can read through the
 * StopRequested callback. Both runners return the same kind of report, which decides the command's
 * result, and with --rss its rounds also feed a memory summary that can fail the command.
 */
#include "server/cmd/localnet.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "primitives/log/log.h"
#include "primitives/utils/duration.h"
#include "server/cmd/conf/keys.h"
#include "server/internal/instance/timing.h"
#include "server/internal/phase/type.h"
#include "tools/localnet/process.h"
#include "tools/localnet/runner.h"
#include "tools/netns/netns.h"
#include "tools/soak/soak.h"
#include "tools/wan/wan.h"

namespace corvane::cmd {

namespace {

// A volatile sig_atomic_t is a type that a signal handler may portably write while the interrupted
// code reads it. It is at namespace scope because a handler is passed no object to work on.
volatile sig_atomic_t stopSignal = 0;

// Does nothing but set the flag, since few library calls are allowed inside a signal handler. The
// reaction is left to the code that asks StopSignals::Requested.
void onStopSignal(int) { stopSignal = 1; }

// SIGINT and SIGTERM noted for the run's lifetime (the previous handlers
// come back afterwards), children started meanwhile in groups of their own.
class StopSignals {
 public:
  StopSignals() {
    // Clears a request left by an earlier run. This comes before the handlers are installed; done
    // afterwards, it could wipe out a signal that had just arrived.
    stopSignal = 0;
    // The empty braces leave sa_flags at zero. SA_RESTART is therefore off, and a blocking call
    // interrupted by the signal may return with EINTR instead of carrying on.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    localrun::SetChildrenInOwnProcessGroup(true);
  }
  ~StopSignals() {
    localrun::SetChildrenInOwnProcessGroup(false);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  // A copy would put the previous handlers back when it is destroyed, while the other object still
  // counts on its own being installed.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  static bool Requested() { return stopSignal != 0; }

 private:
  // Filled by the sigaction calls in the constructor and handed back in the destructor, so
  // whatever was set up before the run, ignored signals included, applies again.
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace

// The options are bound by reference, so `o` must outlive the parsing of the command line. The
// defaults shown in the help are the values `o` holds when this is called. Ranges, names and
// combinations are not checked here but in RunLocalnet and checkLocalnetOptions.
void AddLocalnetOptions(CLI::App& command, LocalnetOptions& o) {
  command.add_option("-n,--nodes", o.nodes, "Number of node processes")->capture_default_str();
  command.add_option("-b,--batch", o.batch, "Batch size of every round")->capture_default_str();
  command.add_option("-r,--rounds", o.rounds,
                     "Number of rounds to run; 0: until Ctrl-C or SIGTERM (the round under way finishes, the table "
                     "is printed)")
      ->capture_default_str();
  command.add_flag("--metrics", o.metrics, "Print every node's metrics URL (http://127.0.0.1:PORT/metrics)");
  command.add_flag("--prometheus", o.prometheus,
                   "Start a Prometheus server (Debian's prometheus) on 127.0.0.1 scraping every node for the run, "
                   "and print its URL; --keep keeps its data");
  command.add_option("--svg", o.svg, "Write the picture of the rounds to FILE (default: rounds.svg in the run's "
                                     "directory, kept with --keep)");
  command.add_option("-g,--group", o.groupBits, "Size in bits of the RFC 3526 group (2048 or 4096)")
      ->capture_default_str();
  command.add_option("--clients", o.clients, "Number of clients sending the messages (0: min(batch, 10))")
      ->capture_default_str();
  command.add_flag("--postgres", o.postgres,
                   "Keep the nodes' users in a throw-away PostgreSQL cluster (one database per node) instead of "
                   "in memory");
  command.add_flag("--keep", o.keep, "Leave the run's directory (configurations, keys, logs) after a successful run");
  command.add_flag("--disableStreaming", o.disableStreaming, "Run the nodes with streaming comms off");
  // May be given several times; the texts are collected as typed and taken apart later.
  command.add_option("--timing", o.timing,
                     "NAME=DURATION: a timing.NAME key of every node's configuration (notStartedPause, "
                     "pollPeriod, stateWait, bufferRelease), for test networks");
  command.add_option("--startup-limit", o.startupLimit, "Seconds for every node to reach WAITING")
      ->capture_default_str();
  command.add_option("--round-limit", o.roundLimit, "Seconds for a round from its announcement to its completion")
      ->capture_default_str();
  command.add_option("--idle-seconds", o.idleSeconds,
                     "Seconds over which the idle nodes' CPU is sampled after the rounds (0: not sampled)")
      ->capture_default_str();
  auto faults = "Faults";
  // The node indexes of the faults start at -1, meaning no node. That default is not captured,
  // unlike those of the rounds and phases, so the help does not show it.
  command.add_option("--kill-node", o.killNode, "Kill this node (an index) once it begins --kill-phase of --kill-round")
      ->group(faults);
  command.add_option("--kill-round", o.killRound, "Round of --kill-node")->group(faults)->capture_default_str();
  command.add_option("--kill-phase", o.killPhase, "Phase of --kill-node")->group(faults)->capture_default_str();
  command.add_option("--stall-node", o.stallNode,
                     "Stop this node (an index, SIGSTOP) once it begins --stall-phase of --stall-round, and continue it "
                     "(SIGCONT) --stall-seconds later")
      ->group(faults);
  command.add_option("--stall-seconds", o.stallSeconds, "How long --stall-node stays stopped")
      ->group(faults)
      ->capture_default_str();
  command.add_option("--stall-round", o.stallRound, "Round of --stall-node")->group(faults)->capture_default_str();
  command.add_option("--stall-phase", o.stallPhase, "Phase of --stall-node")->group(faults)->capture_default_str();
  command.add_option("--restart-node", o.restartNode,
                     "Kill this node (an index, SIGKILL) once --restart-round is done and start it again; the "
                     "rounds after it must deliver with it")
      ->group(faults);
  command.add_option("--restart-round", o.restartRound, "Round after which --restart-node is restarted")
      ->group(faults)
      ->capture_default_str();
  command.add_option("--silent-gateway", o.silentGateway, "The gateway of this node (an index) never polls")
      ->group(faults);
  command.add_option("--fail-round", o.failRound, "The permissioning stand-in announces this round FAILED")
      ->group(faults);
  command.add_flag("--database-down", o.databaseDown, "Give the nodes a database address where nothing listens")
      ->group(faults);
  command.add_option("--database-outage", o.databaseOutage,
                     "With --postgres: stop the run's PostgreSQL server as --outage-round's realtime begins and start "
                     "it again this many seconds later")
      ->group(faults);
  command.add_option("--outage-round", o.outageRound, "Round of --database-outage")
      ->group(faults)
      ->capture_default_str();
  command.add_option("--full-disk-node", o.fullDiskNode,
                     "As root: put this node's (an index) log and metrics files on a small tmpfs of the run's own, "
                     "filled as --full-disk-round is announced; the node must go on mixing and leave every metrics "
                     "file whole")
      ->group(faults);
  command.add_option("--full-disk-round", o.fullDiskRound, "Round of --full-disk-node")
      ->group(faults)
      ->capture_default_str();
  // Kept as text here; RunLocalnet has netns::ParseLink read it, and an empty text selects the run
  // without namespaces.
  command.add_option("--wan", o.wan,
                     "DELAY[:JITTER]: every node (root, iproute2, vde2 and nftables needed) in a network namespace of "
                     "its own, with this one-way delay between two nodes (25ms, 25ms:5ms)");
  command.add_option("--partition-node", o.partitionNode,
                     "With --wan: cut this node (an index) off the network once it begins --partition-phase of "
                     "--partition-round")
      ->group(faults);
  command.add_option("--partition-round", o.partitionRound, "Round of --partition-node")
      ->group(faults)
      ->capture_default_str();
  command.add_option("--partition-phase", o.partitionPhase, "Phase of --partition-node")
      ->group(faults)
      ->capture_default_str();
  command.add_flag("--rss", o.rss,
                   "Sample every node's resident memory when each round is done; the table shows it, and a summary "
                   "says whether it stays level after the buffer release delay (the soak run)");
}

namespace {

// The fault options name nodes and phases that exist, and --timing only
// the node's timing keys: a run that could not do what it was asked ends
// before anything starts.
Status checkLocalnetOptions(const LocalnetOptions& o) {
  auto nodeIn = [&](const char* flag, int index) -> Status {
    // An index of -1 passes, as the fault was not asked for. With 3 nodes, -1 to 2 pass while -2
    // and 3 are refused. With a node count below 1 the test is skipped, as there is no range to
    // name in the message.
    if (o.nodes >= 1 && (index < -1 || index >= o.nodes)) {
      return Fail(Errorf("{} {}: the network has nodes 0 to {}", flag, index, o.nodes - 1));
    }
    return Ok();
  };
  // The match is exact, case included. The names passed over are collected on the way, so that by
  // the time the search has failed the message can list every phase.
  auto phaseIn = [](const char* flag, const std::string& name) -> Status {
    std::string names;
    for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
      const std::string n = phase::String(static_cast<phase::Type>(t));
      if (n == name) return Ok();
      names += (t == 0 ? "" : ", ") + n;
    }
    return Fail(Errorf("{} {:?}: not a phase ({})", flag, name, names));
  };
  for (auto [flag, index] : {std::pair{"--kill-node", o.killNode}, std::pair{"--silent-gateway", o.silentGateway},
                             std::pair{"--restart-node", o.restartNode}, std::pair{"--partition-node", o.partitionNode},
                             std::pair{"--full-disk-node", o.fullDiskNode}}) {
    if (auto s = nodeIn(flag, index); !s) return s;
  }
  // A phase is looked at only when its fault is asked for, so the phase option on its own has no
  // effect here.
  if (o.killNode >= 0) {
    if (auto s = phaseIn("--kill-phase", o.killPhase); !s) return s;
  }
  if (o.partitionNode >= 0) {
    if (auto s = phaseIn("--partition-phase", o.partitionPhase); !s) return s;
  }
  if (o.stallNode >= 0) {
    if (auto s = phaseIn("--stall-phase", o.stallPhase); !s) return s;
  }
  for (const auto& t : o.timing) {
    const auto eq = t.find('=');
    // Refuses a text without '=' and one with nothing before it, such as "=5s". An empty value
    // gets past this test and is left to ParseDuration.
    if (eq == std::string::npos || eq == 0) return Fail(Errorf("--timing {}: NAME=DURATION expected", t));
    // For "pollPeriod=50ms" eq is 10, so the key is "timing.pollPeriod" and the value "50ms".
    const std::string key = "timing." + t.substr(0, eq);
    std::string names;
    bool known = false;
    // The accepted names come from the node's own key list, so a timing key added there is
    // accepted here without a change.
    for (const auto& k : conf::KnownKeys()) {
      const std::string_view name = k.name;
      if (!name.starts_with("timing.")) continue;
      // 7 is the length of "timing.", so the message shows the names as --timing takes them.
      names += std::string(names.empty() ? "" : ", ") + std::string(name.substr(7));
      // This comparison respects case, although the configuration itself does not. RunLocalnet
      // relies on it when it looks up "bufferRelease" in exactly that spelling.
      known = known || name == key;
    }
    if (!known) return Fail(Errorf("--timing {}: not a timing key ({})", t.substr(0, eq), names));
    auto d = utils::ParseDuration(t.substr(eq + 1));
    if (!d) return Fail(Wrapf(d.error(), "--timing {}", t.substr(0, eq)));
    if (d->count() <= 0) return Fail(Errorf("--timing {}: must be positive", t.substr(0, eq)));
  }
  return Ok();
}

}  // namespace

// The options are checked and copied first, and nothing is started until every check has passed.
// From the StopSignals object on, each return also restores the signal handlers.
Status RunLocalnet(const LocalnetOptions& o, std::FILE* out) {
  if (auto s = checkLocalnetOptions(o); !s) return s;
  localrun::Options r;
  r.Nodes = o.nodes;
  r.Batch = o.batch;
  r.Rounds = o.rounds;
  r.GroupBits = o.groupBits;
  r.Clients = o.clients;
  r.Postgres = o.postgres;
  r.Keep = o.keep;
  r.DisableStreaming = o.disableStreaming;
  for (const auto& t : o.timing) {
    auto eq = t.find('=');
    if (eq == std::string::npos || eq == 0) return Fail(Errorf("--timing {}: NAME=DURATION expected", t));
    // When a name is given twice, the later value replaces the earlier one. checkLocalnetOptions
    // has tested each of them by then.
    r.NodeTiming[t.substr(0, eq)] = t.substr(eq + 1);
  }
  // The soak summary's plateau begins after the nodes' buffer release
  // delay: theirs when --timing shortens it (checked here, before anything
  // starts, as the nodes would refuse it).
  std::chrono::nanoseconds releaseDelay = internal::Timing{}.BufferRelease;
  if (auto it = r.NodeTiming.find("bufferRelease"); it != r.NodeTiming.end()) {
    auto d = utils::ParseDuration(it->second);
    if (!d) return Fail(Wrap(d.error(), "--timing bufferRelease"));
    if (d->count() <= 0) return Fail("--timing bufferRelease: must be positive");
    releaseDelay = *d;
  }
  if (o.startupLimit <= 0 || o.roundLimit <= 0) return Fail("--startup-limit and --round-limit must be positive");
  // The limits are fractional seconds: 1.5 becomes 1500 ms, and the cast drops anything finer than
  // a millisecond.
  r.StartupLimit = std::chrono::milliseconds(static_cast<long long>(o.startupLimit * 1000));
  r.RoundLimit = std::chrono::milliseconds(static_cast<long long>(o.roundLimit * 1000));
  // Zero is allowed here, unlike for the two limits above, because it turns the sampling off.
  if (o.idleSeconds < 0) return Fail("--idle-seconds must not be negative");
  r.IdleSample = std::chrono::milliseconds(static_cast<long long>(o.idleSeconds * 1000));
  r.Inject.KillNode = o.killNode;
  r.Inject.KillRound = o.killRound;
  r.Inject.KillPhase = o.killPhase;
  r.Inject.SilentGateway = o.silentGateway;
  r.Inject.RestartNode = o.restartNode;
  r.Inject.StallNode = o.stallNode;
  r.Inject.StallSeconds = o.stallSeconds;
  r.Inject.StallRound = o.stallRound;
  r.Inject.StallPhase = o.stallPhase;
  r.Inject.RestartRound = o.restartRound;
  r.Inject.FailRound = o.failRound;
  r.Inject.DatabaseDown = o.databaseDown;
  r.Inject.DatabaseOutageSeconds = o.databaseOutage;
  r.Inject.OutageRound = o.outageRound;
  r.Inject.FullDiskNode = o.fullDiskNode;
  r.Inject.FullDiskRound = o.fullDiskRound;
  r.SampleRss = o.rss;
  r.Metrics = o.metrics;
  r.Prometheus = o.prometheus;
  r.SvgPath = o.svg;
  // Ctrl-C and SIGTERM end the run cleanly after the round under way; the
  // processes it starts are in process groups of their own, so a Ctrl-C at
  // the terminal reaches only this process.
  StopSignals stop;
  // Captures nothing, since the flag is not part of `stop`. The handlers that set it are installed
  // only while `stop` lives, which is why that object is declared at function level and not in an
  // inner block.
  r.StopRequested = [] { return StopSignals::Requested(); };
  // Only wan::Options carries the partition settings. Without --wan they would reach no runner,
  // and the run would pass without the fault that was asked for.
  if (o.partitionNode >= 0 && o.wan.empty()) return Fail("--partition-node needs --wan");
  // Set only when --wan is given; whether it holds a value chooses the runner below.
  std::optional<netns::Link> link;
  if (!o.wan.empty()) {
    auto parsed = netns::ParseLink(o.wan);
    if (!parsed) return Fail(Wrap(parsed.error(), "--wan"));
    link = *parsed;
  }
  char self[PATH_MAX];
  // readlink does not terminate the text it stores. One byte is held back for that, so self[n]
  // stays inside the array even when the path fills the rest.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return Fail("cannot find this program's path (/proc/self/exe)");
  self[n] = '\0';
  r.ServerBinary = self;
  r.Out = out;

  // The stand-ins in this process log to the log file only: the console
  // shows the run's own lines.
  const log::Level console = log::StdoutThreshold();
  // The previous threshold is put back right after the run. Nothing between the two calls returns;
  // an early return added there would leave the console silent for the rest of the process.
  log::SetStdoutThreshold(log::Level::Fatal);
  localrun::Report rep;
  if (link) {
    wan::Options w;
    w.between = *link;
    w.PartitionNode = o.partitionNode;
    w.PartitionRound = o.partitionRound;
    w.PartitionPhase = o.partitionPhase;
    // The wide-area runner takes the same options as the plain one, plus the link and the
    // partition in `w`, and its report is handled the same way from here on.
    rep = wan::Run(r, w);
  } else {
    rep = localrun::Run(r);
  }
  log::SetStdoutThreshold(console);
  // A failed run ends here, before the memory summary, so the runner's own reason is the one
  // reported.
  if (!rep.Ok) return Fail(rep.Failure);
  if (o.rss) {
    std::vector<soak::Sample> samples;
    // One sample for each round in the report: the time at which it was done and the nodes'
    // resident memory at that point.
    for (const auto& row : rep.Rounds) samples.push_back({row.DoneSeconds, row.RssKiB});
    // The cast cuts to whole seconds: a bufferRelease of 1500ms counts as 1 s, and one of 400ms as
    // 0 s.
    const auto release = std::chrono::duration_cast<std::chrono::seconds>(releaseDelay);
    soak::Summary summary = soak::Summarize(samples, release);
    // Printed and flushed before the verdict, so the figures are there to read even when the
    // command then fails for growing memory.
    std::fputs(soak::Format(summary).c_str(), out);
    std::fflush(out);
    // Too few rounds to judge is no failure; memory that grows is.
    if (summary.judged && !summary.flat) return Fail("resident memory grows: " + summary.why);
  }
  return Ok();
}

}  // namespace corvane::cmd
