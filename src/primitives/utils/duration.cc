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

// floor(0.d1d2...dk * unit) for the fraction digits d1...dk, exact however
// many digits there are: from the last digit to the first, t becomes
// floor((d * unit + t) / 10), and flooring at every step gives the floor of
// the whole sum because each step adds an integer before dividing. t stays
// below unit, so nothing overflows for units up to an hour.
std::uint64_t scaledFraction(std::string_view digits, std::uint64_t unit) {
  std::uint64_t t = 0;
  for (std::size_t i = digits.size(); i > 0; --i) {
    t = (static_cast<std::uint64_t>(digits[i - 1] - '0') * unit + t) / 10;
  }
  return t;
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
  // Integer arithmetic throughout, so every fraction gives the exact
  // nanoseconds rounded down: "0.000000001s" is 1ns, ".777777777777777777h"
  // 2799999999999ns.
  const std::string orig(text);
  auto invalid = [&] { return Fail(Errorf("time: invalid duration \"{}\"", orig)); };
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(isDigit(s.front()) || s.front() == '.')) return invalid();
    // The integer part; it must not overflow.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: its digits are kept as text and scaled by the unit
    // below, exactly.
    std::string_view frac;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      std::size_t k = 0;
      while (k < s.size() && isDigit(s[k])) ++k;
      frac = s.substr(0, k);
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();
    std::size_t j = 0;
    while (j < s.size() && !isDigit(s[j]) && s[j] != '.') ++j;
    if (j == 0) return Fail(Errorf("time: missing unit in duration \"{}\"", orig));
    std::string_view unitText = s.substr(0, j);
    s.remove_prefix(j);
    std::uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000;
    else if (unitText == "m") unit = 60ULL * 1000000000;
    else if (unitText == "h") unit = 3600ULL * 1000000000;
    else return Fail(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unitText, orig));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (!frac.empty()) {
      v += scaledFraction(frac, unit);
      if (v > kLimit) return invalid();
    }
    // Both are at most 2^63: their sum could wrap to a small number.
    if (v > kLimit - total) return invalid();
    total += v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace corvane::utils
