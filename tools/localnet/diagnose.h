// Why a local network's start-up or round failed, as far as the runner can
// see: the node to name and the reason.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::permissioning_standin {
class Server;
}

namespace corvane::localrun {

struct NodeRun;

struct StartupDiagnosis {
  NodeRun* Node = nullptr;
  std::string Why;
};

// The first node that did not report WAITING to `perm`, and why (a node
// whose gateway never polled first: it waits for that poll whatever the
// others do); none when every node did.
std::optional<StartupDiagnosis> DiagnoseStartup(std::vector<NodeRun>& nodes, permissioning_standin::Server& perm);

// The node a FAILED round's errors name as the one waited for ("... from
// node <id>"); -1: none.
int NodeNamedIn(const std::vector<std::string>& errors, const std::vector<NodeRun>& nodes);

// The first ERROR (or graver) line of a node's log (its last 400 lines)
// that contains `needle` and the node's own identifier in brackets (its own
// error, not one of another node's it relays), and the node's index; none
// when no log has one.
struct LoggedCause {
  int Node = -1;
  std::string Line;
};
std::optional<LoggedCause> FirstErrorWith(const std::vector<NodeRun>& nodes, const std::string& needle);

}  // namespace corvane::localrun
