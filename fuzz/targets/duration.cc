// ParseDuration against a reference that computes every number exactly with
// GMP: the same grammar (an optional sign, then numbers with units; "0"
// alone), each number's integer part, fraction and unit multiplied out as
// big integers and rounded down, and the same limits (an integer part or a
// number above 2^63, a running total above 2^63, a positive total of 2^63).
// Accepted texts must agree to the nanosecond and errors must name the same
// fault; what ParseDuration accepts must print (DurationString) to a text
// that reads back to the same value.
#include <gmp.h>

#include <string>

#include "fuzz.h"
#include "primitives/utils/duration.h"

namespace {

using corvane::fuzz::Check;

struct Big {
  mpz_t v;
  Big() { mpz_init(v); }
  ~Big() { mpz_clear(v); }
  Big(const Big&) = delete;
  Big& operator=(const Big&) = delete;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds of the text, or the kind of error ParseDuration must report:
// 'i' invalid, 'm' missing unit, 'u' unknown unit.
struct Outcome {
  char error = 0;
  long long ns = 0;
};

Outcome reference(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {};
  if (s.empty()) return {'i'};
  Big limit, total, term, frac, scale;
  mpz_ui_pow_ui(limit.v, 2, 63);
  while (!s.empty()) {
    if (!(isDigit(s[0]) || s[0] == '.')) return {'i'};
    std::size_t i = 0;
    while (i < s.size() && isDigit(s[i])) ++i;
    std::string intDigits(s.substr(0, i));
    s.remove_prefix(i);
    if (!intDigits.empty()) {
      mpz_set_str(term.v, intDigits.c_str(), 10);
      if (mpz_cmp(term.v, limit.v) > 0) return {'i'};
    } else {
      mpz_set_ui(term.v, 0);
    }
    std::string fracDigits;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t k = 0;
      while (k < s.size() && isDigit(s[k])) ++k;
      fracDigits = std::string(s.substr(0, k));
      s.remove_prefix(k);
    }
    if (intDigits.empty() && fracDigits.empty()) return {'i'};
    std::size_t j = 0;
    while (j < s.size() && !isDigit(s[j]) && s[j] != '.') ++j;
    if (j == 0) return {'m'};
    std::string_view unitText = s.substr(0, j);
    s.remove_prefix(j);
    unsigned long long unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000;
    else if (unitText == "m") unit = 60000000000ULL;
    else if (unitText == "h") unit = 3600000000000ULL;
    else return {'u'};
    mpz_mul_ui(term.v, term.v, unit);
    if (mpz_cmp(term.v, limit.v) > 0) return {'i'};
    if (!fracDigits.empty()) {
      mpz_set_str(frac.v, fracDigits.c_str(), 10);
      mpz_mul_ui(frac.v, frac.v, unit);
      mpz_ui_pow_ui(scale.v, 10, fracDigits.size());
      mpz_fdiv_q(frac.v, frac.v, scale.v);
      mpz_add(term.v, term.v, frac.v);
      if (mpz_cmp(term.v, limit.v) > 0) return {'i'};
    }
    mpz_add(total.v, total.v, term.v);
    if (mpz_cmp(total.v, limit.v) > 0) return {'i'};
  }
  if (neg) {
    mpz_neg(total.v, total.v);
  } else if (mpz_cmp(total.v, limit.v) == 0) {
    return {'i'};
  }
  return {0, static_cast<long long>(mpz_get_si(total.v))};
}

char errorKind(const std::string& text) {
  if (text.starts_with("time: invalid duration")) return 'i';
  if (text.starts_with("time: missing unit")) return 'm';
  if (text.starts_with("time: unknown unit")) return 'u';
  return '?';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  auto got = corvane::utils::ParseDuration(text);
  const Outcome want = reference(text);
  if (want.error != 0) {
    Check(!got.has_value(), "a text the reference refuses was accepted");
    Check(errorKind(got.error().Text()) == want.error, "the error names another fault than the reference's");
    return 0;
  }
  Check(got.has_value(), "a text the reference accepts was refused");
  Check(got->count() == want.ns, "the value differs from the exact reference");
  auto back = corvane::utils::ParseDuration(corvane::utils::DurationString(*got));
  Check(back.has_value() && *back == *got, "DurationString does not read back to the same value");
  return 0;
}
