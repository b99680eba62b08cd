// Text forms of durations, as the node prints and reads them:
// "1s", "1.5s", "250ms", "1h2m3s", "2531640h0m0s", "0s".
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::utils {

// Largest unit first: hours, minutes and seconds (with the fraction, trailing
// zeros removed) from one second up; below it one of "ms", "µs", "ns".
std::string DurationString(std::chrono::nanoseconds d);

// Reads a sequence of decimal numbers with units ("300ms", "1.5h", "2h45m",
// "-1s"); units are ns, us (or µs), ms, s, m, h; "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace corvane::utils
