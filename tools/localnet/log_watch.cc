/*
 * Follows a growing log by polling: the file is reopened about every millisecond, read from the
 * last offset and searched for a text, and the action runs once on the watching thread.
 */
#include "tools/localnet/log_watch.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace corvane::localrun {

using namespace std::chrono_literals;

std::string PhaseBeginning(std::uint64_t round, const std::string& phase) {
  return fmt::format("RID {} Beginning execution of Phase \"{}\"", round, phase);
}

std::thread WatchLog(const std::string& path, const std::string& needle, const std::atomic<bool>& stop,
                     std::function<void()> act) {
  return std::thread([path, needle, &stop, act = std::move(act)] {
    std::string seen;
    std::ifstream::pos_type offset = 0;
    while (!stop.load()) {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        in.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), {});
        offset += static_cast<std::streamoff>(chunk.size());
        seen += chunk;
        if (seen.find(needle) != std::string::npos) {
          act();
          return;
        }
        // The kept tail lets a needle split between two reads still match; trimming comes after
        // the search, so a long chunk is searched whole.
        if (seen.size() > 4096) seen.erase(0, seen.size() - 4096);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
}

}  // namespace corvane::localrun
