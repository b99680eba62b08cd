// rounds.svg of a local network run, drawn from the metrics files its
// nodes wrote.
#pragma once

#include <string>
#include <vector>

namespace corvane::localrun {

struct NodeRun;

// Writes the picture of the rounds in the nodes' metrics files (under
// each node's directory) to `path`; false (logged) when it cannot.
bool WriteRoundsSvg(const std::vector<NodeRun>& nodes, const std::string& path);

}  // namespace corvane::localrun
