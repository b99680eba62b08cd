#include "tools/localnet/diagnose.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/localnet/node.h"
#include "tools/permissioning/permissioning.h"

namespace corvane::localrun {

using current::Activity;

std::optional<StartupDiagnosis> DiagnoseStartup(std::vector<NodeRun>& nodes, permissioning_standin::Server& perm) {
  struct Late {
    NodeRun* node;
    std::string why;
    int rank;  // lower: named first
  };
  std::vector<Late> late;
  for (auto& n : nodes) {
    const auto reports = perm.Reports(n.nodeID);
    if (std::find(reports.begin(), reports.end(), Activity::WAITING) != reports.end()) continue;
    const gateway::Seen seen = n.gw ? n.gw->Snapshot() : gateway::Seen{};
    if (seen.Polls == 0) {
      late.push_back({&n, "it waits for its gateway's first poll, and its gateway has not polled", 0});
    } else if (!perm.Ready()) {
      late.push_back(
          {&n, fmt::format("{} of {} nodes registered with the permissioning stand-in", perm.Registered(), nodes.size()),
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
  if (late.empty()) return std::nullopt;
  auto first = std::min_element(late.begin(), late.end(), [](const Late& a, const Late& b) { return a.rank < b.rank; });
  return StartupDiagnosis{first->node, first->why};
}

int NodeNamedIn(const std::vector<std::string>& errors, const std::vector<NodeRun>& nodes) {
  int named = -1;
  for (const auto& e : errors) {
    for (const auto& n : nodes) {
      if (named < 0 && e.find("from node " + n.idText) != std::string::npos) named = n.index;
    }
  }
  return named;
}

std::optional<LoggedCause> FirstErrorWith(const std::vector<NodeRun>& nodes, const std::string& needle) {
  for (const auto& n : nodes) {
    const std::string text = Tail(n.logPath, 400);
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + begin, end - begin);
      const bool grave = line.starts_with("ERROR ") || line.starts_with("CRITICAL ") || line.starts_with("FATAL ");
      if (grave && line.find(needle) != std::string_view::npos) return LoggedCause{n.index, std::string(line)};
      begin = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::localrun
