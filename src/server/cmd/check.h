// `corvane server --check`: everything start-up would refuse in a
// configuration, found without starting the node, one line a problem.
#pragma once

#include <cstdio>

#include "server/cmd/conf/config.h"
#include "server/cmd/options.h"

namespace corvane::cmd {

// Checks keys (unknown, of the wrong kind), the parameters and the
// definition (keys and certificates load, match, are RSA of at least 2048
// bits, in their validity and carry a DNS name; groups parse; addresses
// and ports), that the log and metrics paths are writable and that the
// database answers when one is configured; lists the values taken from the
// environment. Prints one line a problem on `out` and a last line with the
// outcome. Returns the exit status: 0 when nothing is wrong, else 1.
int RunCheck(const conf::Config& config, bool configRead, const ServerOptions& options, std::FILE* out);

}  // namespace corvane::cmd
