/*
 * Turns a message into its one-line text by walking it with protobuf reflection, and reads text
 * back through protobuf's own parser. Output is appended to a single string: writeMessage picks
 * the fields to show, writeEntry puts name and separators around a value, and writeValue formats
 * it, calling writeMessage again for a sub-message. Map fields leave that path for writeMap, which
 * sorts before writing. Signatures cover the result, so changing a separator, an order or a number
 * form breaks verification against peers.
 */
#include "comms/mixmessages/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <fmt/format.h>

namespace corvane::mixmessages {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void writeQuoted(std::string& out, std::string_view bytes) {
  out += '"';
  // The loop variable is unsigned so that the shifts below see 0 to 255: byte 0xFF gives the
  // digits 3, 7, 7, where a sign-extended value would give 7, 7, 7.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += '\\';
          out += static_cast<char>('0' + ((c >> 6) & 7));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        }
    }
  }
  out += '"';
}

// Shortest digits that read back, laid out as %g does with a precision of 6
// for the choice of form: exponent form when the decimal exponent is below
// -4 or at least 6, with a sign and at least two exponent digits.
template <typename F>
void writeFloat(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  // Shortest is judged for the type F, so a float 0.1 prints as 0.1; widened to double first it
  // would print 0.10000000149011612.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (neg) out += '-';
  // 1500000 has digits 15 and exp 6, and is written 1.5e+06; 150000 has exp 5 and is written out
  // in full.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  // With digits 125, exp 1 gives dp 2 and 12.5; exp 4 gives dp 5 and pads to 12500; exp -3 gives
  // dp -2 and 0.00125, two of its zeros coming from -dp.
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<std::size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
}

void writeMessage(std::string& out, const Message& m);

// One value of field f: the element at `index` for a repeated field, the
// value itself for a singular one (index < 0).
void writeValue(std::string& out, const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      writeFloat(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      writeFloat(out, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Read as a plain number, because a proto3 field may hold a value this schema has no name
      // for; the lookup then returns null and the number is printed.
      int n = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      const auto* v = f->enum_type()->FindValueByNumber(n);
      out += v != nullptr ? v->name() : std::to_string(n);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // The accessor may build the string in scratch and return a reference to it, so scratch has
      // to live as long as s.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      writeQuoted(out, s);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      out += '<';
      writeMessage(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      out += '>';
      break;
  }
}

void writeEntry(std::string& out, const Message& m, const FieldDescriptor* f, int index) {
  out += f->name();
  out += ':';
  writeValue(out, m, f, index);
  // The space ends the entry rather than separating two, so it also follows the last field and is
  // part of the signed text.
  out += ' ';
}

// Orders two map-entry keys (integral, bool or string).
bool keyLess(const Message& a, const Message& b, const FieldDescriptor* k) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  switch (k->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return ra->GetInt32(a, k) < rb->GetInt32(b, k);
    case FieldDescriptor::CPPTYPE_INT64: return ra->GetInt64(a, k) < rb->GetInt64(b, k);
    case FieldDescriptor::CPPTYPE_UINT32: return ra->GetUInt32(a, k) < rb->GetUInt32(b, k);
    case FieldDescriptor::CPPTYPE_UINT64: return ra->GetUInt64(a, k) < rb->GetUInt64(b, k);
    case FieldDescriptor::CPPTYPE_BOOL: return ra->GetBool(a, k) < rb->GetBool(b, k);
    case FieldDescriptor::CPPTYPE_STRING: return ra->GetString(a, k) < rb->GetString(b, k);
    default: return false;
  }
}

// A map field: one entry per key in key order, each writing key and value
// even when they are zero.
void writeMap(std::string& out, const Message& m, const FieldDescriptor* f) {
  // Reflection presents a map as a repeated field of entry messages in no dependable order, so
  // without the sort equal maps could give different text. Indexes are sorted instead of entries
  // because the message is const.
  const Reflection* r = m.GetReflection();
  int n = r->FieldSize(m, f);
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return keyLess(r->GetRepeatedMessage(m, f, a), r->GetRepeatedMessage(m, f, b), key);
  });
  for (int i : order) {
    const Message& entry = r->GetRepeatedMessage(m, f, i);
    out += f->name();
    out += ":<";
    // Index -1 selects the singular getters, which return the default for an unset field;
    // bypassing the HasField test is what makes a zero key or value appear.
    writeEntry(out, entry, key, -1);
    writeEntry(out, entry, value, -1);
    out += "> ";
  }
}

void writeMessage(std::string& out, const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  // Descriptor order is declaration order; Reflection::ListFields would give field-number order,
  // and so different text when the two differ.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Maps are tested first because protobuf also reports them as repeated.
    if (f->is_map()) {
      writeMap(out, m, f);
    } else if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      for (int j = 0; j < n; ++j) writeEntry(out, m, f, j);
    } else if (r->HasField(m, f)) {
      writeEntry(out, m, f, -1);
    }
  }
}

class CollectErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (first_.empty()) first_ = fmt::format("line {} column {}: {}", line + 1, column + 1, message);
  }
  void AddWarning(int, int, const std::string&) override {}
  const std::string& First() const { return first_; }

 private:
  std::string first_;
};

}  // namespace

std::string CompactTextString(const Message& message) {
  std::string out;
  writeMessage(out, message);
  return out;
}

Status UnmarshalText(std::string_view text, Message& message) {
  message.Clear();
  // ArrayInputStream takes its size as an int, so a larger text is refused before the cast below
  // could change its length.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    return Fail(Errorf("could not parse {} text: input too large", message.GetTypeName()));
  }
  CollectErrors errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  google::protobuf::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  if (!parser.Parse(&input, &message)) {
    // Parsing fills the message as it goes, so a failure halfway can leave fields set.
    message.Clear();
    return Fail(Errorf("could not parse {} text: {}", message.GetTypeName(), errors.First()));
  }
  return Ok();
}

}  // namespace corvane::mixmessages
