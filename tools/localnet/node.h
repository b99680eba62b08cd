// One node of the local network as the runner keeps it: its directory,
// keys, addresses, process and gateway stand-in; the command line that
// starts it, its gateway's settings, and how it is stopped and reported.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "crypto/tls/identity.h"
#include "primitives/id/id.h"
#include "tools/gateway/gateway.h"
#include "tools/localnet/process.h"
#include "tools/localnet/runner.h"

namespace corvane::localrun {

struct NodeRun {
  int index = 0;
  std::string dir;
  NodePlacement place;
  tls::Identity nodeIdentity, gatewayIdentity;
  std::string code;
  std::string idText;
  id::Node nodeID;
  std::string yamlPath, logPath, outPath;
  // Where its round metrics files go (round-N.json).
  std::string metricsDir;
  int metricsPort = 0;  // the node's metrics listener, on place.Host
  Child child;
  bool ended = false;        // reaped
  bool endedOnItsOwn = false;
  bool stoppedByRunner = false;
  std::unique_ptr<gateway::Gateway> gw;
  bool gwStopping = false;  // a thread of the runner's gateway stops stops it

  std::string name() const;
  std::string address() const { return place.Host + ":" + std::to_string(place.Port); }
  std::string metricsAddress() const { return place.Host + ":" + std::to_string(metricsPort); }
  // The last line that stops a node (FATAL, then CRITICAL, then ERROR).
  std::string stopLine() const;
  // The last lines of its log (of its standard output and error when it
  // never opened its log).
  std::string logTail() const;
  // True when it ended because its port was taken before it bound it
  // (then marked ended). The caller holds the lock of the Child records.
  bool portClashed();
};

// "CORVANE server --config node.yaml [--disableStreaming]", rewritten by
// Options::WrapCommand.
std::vector<std::string> NodeCommand(const Options& o, const NodeRun& n);

// The settings of node n's gateway stand-in.
gateway::Settings GatewaySettings(const Options& o, const NodeRun& n);

// SIGTERM to every node still running, then each waited for until
// `deadline` from now and killed (SIGKILL) after it. The caller holds the
// lock of the Child records.
void StopNodes(std::vector<NodeRun>& nodes, std::chrono::milliseconds deadline);

// How node n ended, for the report.
NodeOutcome OutcomeOf(NodeRun& n, std::chrono::milliseconds stopDeadline);

}  // namespace corvane::localrun
