/*
 * Converts between an instant, counted in Unix seconds plus nanoseconds, and its RFC 3339 text.
 * Formatting shifts the instant to local time, splits it into a day number and a second of that
 * day, and lays out the fields one by one. Parsing checks the fixed columns first, then the
 * optional fraction and the zone, and subtracts the offset to return to Unix seconds. The
 * functions share only constants, and bad input comes back as an error.
 */
#include "primitives/json/time.h"

#include <chrono>

namespace corvane::json {

namespace {

// Needs v from 0 to 99; a larger or negative value would yield characters that are not digits.
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Needs v from 0 to 9999; 987 is written as 09 and 87, which keeps the leading zero.
void append4(std::string& out, int v) {
  append2(out, v / 100);
  append2(out, v % 100);
}

// Built-in division rounds toward zero, which would put instants before 1970 on the wrong day.
// Second -1 must be day -1, second 86399, not day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to 0000-01-01 and to 10000-01-01: the range of
// years the text can hold.
constexpr std::int64_t kFirstDay = -719528;
// Exclusive bound: day 2932896 is 9999-12-31.
constexpr std::int64_t kEndDay = 2932897;

}  // namespace

Result<std::string> FormatRFC3339(std::int64_t unixSeconds, std::uint32_t nanos, std::int32_t offsetSeconds) {
  // Local seconds; the bound keeps the addition and the day count in range.
  constexpr std::int64_t kLimit = std::int64_t{1} << 50;
  if (unixSeconds > kLimit || unixSeconds < -kLimit) {
    return Fail(Errorf("time {} seconds from 1970 outside of range [0,9999]", unixSeconds));
  }
  const std::int64_t local = unixSeconds + offsetSeconds;
  const std::int64_t days = floorDiv(local, 86400);
  if (days < kFirstDay || days >= kEndDay) {
    // An estimate from the mean Gregorian year length, used only in the message.
    const auto year = static_cast<std::int64_t>(1970 + static_cast<double>(days) / 365.2425);
    return Fail(Errorf("time year {} outside of range [0,9999]", year));
  }
  // The range check above has to come first: it makes the narrowing to int lossless.
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{static_cast<int>(days)}}};
  const std::int64_t secOfDay = local - days * 86400;
  std::string out;
  out.reserve(35);
  append4(out, static_cast<int>(ymd.year()));
  out.push_back('-');
  append2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out.push_back('-');
  append2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out.push_back('T');
  append2(out, static_cast<int>(secOfDay / 3600));
  out.push_back(':');
  append2(out, static_cast<int>(secOfDay / 60 % 60));
  out.push_back(':');
  append2(out, static_cast<int>(secOfDay % 60));
  if (nanos != 0) {
    char digits[9];
    std::uint32_t f = nanos;
    // Filling from the right keeps leading zeros: 5000000 becomes 005000000, and is written as
    // .005 once the trailing zeros go.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  }
  long off = offsetSeconds / 60;  // whole minutes; RFC 3339 has no seconds
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written, and append2 takes no negative values. An offset of -19800
    // seconds is -330 minutes and gives -05:30.
    if (off < 0) off = -off;
    append2(out, static_cast<int>(off / 60));
    out.push_back(':');
    append2(out, static_cast<int>(off % 60));
  }
  return out;
}

Result<RFC3339> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("parsing time \"{}\": {}", s, why)); };
  // Reads exactly n decimal digits at pos into v. The length is checked before any character is
  // read, so a short text fails cleanly.
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The size test must stay ahead of the s[...] tests: with at least 19 characters, the fixed
  // positions up to 16 exist.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) ||
      s[16] != ':' || !digits(17, 2, second)) {
    return bad("not in RFC 3339 form");
  }
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // Catches month 0 or 13 as well as days the month lacks, such as February 29 outside a leap
  // year.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  RFC3339 out;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int scale = 0;
    std::uint32_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Later digits are still consumed but neither stored nor rounded, which also keeps frac
      // within 32 bits.
      if (scale < 9) {
        frac = frac * 10 + static_cast<std::uint32_t>(s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return bad("missing fractional digits");
    // Scales to nanoseconds: for .5, frac is 5 and scale 1, so eight steps give 500000000.
    for (; scale < 9; ++scale) frac *= 10;
    out.Nanos = frac;
  }
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
    out.Zulu = true;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // +05:30 gives (5 * 60 + 30) * 60 = 19800.
    out.OffsetSeconds = (oh * 60 + om) * 60;
    if (s[pos] == '-') out.OffsetSeconds = -out.OffsetSeconds;
    pos += 6;
  } else {
    return bad("missing zone");
  }
  if (pos != s.size()) return bad("extra text after the time");
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The fields are local time, so the offset is taken off: 1970-01-01T00:00:00+01:00 is -3600.
  out.UnixSeconds = days * 86400 + hour * 3600 + minute * 60 + second - out.OffsetSeconds;
  return out;
}

}  // namespace corvane::json
