#include "primitives/utils/duration.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace corvane::utils {
namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when it is zero) and returns v / 10^prec.
std::uint64_t fmtFrac(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    const char* unit = "ns";
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    u = fmtFrac(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    u = fmtFrac(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail(Errorf("time: invalid duration \"{}\"", orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Accumulated in long double nanoseconds, then range-checked.
  long double total = 0;
  while (!s.empty()) {
    if (!(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.')) return invalid();
    std::size_t i = 0;
    long double value = 0;
    bool anyDigit = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      value = value * 10 + (s[i] - '0');
      ++i;
      anyDigit = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        anyDigit = true;
      }
    }
    if (!anyDigit) return invalid();
    std::size_t j = i;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Fail(Errorf("time: missing unit in duration \"{}\"", orig));
    else return Fail(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, orig));
    total += value * mult;
    s.remove_prefix(j);
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return invalid();
  auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace corvane::utils
