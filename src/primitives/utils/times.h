// The texts of a refusal for a time. Whatever the node turns away because
// of a time (an expired token, nonce or certificate, one not valid yet, a
// clock far from a peer's) names both times in one form, so that a log
// line tells a slow peer from a clock that is off:
//
//   it expired at 2027-01-02T03:03:00Z, the node's clock reads
//   2027-01-02T03:03:01Z (1s after it; issued at 2027-01-02T03:00:00Z,
//   valid for 3m0s)
//
// Times are counted in milliseconds since 1970 (not a system_clock time
// point, whose nanoseconds end in 2262), so a certificate's year 9999 is
// written too. Plain functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::utils {

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// The time in UTC to the second: "2027-01-02T03:04:05Z" (the years before
// 1 and after 9999 with as many digits as they need).
std::string UtcText(Millis t);

// How far `now` is from `t`, in the duration form of DurationString to the
// millisecond: "1s after it", "2h0m0s before it", "0s after it". Spans
// past what nanoseconds hold are given in whole hours.
std::string DistanceText(Millis t, Millis now);

// "<what> <t>, the node's clock reads <now> (<DistanceText>)", with
// "; <window>" inside the parenthesis when a window is given: the times
// the node accepts, as "valid until ...", "issued at ..., valid for 3m0s".
std::string TimesText(std::string_view what, Millis t, Millis now, std::string_view window = {});

// The same for time points of any precision (a system_clock reading).
template <class D>
std::string UtcText(std::chrono::sys_time<D> t) {
  return UtcText(std::chrono::floor<std::chrono::milliseconds>(t));
}
template <class D1, class D2>
std::string TimesText(std::string_view what, std::chrono::sys_time<D1> t, std::chrono::sys_time<D2> now,
                      std::string_view window = {}) {
  return TimesText(what, std::chrono::floor<std::chrono::milliseconds>(t),
                   std::chrono::floor<std::chrono::milliseconds>(now), window);
}

}  // namespace corvane::utils
