/*
 * Reads a process's resident memory from the proc file system and decides whether a run's per-node
 * samples level off. Reading and parsing are split, so the parser works on plain text. The summary
 * finds the plateau, fits a line for each node over it and combines the nodes' verdicts, and the
 * formatter turns that result into text without judging again. Samples must be in order of end
 * time, since the plateau is everything from the first late enough round onwards.
 */
#include "tools/soak/soak.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

namespace corvane::soak {

Result<std::uint64_t> ParseResidentKiB(const std::string& status) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // Matches only at the start of the line; the six characters of the prefix are then cut off,
    // and stream extraction skips the padding before the number.
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream words(line.substr(6));
    std::uint64_t value = 0;
    std::string unit;
    if (!(words >> value >> unit) || unit != "kB") {
      return Fail(Errorf("unreadable VmRSS line {:?}", line));
    }
    return value;
  }
  return Fail("no VmRSS line (a process that has ended, or a kernel thread)");
}

Result<std::uint64_t> ResidentKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return Fail(Errorf("no process {}", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto kib = ParseResidentKiB(text);
  if (!kib) return Fail(Wrapf(kib.error(), "/proc/{}/status", pid));
  return kib;
}

Summary Summarize(const std::vector<Sample>& samples, std::chrono::seconds release, double tolerance,
                  std::uint64_t floorKiB) {
  Summary s;
  s.rounds = static_cast<int>(samples.size());
  if (samples.empty()) {
    s.why = "no rounds";
    return s;
  }
  size_t nodes = 0;
  for (const auto& x : samples) nodes = std::max(nodes, x.rssKiB.size());
  // The plateau starts with the first round that ended a release delay
  // after the first round ended: from then on rounds are released.
  const double from = samples.front().endSeconds + static_cast<double>(release.count());
  // Stays one past the end when no round is late enough, which makes the plateau empty. With
  // rounds ending at 0, 30, 60 and 90 s and a 60 s release, start is 2 and the plateau has 2
  // rounds.
  size_t start = samples.size();
  for (size_t k = 0; k < samples.size(); k++) {
    if (samples[k].endSeconds >= from) {
      start = k;
      break;
    }
  }
  s.plateauFrom = static_cast<int>(start);
  s.plateauRounds = static_cast<int>(samples.size() - start);
  s.flat = true;
  for (size_t n = 0; n < nodes; n++) {
    NodeSeries ns;
    ns.node = static_cast<int>(n);
    // A node absent from a round's sample reads as 0, the same as one not sampled.
    auto at = [&](size_t k) { return n < samples[k].rssKiB.size() ? samples[k].rssKiB[n] : 0; };
    ns.firstKiB = at(0);
    for (size_t k = 0; k < samples.size(); k++) ns.peakKiB = std::max(ns.peakKiB, at(k));
    // Least squares over the plateau's samples: growth = slope x span.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int count = 0;
    ns.plateauMinKiB = UINT64_MAX;
    for (size_t k = start; k < samples.size(); k++) {
      // A zero is a gap, not a measurement: counting it would pull down the minimum and tilt the
      // fitted line.
      if (at(k) == 0) continue;
      double x = samples[k].endSeconds, y = static_cast<double>(at(k));
      sx += x, sy += y, sxx += x * x, sxy += x * y;
      count++;
      ns.plateauMinKiB = std::min(ns.plateauMinKiB, at(k));
      ns.plateauMaxKiB = std::max(ns.plateauMaxKiB, at(k));
    }
    if (count == 0) ns.plateauMinKiB = 0;
    if (count >= 2) {
      ns.plateauMeanKiB = sy / count;
      // Zero when all end times coincide; the slope is then taken as 0 instead of dividing by it.
      // Samples of 1000, 1010 and 1020 KiB at 60, 70 and 80 s give 600 / 600 = 1 KiB/s, so 20 KiB
      // over the 20 s span.
      double denom = count * sxx - sx * sx;
      double slope = denom > 0 ? (count * sxy - sx * sy) / denom : 0;
      double span = samples.back().endSeconds - samples[start].endSeconds;
      ns.growthKiB = slope * span;
      // With the defaults, a mean of 100 MiB allows 8 MiB (5% would be only 5), and one of 200 MiB
      // allows 10. Shrinking memory passes too.
      double allowed = std::max(tolerance * ns.plateauMeanKiB, static_cast<double>(floorKiB));
      ns.flat = ns.growthKiB <= allowed;
      if (!ns.flat && s.why.empty()) {
        s.why = fmt::format("node {} grew {:.1f} MiB across the plateau (allowed {:.1f} MiB)", n,
                            ns.growthKiB / 1024, allowed / 1024);
      }
    } else if (count == 1) {
      ns.plateauMeanKiB = sy;
    }
    s.flat = s.flat && ns.flat;
    s.nodes.push_back(ns);
  }
  s.judged = s.plateauRounds >= 10;
  // Too short a plateau overrides the nodes' verdicts and replaces any growth reason already
  // recorded.
  if (!s.judged) {
    s.flat = false;
    s.why = fmt::format("only {} rounds ended after the {} s buffer release delay (10 needed to judge)",
                        s.plateauRounds, release.count());
  }
  return s;
}

std::string Format(const Summary& s) {
  auto mib = [](double kib) { return kib / 1024.0; };
  std::string t = fmt::format("resident memory: {} rounds, {} after the buffer release delay (from round {})\n",
                              s.rounds, s.plateauRounds, s.plateauFrom + 1);
  for (const auto& n : s.nodes) {
    // Without plateau rounds the plateau figures are all still zero, so only the whole-run ones
    // are printed.
    if (s.plateauRounds == 0) {
      t += fmt::format("  node {}: first round {:.1f} MiB, peak {:.1f} MiB\n", n.node,
                       mib(static_cast<double>(n.firstKiB)), mib(static_cast<double>(n.peakKiB)));
      continue;
    }
    t += fmt::format(
        "  node {}: first round {:.1f} MiB, peak {:.1f} MiB; after the delay {:.1f}-{:.1f} MiB, mean {:.1f} MiB, "
        "fitted growth {:+.1f} MiB{}\n",
        n.node, mib(static_cast<double>(n.firstKiB)), mib(static_cast<double>(n.peakKiB)),
        mib(static_cast<double>(n.plateauMinKiB)), mib(static_cast<double>(n.plateauMaxKiB)), mib(n.plateauMeanKiB),
        mib(n.growthKiB), !s.judged ? "" : n.flat ? " (flat)" : " (NOT flat)");
  }
  if (s.flat) {
    t += "resident memory is flat after the buffer release delay\n";
  } else if (!s.judged) {
    // An empty run also ends here, with "no rounds" as its reason.
    t += fmt::format("resident memory not judged: {}\n", s.why);
  } else {
    t += fmt::format("resident memory is NOT flat: {}\n", s.why);
  }
  return t;
}

}  // namespace corvane::soak
