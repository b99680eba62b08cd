// Conversion to the local time zone, safe from any thread.
//
// localtime_r reads the zone rules that the C library loads on first use;
// that first load is not ordered with readers on other threads (and the zone
// names it hands out point into that state). LocalTime loads the rules once,
// before any conversion, so every later conversion only reads them.
#pragma once

#include <ctime>

namespace corvane {

// Fills `out` with `t` in the local zone; false when `t` cannot be converted.
bool LocalTime(std::time_t t, std::tm& out);

}  // namespace corvane
