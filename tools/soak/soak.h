// Resident memory of the node processes over a long run: sampling from
// /proc/<pid>/status and the summary of the series a soak run prints.
//
// A round's buffers are released a fixed delay after it completes (the
// node's buffer release, 60 s), so a node's resident memory climbs while
// rounds are held and should then stay level: every round released as a
// new one is made. The summary looks at the rounds that ended after that
// delay (the plateau) and fits a line through each node's samples there;
// the series is flat when the fitted growth across the plateau is within
// a tolerance of the plateau's mean.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace corvane::soak {

// VmRSS of a process, in KiB.
Result<std::uint64_t> ResidentKiB(pid_t pid);
// VmRSS from the text of a /proc/<pid>/status file.
Result<std::uint64_t> ParseResidentKiB(const std::string& status);

struct Sample {
  double endSeconds = 0;               // when the round ended, from the run's first round
  std::vector<std::uint64_t> rssKiB;   // per node (0: not sampled)
};

struct NodeSeries {
  int node = 0;
  std::uint64_t firstKiB = 0;      // first round
  std::uint64_t peakKiB = 0;       // whole run
  std::uint64_t plateauMinKiB = 0, plateauMaxKiB = 0;
  double plateauMeanKiB = 0;
  double growthKiB = 0;            // fitted growth across the plateau
  bool flat = false;
};

struct Summary {
  int rounds = 0;
  int plateauRounds = 0;           // rounds that ended after the release delay
  int plateauFrom = 0;             // index of the plateau's first round
  std::vector<NodeSeries> nodes;
  bool judged = false;             // at least 10 rounds ended after the delay
  bool flat = false;               // judged, and every node flat
  std::string why;                 // why not flat
};

// `tolerance` is a fraction of the plateau's mean; `floorKiB` the least
// growth ever counted as growth (allocator noise on a small node).
Summary Summarize(const std::vector<Sample>& samples, std::chrono::seconds release,
                  double tolerance = 0.05, std::uint64_t floorKiB = 8 * 1024);

// The summary as lines for the operator.
std::string Format(const Summary& summary);

}  // namespace corvane::soak
