/*
 * Gathers the metrics files of a run's nodes, has their records assigned to one row per node and
 * writes the picture drawn from them to a single file.
 */
#include "tools/localnet/svg.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "primitives/log/log.h"
#include "tools/localnet/node.h"
#include "tools/localnet/observe.h"

namespace corvane::localrun {

namespace {

// The JSON files under every node's metrics directory.
std::vector<std::string> MetricsFiles(const std::vector<NodeRun>& nodes) {
  std::vector<std::string> files;
  for (const auto& n : nodes) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(n.metricsDir, ec)) {
      if (e.path().extension() == ".json") files.push_back(e.path().string());
    }
  }
  return files;
}

}  // namespace

bool WriteRoundsSvg(const std::vector<NodeRun>& nodes, const std::string& path) {
  std::vector<std::string> names;
  std::map<std::string, int> rowOf;
  for (const auto& n : nodes) {
    rowOf[n.idText] = n.index;
    names.push_back(fmt::format("node {}", n.index));
  }
  // Record identifiers are turned into row numbers here; -1 stands for an identifier that belongs
  // to none of the run's nodes.
  SpansRead read = ReadMetricsFiles(MetricsFiles(nodes), [&](const std::string& id) {
    auto it = rowOf.find(id);
    return it == rowOf.end() ? -1 : it->second;
  });
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << RoundsSvg(read.Spans, names);
  // A file that could not be opened is also caught here, since its stream stays failed.
  if (!out) {
    log::Warnf("local network: cannot write {}", path);
    return false;
  }
  return true;
}

}  // namespace corvane::localrun
