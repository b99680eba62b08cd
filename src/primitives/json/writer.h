// The byte-exact JSON writer of the node's network-facing documents: the
// measurement records and the network definition document.
//
// Written by hand rather than with nlohmann/json because these documents
// are compared, hashed and signed byte for byte by the network's nodes:
// keys in declaration order, the characters <, > and & and U+2028/U+2029
// escaped as \u003c-style sequences, invalid UTF-8 as \ufffd, doubles with
// the shortest digits that read back to the same value (std::to_chars) in
// fixed notation unless the magnitude is below 1e-6 or at least 1e21, and
// an indented form with one tab per level and ": " after keys.
// nlohmann/json orders, escapes and formats numbers differently; it is used
// for reading only.
//
// The two documents differ in one escape: the measurement records write
// backspace and form feed as \b and \f, the network definition as \u0008
// and \u000c (Escapes). Not thread safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::json {

// How backspace (0x08) and form feed (0x0C) are written. Every other
// control character is \u00xx; the double quote, the backslash, line feed,
// carriage return and tab always have their short forms.
enum class Escapes {
  kShortBF,    // \b and \f
  kUnicodeBF,  // \u0008 and \u000c
};

class Writer {
 public:
  explicit Writer(bool indent, Escapes escapes = Escapes::kShortBF) : indent_(indent), escapes_(escapes) {}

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
  // Appends already formed JSON text (a number or literal) as it stands.
  void Raw(std::string_view text) { out_ += text; }

  std::string Take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void separate();

  bool indent_;
  Escapes escapes_;
  std::string out_;
  std::vector<int> counts_;  // members/elements written per open level
};

// Appends the escaped, quoted form of `s` to `out`.
void AppendQuoted(std::string& out, std::string_view s, Escapes escapes = Escapes::kShortBF);
// The number text of `v`; fails for NaN and infinities.
Result<std::string> FormatDouble(double v);

}  // namespace corvane::json
