// A thread that follows a node's log and acts once a line shows up: the
// runner's injected faults (a kill, a stall, a partition at a phase).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace corvane::localrun {

// The log line of a node beginning `phase` of round `round`.
std::string PhaseBeginning(std::uint64_t round, const std::string& phase);

// Calls `act` once the file at `path` shows `needle`; gives up when `stop`
// is set. `stop` must outlive the thread.
std::thread WatchLog(const std::string& path, const std::string& needle, const std::atomic<bool>& stop,
                     std::function<void()> act);

}  // namespace corvane::localrun
