// The profiling pages of the `server` command (--profile), served by the
// metrics listener (metrics.address, loopback by default) under
// /debug/pprof/:
//   /debug/pprof/          index
//   /debug/pprof/cmdline   the command line (arguments separated by NUL)
//   /debug/pprof/heap      the allocator's figures and the process's memory
//   /debug/pprof/threads   the process's threads
// CPU profiles, execution traces and RPC request traces are not available
// in this build; their paths answer 501.
#pragma once

#include <string>

namespace corvane::cmd {

// The response body for `path` and its HTTP status.
struct ProfileResponse {
  int status;
  std::string body;
};
ProfileResponse ProfilePage(const std::string& path);

}  // namespace corvane::cmd
