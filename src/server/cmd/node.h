// The start-up sequence the `server` command runs once the configuration
// has been read and the log set up.
#pragma once

#include "base/error.h"
#include "server/cmd/conf/config.h"
#include "server/cmd/options.h"

namespace corvane::cmd {

// Creates every long-lived part of the node and brings it onto the network.
// Returns no error when the node runs on its own threads.
Status StartServer(const conf::Config& config, const ServerOptions& options);

}  // namespace corvane::cmd
