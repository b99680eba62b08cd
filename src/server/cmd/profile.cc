/*
 * Answers a path by exact comparison, building the live pages afresh from the allocator's counters
 * and /proc/self, so no state is kept between calls.
 */
#include "server/cmd/profile.h"

#include <dirent.h>
#include <malloc.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>


namespace corvane::cmd {
namespace {

// Reads to end of file rather than by size, since /proc files report a size of zero; a file that
// cannot be opened gives an empty string.
std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ProfileResponse ProfilePage(const std::string& path) {
  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    return {200,
            "/debug/pprof/cmdline\n/debug/pprof/heap\n/debug/pprof/threads\n"
            "(CPU profiles, execution traces and RPC request traces are not available in this "
            "build)\n"};
  }
  if (path == "/debug/pprof/cmdline") return {200, readAll("/proc/self/cmdline")};
  if (path == "/debug/pprof/heap") {
    // Directly mapped blocks are counted only in hblkhd, so it joins both totals: uordblks 1000
    // and hblkhd 4000 print 5000 allocated.
    struct mallinfo2 mi = ::mallinfo2();
    std::string body = fmt::format(
        "allocated bytes: {}\nbytes obtained from the system: {}\nfree bytes held: {}\n"
        "mapped bytes: {}\n\n",
        mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd, mi.fordblks, mi.hblkhd);
    return {200, body + readAll("/proc/self/status")};
  }
  if (path == "/debug/pprof/threads") {
    std::string body;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = readAll(fmt::format("/proc/self/task/{}/comm", e->d_name).c_str());
        // The kernel ends comm with a newline, so the format adds none.
        body += fmt::format("{} {}", e->d_name, comm);
      }
      ::closedir(d);
    }
    return {200, body};
  }
  if (path == "/debug/pprof/profile" || path == "/debug/pprof/trace" || path == "/debug/requests" ||
      path == "/debug/events") {
    return {501, "not available in this build\n"};
  }
  return {404, "404 page not found\n"};
}

}  // namespace corvane::cmd
