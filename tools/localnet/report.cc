/*
 * Turns a finished run's Report into the text printed at its end; nothing here prints or changes
 * the report. The runner prints the table when at least one round was recorded, then the summary
 * of a successful run or the failure text. Negative times and node indices mean "not measured" or
 * "none", and their lines are left out.
 */
#include "tools/localnet/report.h"

#include <fmt/format.h>

namespace corvane::localrun {

std::string SummaryText(const Report& rep) {
  std::string summary = fmt::format("{} rounds in {:.2f} s", rep.Rounds.size(), rep.RoundsSeconds);
  // Zero when no round completed, as in a run stopped early; the rates would divide by it. Three
  // rounds of 100 delivered messages in 12 s give 15.0 rounds per minute and 25 messages per
  // second.
  if (rep.RoundsSeconds > 0) {
    double messages = 0;
    for (const auto& r : rep.Rounds) messages += r.Delivered;
    summary += fmt::format(" ({:.1f} rounds per minute, {:.0f} messages per second)",
                           60.0 * static_cast<double>(rep.Rounds.size()) / rep.RoundsSeconds,
                           messages / rep.RoundsSeconds);
  }
  // The delivery claim is fixed text, not checked here, so call this only for a run without a
  // failure.
  summary += fmt::format("; start-up to WAITING {:.2f} s; every message delivered\n", rep.StartupSeconds);
  return summary;
}

std::string FailureText(const Report& rep, const std::string& faultName, const std::string& failedLogPath) {
  std::string text = "FAILED: " + rep.Failure + "\n";
  for (const auto& o : rep.Nodes) {
    text += fmt::format("  node {} (pid {}): {}\n", o.Index, o.Pid, o.Ending);
    if (!o.StopLine.empty()) text += "    " + o.StopLine + "\n";
  }
  if (rep.KillToEndSeconds >= 0) {
    text += fmt::format("every process had stopped {:.2f} s after {}\n", rep.KillToEndSeconds, faultName);
  }
  if (rep.OutageToEndSeconds >= 0) {
    text += fmt::format("every process had stopped {:.2f} s after the database outage began\n", rep.OutageToEndSeconds);
  }
  // Node 0 is valid, so only a negative index skips the log tail.
  if (rep.FailedNode >= 0) {
    text += fmt::format("last lines of node {}'s log ({}):\n{}", rep.FailedNode, failedLogPath, rep.FailedLogTail);
  }
  return text;
}

std::string FormatTable(const Report& report) {
  // With resident memory sampled: a column of every node's VmRSS in MiB.
  bool rss = false;
  // One sampled round is enough to add the column; rounds without samples then get a blank, padded
  // cell.
  for (const auto& r : report.Rounds) rss = rss || !r.RssKiB.empty();
  std::string t = fmt::format("{:>5}  {:<12} {:>10} {:>14} {:>11} {:>6} {:>9} {:>5}  ", "round", "topology",
                              "precomp s", "to realtime ms", "realtime ms", "sent", "delivered", "lost");
  if (rss) t += fmt::format("{:<24} ", "RSS MiB by node");
  t += "node logs\n";
  const std::string logs = report.Dir + "/node*/node.log";
  for (const auto& r : report.Rounds) {
    std::string topo;
    // Nodes 2, 0 and 1 in mixing order give "2,0,1".
    for (std::size_t i = 0; i < r.Topology.size(); ++i) topo += (i ? "," : "") + std::to_string(r.Topology[i]);
    const std::string gap = r.ToRealtimeMs < 0 ? std::string("-") : fmt::format("{:.1f}", r.ToRealtimeMs);
    t += fmt::format("{:>5}  {:<12} {:>10.3f} {:>14} {:>11.1f} {:>6} {:>9} {:>5}  ", r.ID, topo, r.PrecompSeconds, gap,
                     r.RealtimeMs, r.Sent, r.Delivered, r.Lost);
    if (rss) {
      std::string m;
      for (std::size_t i = 0; i < r.RssKiB.size(); ++i) m += fmt::format("{}{:.1f}", i ? " " : "", r.RssKiB[i] / 1024.0);
      t += fmt::format("{:<24} ", m);
    }
    t += logs + "\n";
  }
  return t;
}

}  // namespace corvane::localrun
