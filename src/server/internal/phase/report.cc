/*
 * Builds the text of a phase measurement report with integer arithmetic only. FormatDuration and
 * FormatTime share prependFraction, which takes decimal digits off the low end of a number and
 * hands back the rest. MeasurementReport joins their results with the round, the type's number and
 * the tag.
 */
#include "server/internal/phase/report.h"

#include "base/localtime.h"

#include <ctime>

#include <fmt/format.h>

namespace corvane::phase {

namespace {

// Writes the fraction v / 10^prec (".125") in front of `out`, dropping
// trailing zeros and the point when the fraction is zero; returns v / 10^prec.
std::uint64_t prependFraction(std::string& out, std::uint64_t v, int prec) {
  // Digits come off the low end first, so zeros met before any other digit are the trailing ones
  // and are skipped. With v = 1500 and prec = 3, two zeros are dropped, ".5" goes in front of out
  // and 1 is returned.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  bool neg = ns < 0;
  // Two's complement negation also covers the most negative value.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    // prec is the number of decimal digits between nanoseconds and the chosen unit; 0 takes no
    // digits, so 999 gives "999ns".
    if (u < kMicro) {
      out = "ns";
    } else if (u < kMilli) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // The text grows from right to left. 3723 whole seconds leave 3 for "3s", then 62 minutes give
    // "2m" and 1 gives "1h": "1h2m3s".
    u = prependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Rounding down keeps the remainder non-negative before the epoch too, so the unsigned cast
  // below cannot wrap: -0.25 s becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  LocalTime(tt, tm);
  char head[64];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::string frac;
  prependFraction(frac, static_cast<std::uint64_t>(nanos), 9);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is already saved, so the divisions work on a positive offset: -12600 gives "-0330".
  if (off < 0) off = -off;
  std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  std::string offset = fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  if (zone.empty()) zone = offset;
  return fmt::format("{}{} {} {}", head, frac, offset, zone);
}

std::string MeasurementReport(std::uint64_t roundID, Type type, std::string_view tag,
                              std::chrono::system_clock::time_point timestamp,
                              std::chrono::nanoseconds delta) {
  return fmt::format(
      "Recorded phase measurement:\n\tround ID: {}\n\tphase: {}\n\ttag: {}\n\ttimestamp: {}\n\tdelta: {}",
      roundID, Number(type), tag, FormatTime(timestamp), FormatDuration(delta));
}

}  // namespace corvane::phase
