/*
 * Writes one metrics file per round and removes the files of earlier runs, both driven by the same
 * "*" pattern. On the writing side, GatherMetrics looks up the round, collects the records and
 * passes them to WriteMetricsFile, which puts the round number in place of the "*". On the
 * removing side, ClearMetricsLogs splits the pattern into a directory and a name part, lists the
 * matching names and unlinks the regular files among them. The pattern is checked before the
 * directory is opened, so a refused pattern removes nothing.
 */
#include "server/node/metrics_handler.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "primitives/utils/file.h"

namespace corvane::node {

namespace {

constexpr mode_t kFilePerm = 0644;
constexpr mode_t kDirPerm = 0777;

// Whether `name` matches `pattern`, where "*" stands for any run of
// characters and every other character for itself.
bool matchStar(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  // `star` is the position of the latest "*" in the pattern, and `resume` the place in the name
  // where the text after that "*" was last tried.
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest "*" takes one more character and matching restarts behind it. For
      // "m-*.json" and "m-1.json.json", the first ".json" uses up the pattern with name left over,
      // so the "*" grows until it covers "1.json" and the second ".json" ends both together.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string MetricsFilePath(std::string_view pattern, id::Round round) {
  const std::string number = std::to_string(round);
  std::string out;
  out.reserve(pattern.size() + number.size());
  for (char c : pattern) {
    if (c == '*') {
      out += number;
    } else {
      out += c;
    }
  }
  return out;
}

Status WriteMetricsFile(std::string_view pattern, id::Round round, std::span<const measure::RoundMetrics> records,
                        bool whitespace) {
  // The JSON is built before the file is touched, so a failed conversion leaves an existing file
  // as it was.
  auto json = measure::ToJSON(records, whitespace);
  if (!json) return Fail(Errorf("failed to JSON marshal round metrics: {}", json.error().Text()));
  const std::string path = MetricsFilePath(pattern, round);
  auto expanded = utils::ExpandPath(path);
  if (!expanded) return Fail(Errorf("failed to write metrics log file {}: {}", path, expanded.error().Text()));
  if (auto st = utils::WriteFile(*expanded, *json, kFilePerm, kDirPerm); !st) {
    return Fail(Errorf("failed to write metrics log file {}: {}", *expanded, st.error().Text()));
  }
  return Ok();
}

Status GatherMetrics(const round::Manager& manager, id::Round roundID, const GetMeasures& transmitGetMeasure,
                     std::string_view pattern, bool whitespace) {
  auto r = manager.GetRound(roundID);
  if (!r) return Fail(Wrapf(r.error(), "Failed to get round with id {}", roundID));
  auto [records, ignored] = transmitGetMeasure(*(*r)->GetTopology(), roundID);
  (void)ignored;
  return WriteMetricsFile(pattern, roundID, records, whitespace);
}

namespace {

// A metrics log pattern cut at its last "/": the directory and the last
// element, whose "*"s match file names.
struct logPattern {
  std::string dir;
  std::string last;
};

// The expanded pattern, refused when it could remove more than the
// metrics files: a "*" before the last element, a last element without
// "*" or made of "*" alone.
Result<logPattern> splitLogPattern(std::string_view pattern) {
  auto expanded = utils::ExpandPath(pattern);
  if (!expanded) return Fail(Wrapf(expanded.error(), "cannot expand metrics log pattern \"{}\"", pattern));
  const std::string& full = *expanded;
  const std::size_t slash = full.rfind('/');
  // "/var/log/m-*.json" gives "/var/log", "/m-*.json" gives "/" and "m-*.json" gives the current
  // directory.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
  const std::string last = slash == std::string::npos ? full : full.substr(slash + 1);
  if (slash != std::string::npos && full.find('*') < slash) {
    return Fail(Errorf("metrics log pattern \"{}\" has a \"*\" before its last path element; nothing removed", full));
  }
  if (last.find('*') == std::string::npos) {
    return Fail(Errorf("metrics log pattern \"{}\" has no \"*\" in its last path element; nothing removed", full));
  }
  if (last.find_first_not_of('*') == std::string::npos) {
    return Fail(Errorf("metrics log pattern \"{}\" would match every file of {}; nothing removed", full, dir));
  }
  return logPattern{dir, last};
}

// The names in the pattern's directory that match its last element, in
// order; none when the directory does not exist.
Result<std::vector<std::string>> matchingNames(const logPattern& p) {
  // The unique_ptr closes the directory on every way out, and does not call closedir when opendir
  // returned null.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(p.dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};  // no earlier run wrote there
    return Fail(Errorf("cannot read metrics log directory {}: {}", p.dir, std::strerror(errno)));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // `name` views the entry's buffer, which a later readdir may overwrite, so the match is stored
    // as a string of its own.
    if (matchStar(p.last, name)) names.emplace_back(name);
  }
  d.reset();
  // readdir gives no fixed order; sorting makes it predictable which files are already gone when a
  // removal fails.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Status ClearMetricsLogs(std::string_view pattern) {
  if (pattern.empty()) return Ok();
  auto p = splitLogPattern(pattern);
  if (!p) return Fail(p.error());
  // The names are collected in full before the first unlink, so the directory does not change
  // through this loop while it is being read.
  auto names = matchingNames(*p);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string path = p->dir == "/" ? "/" + name : p->dir + "/" + name;
    struct stat st {};
    // lstat looks at a symbolic link itself, not its target, so a link to a regular file fails the
    // S_ISREG test below and stays.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return Fail(Errorf("cannot inspect metrics log file {}: {}", path, std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) continue;
    // A file that vanished between lstat and unlink counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Errorf("cannot remove metrics log file {}: {}", path, std::strerror(errno)));
    }
  }
  return Ok();
}

}  // namespace corvane::node
