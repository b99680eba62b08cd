/*
 * Produces JSON text by appending to a single output. Writer keeps a stack with one entry count
 * for each open container, and Key and Element use it to place commas and indentation. The value
 * methods append just the value, so inside a container a Key or Element call must come before each
 * value, nested containers included. Strings and keys go through AppendQuoted, and floating-point
 * numbers through FormatDouble, which can refuse a value.
 */
#include "primitives/json/writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace corvane::json {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  // The narrower second-byte ranges here and below keep out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4).
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // Stray continuation bytes, C0, C1 and F5 upward can't start a sequence.
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// True for the ASCII bytes written as they stand.
constexpr bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Escapes escapes) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes are copied at once.
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // The text may end with a plain run; going on would read past its end.
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (escapes == Escapes::kShortBF) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      // Only one byte is skipped, so each byte of a broken sequence gets its own replacement: a
      // lone E2 80 gives two.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in some readers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

Result<std::string> FormatDouble(double v) {
  // JSON has no notation for NaN or the infinities, so they are refused before any formatting.
  if (std::isnan(v)) return Fail(Error::New("json: unsupported value: NaN"));
  if (std::isinf(v)) {
    return Fail(Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  // The shortest digits that read back to v, as d.ddde[+-]xx. The fixed
  // form is laid out from these digits: std::chars_format::fixed would
  // print every digit of the exact value above 2^53 (72057594037927936
  // where the shortest digits give 72057594037927940).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc{}) return Fail(Error::New("json: cannot format number"));
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  // Taken from the text, not from a comparison with zero, so negative zero keeps its sign and
  // comes out as -0.
  std::string sign = sci.front() == '-' ? "-" : "";
  std::string digits;
  for (char c : sci.substr(sign.size(), e - sign.size())) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view expText = sci.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);

  double a = std::fabs(v);
  // Zero is excluded because it would otherwise fall under the lower limit and be written with an
  // exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form: e-07 becomes e-7; positive exponents keep two digits.
    std::string s(sci);
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    return s;
  }
  // Fixed form: the point goes after exp10 + 1 digits.
  std::string s = sign;
  int point = exp10 + 1;
  int n = static_cast<int>(digits.size());
  // Three layouts. 0.0125 has digits 125 and point -1, giving "0." + "0" + "125". 1500 has digits
  // 15 and point 4, so two zeros are added. 12.5 has digits 125 and point 2, so the point goes
  // inside.
  if (point <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-point), '0');
    s += digits;
  } else if (point >= n) {
    s += digits;
    s.append(static_cast<std::size_t>(point - n), '0');
  } else {
    s.append(digits, 0, static_cast<std::size_t>(point));
    s.push_back('.');
    s.append(digits, static_cast<std::size_t>(point));
  }
  return s;
}

void Writer::separate() {
  // A top-level value has no container, so it gets neither comma nor line break.
  if (counts_.empty()) return;
  // Tested before the count goes up, so the first entry gets no comma.
  if (counts_.back() > 0) out_.push_back(',');
  ++counts_.back();
  if (indent_) {
    out_.push_back('\n');
    out_.append(counts_.size(), '\t');
  }
}

void Writer::open(char c) {
  out_.push_back(c);
  counts_.push_back(0);
}

// Needs an open container, since back() on an empty stack is undefined. The matching bracket type
// is not checked.
void Writer::close(char c) {
  int n = counts_.back();
  counts_.pop_back();
  // The pop above comes first so that the bracket lines up one level further out than the entries.
  // An empty container stays on one line, as {} or [].
  if (indent_ && n > 0) {
    out_.push_back('\n');
    out_.append(counts_.size(), '\t');
  }
  out_.push_back(c);
}

void Writer::BeginObject() { open('{'); }
void Writer::EndObject() { close('}'); }
void Writer::BeginArray() { open('['); }
void Writer::EndArray() { close(']'); }

// The value must follow directly, without an Element call, which would put a separator between key
// and value.
void Writer::Key(std::string_view key) {
  separate();
  AppendQuoted(out_, key, escapes_);
  out_ += indent_ ? ": " : ":";
}

void Writer::Element() { separate(); }

void Writer::String(std::string_view s) { AppendQuoted(out_, s, escapes_); }

void Writer::Int(std::int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion can't run out
  // of room and r.ec needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// On failure nothing is appended, so a Key written just before is left without its value.
Status Writer::Double(double v) {
  auto s = FormatDouble(v);
  if (!s) return Fail(s.error());
  out_ += *s;
  return Ok();
}

void Writer::Null() { out_ += "null"; }

}  // namespace corvane::json
