// Text forms used by a phase's measurement report: points in time as
// "2006-01-02 15:04:05.999999999 -0700 MST" (local zone, trailing zeros of the
// fraction dropped) and durations in the compact unit form ("1.5s", "250ms",
// "1h2m3s", "0s"). Written by hand because the node's log lines use exactly
// these forms. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/internal/phase/type.h"

namespace corvane::phase {

std::string FormatDuration(std::chrono::nanoseconds d);
std::string FormatTime(std::chrono::system_clock::time_point t);

// "Recorded phase measurement:\n\tround ID: ...\n\tphase: ...\n\ttag: ...
// \n\ttimestamp: ...\n\tdelta: ..." with the type as a number.
std::string MeasurementReport(std::uint64_t roundID, Type type, std::string_view tag,
                              std::chrono::system_clock::time_point timestamp,
                              std::chrono::nanoseconds delta);

}  // namespace corvane::phase
