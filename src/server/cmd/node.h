// The start-up sequence the `server` command runs once the configuration
// has been read and the log set up, and the clean stop of the node.
//
// One node per process: start-up sets the process-wide core group of the
// user registry. Tests that run several nodes in one process build
// instances directly (internal::Instance::CreateServerInstance).
#pragma once

#include <functional>

#include "base/error.h"
#include "server/cmd/conf/config.h"
#include "server/cmd/options.h"
#include "server/internal/instance/instance.h"

namespace corvane::cmd {

// Creates every long-lived part of the node and brings it onto the network.
// Returns no error when the node runs on its own threads.
Status StartServer(const conf::Config& config, const ServerOptions& options);

// Asks the node to stop (a signal arrived): wakes start-up if it waits and
// stops the node's threads; from then on a fatal condition ends the
// process with status 0. Safe from any thread, at any time, more than
// once.
void RequestStop();

// Calls `use` with the running instance under the start-up record's lock
// and returns true; false before the instance exists and once a stop was
// asked for (so `use` never meets an instance being destroyed). `use` must
// be short and must not call back into start-up.
bool WithRunningInstance(const std::function<void(internal::Instance&)>& use);
bool StopRequested();

// Waits until RequestStop was called, then stops the instance (its comms
// shut down with the comms' grace period, its threads joined), the
// resource monitor, and releases everything start-up made. Called by the
// thread that ran StartServer, after it returned.
void WaitAndShutdown();

// Restricts the process to the first `n` processors it may run on (its
// threads inherit the set). Below 1, or at least the number allowed,
// nothing changes; more than the logical processors is an error.
Status LimitProcessors(int n);

}  // namespace corvane::cmd
