// The local mix network in one call: a fresh temporary directory with keys
// and certificates for the permissioning server, every node and every
// gateway, one YAML configuration per node and free loopback ports; the
// permissioning stand-in (in this process, holding its first round until
// the clients are registered), N `corvane server` processes with TLS, a
// gateway stand-in per node and the clients (in this process); the clients
// register with every node through the gateways, R rounds run, and every
// round's output is checked at the last node's gateway: every message sent
// comes out decrypted, no slot lost. Every process started is stopped by
// its id (SIGTERM, a deadline, SIGKILL).
//
// The run prints a line per stage with its time, a progress line per
// round and a table of the rounds; on a failure, the first failure, the
// node that failed and the last lines of its log.
//
// Seams for networks other than the loopback one: per-node addresses
// (`Placement`), the address the permissioning stand-in listens on, a hook
// that rewrites each node's command line (to start it in a network
// namespace, say) and an observer called at each step of the run with the
// node processes' ids.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::localrun {

// Where node i and its gateway are reached. Port 0: a free loopback port.
struct NodePlacement {
  std::string Host = "127.0.0.1";
  int Port = 0;
  // Published in the definition only; the gateway stand-in dials its node.
  std::string GatewayHost = "127.0.0.1";
  int GatewayPort = 0;
};

// Faults injected on purpose (the fault tests).
struct Faults {
  // Node KillNode (an index) is killed with SIGKILL once its log shows it
  // beginning phase KillPhase of round KillRound; -1: none.
  int KillNode = -1;
  std::uint64_t KillRound = 1;
  std::string KillPhase = "PrecompDecrypt";
  // The gateway of node SilentGateway never polls; -1: none.
  int SilentGateway = -1;
  // The permissioning stand-in announces this round FAILED; 0: none.
  std::uint64_t FailRound = 0;
  // The nodes are given a database address where nothing listens.
  bool DatabaseDown = false;
  // Node StallNode (an index) is stopped with SIGSTOP once its log shows
  // it beginning phase StallPhase of round StallRound, and continued with
  // SIGCONT StallSeconds later (or when the runner stops the processes);
  // -1: none.
  int StallNode = -1;
  double StallSeconds = 10;
  std::uint64_t StallRound = 1;
  std::string StallPhase = "PrecompDecrypt";
  // Node RestartNode (an index) is killed with SIGKILL once round
  // RestartRound is done and started again with the same configuration
  // while the others wait; the rounds after it must deliver with it; -1:
  // none.
  int RestartNode = -1;
  std::uint64_t RestartRound = 1;
  // Node PartitionNode (an index) is cut off the network through
  // Options::Partition once its log shows it beginning phase
  // PartitionPhase of round PartitionRound; -1: none.
  int PartitionNode = -1;
  std::uint64_t PartitionRound = 1;
  std::string PartitionPhase = "RealDecrypt";
  // With Options::Postgres: the run's PostgreSQL server is stopped as
  // round OutageRound's realtime begins (its batch is posted once the
  // server is gone: the first node reads every sender's key at once) and
  // started again DatabaseOutageSeconds later; 0: none.
  double DatabaseOutageSeconds = 0;
  std::uint64_t OutageRound = 2;
  // Node FullDiskNode's (an index) log and metrics files are on a small
  // tmpfs of the runner's own (root only: FullDiskBytes, in the node's
  // directory, unmounted at the end), filled as round FullDiskRound is
  // announced; the node must go on mixing, count its lost log writes and
  // leave every metrics file whole; -1: none.
  int FullDiskNode = -1;
  std::uint64_t FullDiskRound = 2;
  std::uint64_t FullDiskBytes = 384 * 1024;
};

// What happens at each step, for an observer.
struct Event {
  enum class Kind {
    NodesStarted,    // every node process was started
    NodesWaiting,    // every node reported WAITING
    ClientsReady,    // the clients are registered; rounds are released
    BatchRequested,  // Round's first node asked its gateway for the batch
    BatchPosted,     // the batch went to the first node
    RoundDone,       // Round delivered and completed
    Failed,          // the run failed (Text says why)
    Stopping,        // the processes are about to be stopped
  };
  Kind What;
  std::uint64_t Round = 0;
  std::string Text;
  // The node processes' ids by node index (0: not running).
  std::vector<pid_t> NodePids;
  std::string Dir;
  // Of the Prometheus server started for the run (Options::Prometheus).
  std::string PrometheusUrl;
};

struct Options {
  int Nodes = 3;
  std::uint32_t Batch = 100;
  // 0: until StopRequested says so.
  int Rounds = 5;
  int GroupBits = 4096;
  // Clients sending the batch's messages (one message each per slot they
  // fill); 0: min(batch, 10).
  int Clients = 0;
  // A throw-away PostgreSQL cluster, one database per node; off: the
  // in-memory registry.
  bool Postgres = false;
  // Leave the directory (configurations, keys, logs) after a successful
  // run; a failed run always leaves it.
  bool Keep = false;
  bool DisableStreaming = false;

  // The `corvane` binary the nodes run ("server --config FILE").
  std::string ServerBinary;
  // Where the run's directory is made; empty: the system's temporary
  // directory.
  std::string BaseDir;
  // Node log level (0 INFO, 1 DEBUG): DEBUG logs whole batches.
  int NodeLogLevel = 0;
  // Extra "timing.*" keys of every node's configuration (name without the
  // "timing." prefix, Go-style duration): test networks shorten the
  // node's pauses with them. Empty: the node's own values.
  std::map<std::string, std::string> NodeTiming;

  // Limits of the runner itself.
  std::chrono::milliseconds StartupLimit{90000};  // every node WAITING
  std::chrono::milliseconds RoundLimit{60000};    // a round from its announcement to its completion
  // After a node ended on its own, how long the others are given to stop
  // as they will (the nodes' phase time limit, 5 s, and a second to
  // stop); then they are stopped.
  std::chrono::milliseconds FailureGrace{6000};
  std::chrono::milliseconds StopDeadline{10000};  // SIGTERM to SIGKILL
  // The CPU of the idle nodes is sampled this long after the rounds; 0:
  // not sampled.
  std::chrono::milliseconds IdleSample{1000};
  std::chrono::milliseconds GatewayPollPeriod{50};
  // The gateway stand-ins' dial unit (connect::Timing::DialUnit): a few ms
  // dial a loopback node; a node behind a delayed link needs a few of its
  // round trips.
  std::chrono::milliseconds GatewayDialUnit{5};

  Faults Inject;

  // Seams (see the file comment). Placement: empty, or one entry per node.
  std::vector<NodePlacement> Placement;
  std::string PermissioningHost = "127.0.0.1";
  // Rewrites node i's command line before it is started (argv[0] must stay
  // a path to an executable).
  std::function<std::vector<std::string>(int node, std::vector<std::string> argv)> WrapCommand;
  std::function<void(const Event&)> OnEvent;
  // Cuts node i off the network (Faults::PartitionNode); set by whoever
  // placed the nodes on a network that can be cut (tools/wan).
  std::function<Status(int node)> Partition;
  // Samples every node's resident memory (VmRSS) when each round is done.
  bool SampleRss = false;

  // Prints every node's metrics URL once the nodes are started.
  bool Metrics = false;
  // Starts Debian's Prometheus on 127.0.0.1 scraping every node for the run
  // (its data under the run's directory, kept with Keep).
  bool Prometheus = false;
  // Where rounds.svg is written; empty: the run's directory.
  std::string SvgPath;
  // Asked between rounds (and while the nodes start): true ends the run
  // cleanly after the round under way. With Rounds 0 the rounds go on until
  // it says so.
  std::function<bool()> StopRequested;

  // Where the stage lines, progress and table go; nullptr: nowhere.
  std::FILE* Out = stdout;
};

struct RoundRow {
  std::uint64_t ID = 0;
  std::vector<int> Topology;  // node indices in the round's order
  double PrecompSeconds = 0;  // PRECOMPUTING announced to every member STANDBY
  double RealtimeMs = 0;      // the gateway's post to the last gateway's receipt
  // The last precomputation event of any node to the first node's first
  // realtime decrypt event (the batch's arrival), from the round's metrics
  // file; -1: not read.
  double ToRealtimeMs = -1;
  std::uint32_t Sent = 0, Delivered = 0, Lost = 0;
  // With Options::SampleRss: when the round was done (seconds from the
  // release of the first round) and each node's VmRSS in KiB then (0: not
  // read).
  double DoneSeconds = 0;
  std::vector<std::uint64_t> RssKiB;
};

struct NodeOutcome {
  int Index = 0;
  std::string ID;
  pid_t Pid = 0;
  std::string LogPath;
  // How it ended: "stopped by SIGTERM (exit status 0)", "ended on its own
  // (exit status 2)" (a fatal condition), "ended on its own (killed by
  // signal 9 (Killed))", ...
  std::string Ending;
  bool EndedOnItsOwn = false;
  // For a node that ended on its own: the last FATAL (else CRITICAL, else
  // ERROR) line of its log.
  std::string StopLine;
  bool KilledByRunner = false;
  int WaitStatus = 0;
};

struct Report {
  bool Ok = false;
  // The run was asked to stop (Options::StopRequested) before its rounds
  // were all run.
  bool Stopped = false;
  std::vector<std::string> MetricsUrls;  // by node index
  std::string PrometheusUrl;             // empty: none
  std::string SvgPath;                   // empty: not written
  std::string Dir;
  bool DirKept = false;
  std::vector<std::pair<std::string, double>> Stages;  // name, seconds
  std::vector<RoundRow> Rounds;
  // The first failure, the node that failed (-1: none named) and the last
  // lines of its log.
  std::string Failure;
  int FailedNode = -1;
  std::string FailedLogTail;
  std::vector<NodeOutcome> Nodes;
  double StartupSeconds = 0;   // spawn to every node WAITING
  double RoundsSeconds = 0;    // first announcement to last completion
  std::vector<double> IdleCpuPercent;  // per node, of one core
  // With an injected kill or partition: from the kill (partition) to every
  // process stopped (-1: none happened).
  double KillToEndSeconds = -1;
  // With an injected restart: from the kill to the node's WAITING report
  // after it came back, and to the end of the first round after it (-1:
  // did not happen).
  double RestartToWaitingSeconds = -1;
  double RestartToRoundSeconds = -1;
  // With a database outage: from the server's stop to its accepting
  // connections again, and from then to the end of the first round
  // completed after it (-1: did not happen).
  double OutageSeconds = -1;
  double OutageToRoundSeconds = -1;
  // A run that failed once the outage began: from the server's stop to
  // every node process stopped (-1: not such a run).
  double OutageToEndSeconds = -1;
  // With a full disk: the node's lost log writes as its /metrics counted
  // them after the rounds (-1: not read), and the metrics files on the
  // disk then, each of which parsed.
  double FullDiskLogWriteFailures = -1;
  std::vector<std::string> FullDiskMetricsFiles;
};

// Runs the network; never throws. The report says what happened (also
// printed to Options::Out).
Report Run(const Options& options);

// The table of a report's rounds, as Run prints it.
std::string FormatTable(const Report& report);

// From a round's metrics file (the JSON list of every node's record, as
// the round's first node writes it): milliseconds from the last event of
// any precomputation phase on any node to the first event of the realtime
// decrypt phase on the node at index 0.
Result<double> PrecompToRealtimeMs(std::string_view metricsJson);

}  // namespace corvane::localrun
