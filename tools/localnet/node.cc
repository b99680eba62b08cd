#include "tools/localnet/node.h"

#include <signal.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace corvane::localrun {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kLogTailLines = 20;
}  // namespace

std::string NodeRun::name() const { return fmt::format("node {} ({})", index, idText); }

std::string NodeRun::stopLine() const {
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

std::string NodeRun::logTail() const {
  std::string t = Tail(logPath, kLogTailLines);
  std::string o = Tail(outPath, kLogTailLines);
  // Lines that stop the process also go to its standard error, which may
  // hold the only trace of a node that never opened its log.
  if (t.empty()) return o;
  return t;
}

bool NodeRun::portClashed() {
  if (!child.Exited()) return false;
  const std::string text = Tail(outPath, 40) + Tail(logPath, 40);
  if (text.find("Address already in use") == std::string::npos) return false;
  ended = true;
  return true;
}

std::vector<std::string> NodeCommand(const Options& o, const NodeRun& n) {
  std::vector<std::string> argv{o.ServerBinary, "server", "--config", n.yamlPath};
  if (o.DisableStreaming) argv.push_back("--disableStreaming");
  if (o.WrapCommand) argv = o.WrapCommand(n.index, argv);
  return argv;
}

gateway::Settings GatewaySettings(const Options& o, const NodeRun& n) {
  gateway::Settings gs;
  gs.NodeID = n.nodeID;
  gs.NodeAddress = n.address();
  gs.NodeCertPem = n.nodeIdentity.CertPem;
  gs.CertPem = n.gatewayIdentity.CertPem;
  gs.KeyPem = n.gatewayIdentity.KeyPem;
  gs.PollPeriod = o.GatewayPollPeriod;
  gs.MaxPolls = std::numeric_limits<int>::max();
  gs.MaxDuration = std::chrono::hours(24);
  // A node that is gone must not hold a poll (and the gateway's stop)
  // for the minutes of the node's own dial attempts and call deadline.
  gs.Timing.CallTimeout = 20s;
  // Attempt i waits min(2 (i / 16 + 1), 15) units: 5 ms units bound the
  // 100 attempts at a node that is gone to under 4 s, and a loopback TLS
  // connection needs a few ms.
  gs.Timing.DialUnit = o.GatewayDialUnit;
  gs.Timing.ShutdownWait = 0ms;
  gs.Timing.ShutdownGrace = 1s;
  return gs;
}

void StopNodes(std::vector<NodeRun>& nodes, std::chrono::milliseconds stopDeadline) {
  for (auto& n : nodes) {
    if (n.child.Started() && !n.ended && !n.child.Exited()) {
      n.stoppedByRunner = true;
      n.child.Signal(SIGTERM);
    }
  }
  const auto deadline = Clock::now() + stopDeadline;
  for (auto& n : nodes) {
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

NodeOutcome OutcomeOf(NodeRun& n, std::chrono::milliseconds stopDeadline) {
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
    o.Ending = fmt::format("did not stop within {} ms of SIGTERM: killed ({})", stopDeadline.count(), how);
  } else if (n.child.Killed()) {
    o.Ending = "killed by the runner as asked (" + how + ")";
  } else {
    o.Ending = "stopped by SIGTERM (" + how + ")";
  }
  return o;
}

}  // namespace corvane::localrun
