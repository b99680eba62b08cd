/*
 * Turns a failed start-up or round into one node to blame and a reason. At start-up, nodes without
 * a WAITING report get a ranked reason from their gateway's poll counts and their registrations,
 * and the lowest rank wins. For a round, the node is found by searching the round's error texts
 * for an identifier, or the tails of the nodes' logs for an error of their own.
 */
#include "tools/localnet/diagnose.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/localnet/node.h"
#include "tools/permissioning/permissioning.h"

namespace corvane::localrun {

using current::Activity;

namespace {

struct Late {
  std::string why;
  int rank;  // lower: named first
};

// Why node n, not WAITING, is late, from its gateway's polls and the
// stand-in's registrations.
Late LateReason(const NodeRun& n, const std::vector<current::Activity>& reports, permissioning_standin::Server& perm,
                std::size_t nodes) {
  // The gateway may be null, so a default Seen stands in for its counters.
  const gateway::Seen seen = n.gw ? n.gw->Snapshot() : gateway::Seen{};
  if (seen.Polls == 0) return {"it waits for its gateway's first poll, and its gateway has not polled", 0};
  if (!perm.Ready()) {
    return {fmt::format("{} of {} nodes registered with the permissioning stand-in", perm.Registered(), nodes), 1};
  }
  // Holds only when no poll was answered, at least one got "not ready" and none failed otherwise.
  // One unreachable poll sends the node to the next case, which ranks lower and so is named
  // sooner.
  if (seen.Answered == 0 && seen.NotReady > 0 && seen.Errors == 0 && seen.Unreachable == 0) {
    return {fmt::format("it has not taken up the network definition yet (its gateway's {} polls were "
                        "answered \"not ready\")",
                        seen.Polls),
            2};
  }
  if (seen.Answered == 0) {
    return {fmt::format("it waits for its gateway's first poll: its gateway polled {} times, none "
                        "answered ({} not ready, {} unreachable; {})",
                        seen.Polls, seen.NotReady, seen.Unreachable, seen.LastError),
            1};
  }
  return {fmt::format("its gateway got through; its last report was {}",
                      reports.empty() ? std::string("none") : current::String(reports.back())),
          3};
}

}  // namespace

std::optional<StartupDiagnosis> DiagnoseStartup(std::vector<NodeRun>& nodes, permissioning_standin::Server& perm) {
  std::optional<StartupDiagnosis> first;
  int firstRank = 0;
  for (auto& n : nodes) {
    const auto reports = perm.Reports(n.nodeID);
    if (std::find(reports.begin(), reports.end(), Activity::WAITING) != reports.end()) continue;
    // With ranks 3, 1, 1 the second node is named: the third does not replace it, as the
    // comparison is strict.
    Late late = LateReason(n, reports, perm, nodes.size());
    // The first of the lowest rank, as min_element picks it.
    if (!first || late.rank < firstRank) {
      // The diagnosis points into `nodes`, so the vector must not grow or be destroyed while it is
      // in use.
      first = StartupDiagnosis{&n, std::move(late.why)};
      firstRank = late.rank;
    }
  }
  return first;
}

int NodeNamedIn(const std::vector<std::string>& errors, const std::vector<NodeRun>& nodes) {
  int named = -1;
  for (const auto& e : errors) {
    for (const auto& n : nodes) {
      // Once set, `named` is kept, so the earliest error that names a known node decides.
      if (named < 0 && e.find("from node " + n.idText) != std::string::npos) named = n.index;
    }
  }
  return named;
}

std::optional<LoggedCause> FirstErrorWith(const std::vector<NodeRun>& nodes, const std::string& needle) {
  for (const auto& n : nodes) {
    const std::string own = "[" + n.idText + "]";
    const std::string text = Tail(n.logPath, 400);
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + begin, end - begin);
      const bool grave = line.starts_with("ERROR ") || line.starts_with("CRITICAL ") || line.starts_with("FATAL ");
      const std::size_t self = line.find(own);
      // The needle is searched from the node's own bracketed identifier onwards; text before it on
      // the line does not count.
      if (grave && self != std::string_view::npos && line.find(needle, self) != std::string_view::npos) return LoggedCause{n.index, std::string(line)};
      begin = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::localrun
