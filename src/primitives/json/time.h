// RFC 3339 text of points in time, as the network's JSON documents carry
// them: up to nine fractional digits with trailing zeros (and a bare point)
// dropped, "Z" for a zero offset, otherwise a signed hours:minutes offset.
//
// Instants are counted in Unix seconds plus nanoseconds (not a
// system_clock time point) so that the years 1 to 1677 and 2262 to 9999,
// which a 64-bit nanosecond count cannot hold, are written and read
// exactly. Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::json {

// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
inline constexpr std::int64_t kUnixFromYearOne = 62135596800;

// The text of the instant unixSeconds + nanos (nanos below 10^9) as seen at
// `offsetSeconds` east of UTC. The offset is written in whole minutes ("Z"
// when that is 0); the date and clock fields use the whole offset. Fails
// for a year outside 0 to 9999 at that offset.
Result<std::string> FormatRFC3339(std::int64_t unixSeconds, std::uint32_t nanos, std::int32_t offsetSeconds);

// A parsed RFC 3339 text: the instant it names and how its zone was given.
struct RFC3339 {
  std::int64_t UnixSeconds = 0;
  std::uint32_t Nanos = 0;        // digits past the ninth are dropped
  std::int32_t OffsetSeconds = 0;  // east of UTC
  bool Zulu = false;              // the zone was written "Z"
};

// Parses YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm), upper-case T and
// Z, hours 0-23, minutes and seconds 0-59, offsets up to 23:59. Errors read
// "parsing time "<text>": <reason>".
Result<RFC3339> ParseRFC3339(std::string_view text);

}  // namespace corvane::json
