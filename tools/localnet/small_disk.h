// A small disk of the runner's own for the full-disk fault: a tmpfs of a
// few hundred KB mounted (root only) on a directory the runner made, which
// a node's log and metrics files are pointed at. Fill takes every byte left;
// Unmount (also the destructor) keeps what the node wrote: the files are
// copied aside, the tmpfs unmounted, and the copies put back in the now
// plain directory, so a kept run's directory holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::localrun {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `dir` (made if absent, which must be
  // empty). Fails, naming the cause, when not root or the mount is
  // refused.
  static Result<std::unique_ptr<SmallDisk>> Mount(const std::string& dir, std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& Dir() const { return dir_; }
  // Writes a file of its own until the disk has no room left: the bytes it
  // took.
  Result<std::uint64_t> Fill();
  // Bytes free on the disk now.
  Result<std::uint64_t> Free() const;
  // Removes the filler, keeps the rest and unmounts (see above). Safe to
  // call twice.
  Status Unmount();

 private:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  bool mounted_ = false;
};

// What a node whose log and metrics files are on a full disk left: its
// count of lost log writes (its /metrics, corvane_log_write_failures_total;
// -1 when it could not be read), the lines of its standard output and
// error that report a failed log write, the metrics files (round-*.json)
// that parse as the node's list of round records, and what is wrong
// otherwise (a file that does not parse, a temporary file left behind).
struct FullDiskFindings {
  double LogWriteFailures = -1;
  int LogFailureReports = 0;
  std::vector<std::string> WholeFiles;
  std::vector<std::string> Problems;
};
FullDiskFindings InspectFullDisk(const std::string& metricsDir, const std::string& outputPath,
                                 const std::string& metricsHost, int metricsPort);

// Whether a tmpfs can be mounted here (a tiny one, on a directory made under
// `scratch` and removed again): the reason when it cannot.
Status ProbeSmallDisk(const std::string& scratch);

}  // namespace corvane::localrun
