// The optional profiling endpoint of the `server` command (--profile): a
// small HTTP server on 0.0.0.0:8087, on a thread of its own that shares
// nothing with the node. Paths:
//   /debug/pprof/          index
//   /debug/pprof/cmdline   the command line (arguments separated by NUL)
//   /debug/pprof/heap      the allocator's figures and the process's memory
//   /debug/pprof/threads   the process's threads
// CPU profiles, execution traces and RPC request traces are not available
// in this build; their paths answer 501.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::cmd {

inline constexpr std::uint16_t kProfilePort = 8087;

// Starts the endpoint's thread (detached). Failing to listen, or the
// endpoint stopping, is logged at FATAL level without stopping the process.
void StartProfiling(std::uint16_t port = kProfilePort);

// The response body for `path` and its HTTP status (exposed for tests).
struct ProfileResponse {
  int status;
  std::string body;
};
ProfileResponse ProfilePage(const std::string& path);

}  // namespace corvane::cmd
