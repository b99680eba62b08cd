/*
 * Builds the text that sets a time against the node's clock: TimesText joins two UtcText stamps
 * with the DistanceText between them, which leaves spans below its limit to DurationString.
 */
#include "primitives/utils/times.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "primitives/utils/duration.h"

namespace corvane::utils {

std::string UtcText(Millis t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative: -1 ms is day -1 with
  // 23:59:59, printed as 1969-12-31T23:59:59Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(t - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string DistanceText(Millis t, Millis now) {
  const std::int64_t ms = (now - t).count();
  const char* side = ms < 0 ? "before it" : "after it";
  // |ms| without overflow at the minimum.
  const std::uint64_t mag = ms < 0 ? ~static_cast<std::uint64_t>(ms) + 1 : static_cast<std::uint64_t>(ms);
  // Nanoseconds hold about 292 years; past 200 the hours are enough.
  constexpr std::uint64_t kNanosLimitMs = 200ULL * 366 * 24 * 3600 * 1000;
  // The limit is about 6.3e18 ns, under the 9.2e18 a signed 64-bit count holds, so the conversion
  // below cannot overflow.
  if (mag >= kNanosLimitMs) return fmt::format("{}h {}", mag / 3'600'000, side);
  return fmt::format("{} {}", DurationString(std::chrono::milliseconds(static_cast<std::int64_t>(mag))), side);
}

std::string TimesText(std::string_view what, Millis t, Millis now, std::string_view window) {
  return fmt::format("{} {}, the node's clock reads {} ({}{}{})", what, UtcText(t), UtcText(now),
                     DistanceText(t, now), window.empty() ? "" : "; ", window);
}

}  // namespace corvane::utils
