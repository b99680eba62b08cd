// The JSON writer of the measurement records.
//
// Written by hand rather than with nlohmann/json because the records must
// come out byte for byte in the form the network's nodes exchange and write
// to metrics files: keys in declaration order, the characters <, > and &
// and U+2028/U+2029 escaped as \u003c-style sequences, invalid UTF-8 as
// \ufffd, doubles with the shortest digits that read back to the same
// value (std::to_chars) in fixed notation unless the magnitude is below
// 1e-6 or at least 1e21, and an indented form with one tab per level and
// ": " after keys. nlohmann/json orders, escapes and formats numbers
// differently. Not thread safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::measure {

class JSONWriter {
 public:
  explicit JSONWriter(bool indent) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Starts a member of the current object.
  void Key(std::string_view key);
  // Starts an element of the current array.
  void Element();

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // Fails for NaN and infinities, which JSON cannot carry.
  Status Double(double v);
  void Null();

  std::string Take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void separate();

  bool indent_;
  std::string out_;
  std::vector<int> counts_;  // members/elements written per open level
};

// The escaped, quoted form of `s`.
void AppendQuoted(std::string& out, std::string_view s);
// The number text of `v`; fails for NaN and infinities.
Result<std::string> FormatDouble(double v);

}  // namespace corvane::measure
