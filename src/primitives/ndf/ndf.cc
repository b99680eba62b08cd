/*
 * Reads, writes and binary-encodes the network definition document. Reading has two steps:
 * TreeBuilder turns the parser's events into a Value tree, then the read functions apply each
 * object's members to the fields, moving strings out, so a tree is good for one reading. Marshal()
 * writes JSON with a fixed key order, and Serialize() joins the raw fields after a binary
 * timestamp. DecodeNDF() splits the signature line from the JSON before it calls Unmarshal().
 * Failures come back as Results, except that Serialize() ends the process on a zone offset it
 * cannot encode.
 */
#include "primitives/ndf/ndf.h"

#include <array>
#include <chrono>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "primitives/json/time.h"
#include "primitives/json/writer.h"
#include "primitives/log/log.h"

namespace corvane::ndf {

namespace {

// ---------------------------------------------------------------- reading
//
// nlohmann/json parses; its SAX events build this small tree, which keeps
// an object's members in their order with repeated keys, so that members
// are applied one after another as they stand in the text.

struct Value {
  // The parser reports a whole number written with a minus sign as Integer, one without as
  // Unsigned, and one too large for 64 bits as Float. Bool and Float keep no value, since the
  // readers need just their kind for error texts.
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string str;            // String
  // For an Object, keys[i] names items[i]; for an Array this stays empty.
  std::vector<std::string> keys;  // Object member names, in order
  std::vector<Value> items;       // Array elements, or Object member values
};

// Documents nest a few levels; the bound keeps a hostile text from
// building a tree too deep to free.
constexpr std::size_t kMaxDepth = 10000;

// An event adds a finished value to the innermost open container, or opens or closes one. key()
// arrives before its value's event, which keeps names and items in step. Returning false stops the
// parse, with the reason left in `error`.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool) override {
    Value v;
    v.kind = Value::Kind::Bool;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t x) override {
    Value v;
    v.kind = Value::Kind::Integer;
    v.i = x;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t x) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.u = x;
    return put(std::move(v));
  }
  bool number_float(number_float_t, const string_t&) override {
    Value v;
    v.kind = Value::Kind::Float;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.str = std::move(s);
    return put(std::move(v));
  }
  // JSON text cannot raise this event, but the base class declares it pure virtual.
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    stack_.back()->keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Returns the address where the value now lives, so that open() can push it. The address holds
  // only until the parent receives its next item, which may move the others.
  Value* add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* parent = stack_.back();
    parent->items.push_back(std::move(v));
    return &parent->items.back();
  }
  bool put(Value v) {
    add(std::move(v));
    return true;
  }
  bool open(Value::Kind kind) {
    // Checked before the container is added: 10000 nested brackets pass and the next one is
    // refused.
    if (stack_.size() >= kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(add(std::move(v)));
    return true;
  }
  // The open containers; each points into its parent's items, which do not
  // move while the container is open (only the innermost one grows).
  std::vector<Value*> stack_;
};

Result<Value> parseTree(std::string_view text) {
  TreeBuilder b;
  bool ok = false;
  try {
    // The parser is strict by default, so anything but white space after the value is an error
    // too. A syntax error arrives as false with the text in b.error; the catch covers what is
    // thrown instead, such as a failed allocation.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
  if (!ok) return Fail(Errorf("invalid JSON: {}", b.error));
  // The explicit move is needed because root is a member of a local, which would otherwise be
  // copied.
  return std::move(b.root);
}

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Integer:
    case Value::Kind::Unsigned:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

Error typeError(const Value& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v.kind), field, want);
}

// Key comparison without regard to case: ASCII letters, and the two
// non-ASCII letters whose case partners are ASCII (U+017F long s and
// U+212A Kelvin sign).
std::string fold(std::string_view key) {
  // Works on the UTF-8 bytes, so the result can be shorter than the key. Tls_Certificate becomes
  // tls_certificate, and an "address" spelled with a long s still matches. Near the end substr()
  // returns fewer bytes, so a cut-off sequence compares unequal and is copied unchanged.
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Applies each member of an object to the field whose name it matches.
// `apply(foldedKey, value)` returns false for keys it does not know.
template <typename F>
Status members(Value& v, std::string_view field, std::string_view type, F&& apply) {
  // A null leaves the target untouched and is not an error, which also makes a null list element a
  // default-constructed one.
  if (v.kind == Value::Kind::Null) return Ok();
  if (v.kind != Value::Kind::Object) return Fail(typeError(v, field, type));
  for (std::size_t i = 0; i < v.keys.size(); ++i) {
    // A repeated key is applied again in text order, so a later string replaces an earlier one
    // while repeated nested objects merge member by member. A failure ends the walk with the
    // earlier members already applied.
    if (auto st = apply(fold(v.keys[i]), v.items[i]); !st) return st;
  }
  return Ok();
}

// Null keeps what `out` already holds, so a repeated key whose second value is null does not erase
// the first.
Status readString(Value& v, std::string_view field, std::string& out) {
  if (v.kind == Value::Kind::Null) return Ok();
  if (v.kind != Value::Kind::String) return Fail(typeError(v, field, "string"));
  out = std::move(v.str);
  return Ok();
}

// Accepts base64 text or an array of byte values. Unlike in readString(), null clears the field,
// since Bytes can be absent.
Status readBytes(Value& v, std::string_view field, Bytes& out) {
  switch (v.kind) {
    case Value::Kind::Null:
      out.reset();
      return Ok();
    case Value::Kind::String: {
      auto decoded = id::DecodeBase64(v.str);
      if (!decoded) return Fail(Wrapf(decoded.error(), "json: field {}", field));
      out = std::move(*decoded);
      return Ok();
    }
    case Value::Kind::Array: {
      std::vector<std::uint8_t> bytes;
      bytes.reserve(v.items.size());
      for (const Value& e : v.items) {
        // A null element counts as zero: [1,null,255] gives the bytes 01 00 FF.
        if (e.kind == Value::Kind::Null) {
          bytes.push_back(0);
        } else if (e.kind == Value::Kind::Unsigned && e.u <= 255) {
          bytes.push_back(static_cast<std::uint8_t>(e.u));
        } else if (e.kind == Value::Kind::Integer && e.i >= 0 && e.i <= 255) {
          // Integer means the text had a minus sign, so the one number that gets here is -0, read
          // as 0.
          bytes.push_back(static_cast<std::uint8_t>(e.i));
        } else {
          return Fail(Errorf("json: cannot unmarshal {} into field {} of type uint8",
                             e.kind == Value::Kind::Integer || e.kind == Value::Kind::Unsigned ||
                                     e.kind == Value::Kind::Float
                                 ? "number out of range"
                                 : kindName(e.kind),
                             field));
        }
      }
      out = std::move(bytes);
      return Ok();
    }
    default:
      return Fail(typeError(v, field, "[]uint8"));
  }
}

Status readTime(Value& v, Time& out) {
  if (v.kind == Value::Kind::Null) return Ok();
  if (v.kind != Value::Kind::String) return Fail(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
  auto t = json::ParseRFC3339(v.str);
  if (!t) return Fail(t.error());
  // Time counts seconds from year 1, so 1970-01-01T00:00:00Z is stored as 62135596800.
  out.Seconds = t->UnixSeconds + json::kUnixFromYearOne;
  out.Nanos = t->Nanos;
  // "Z" and "+00:00" are kept apart although both have offset 0: Serialize() encodes the first as
  // -1 and the second as 0.
  out.UTC = t->Zulu;
  out.Offset = t->Zulu ? 0 : t->OffsetSeconds;
  return Ok();
}

// Null makes the list absent, while an empty array makes it present and empty. Elements are read
// into a separate list that replaces `out` at the end, so a failing element leaves `out` as it was
// and a repeated key replaces the list rather than extending it.
template <typename T, typename F>
Status readList(Value& v, std::string_view field, std::optional<std::vector<T>>& out, F&& readOne) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return Ok();
  }
  if (v.kind != Value::Kind::Array) return Fail(typeError(v, field, "list"));
  std::vector<T> list(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (auto st = readOne(v.items[i], list[i]); !st) return st;
  }
  out = std::move(list);
  return Ok();
}

// Shared by the types that have just Address and TlsCertificate. The keys arrive folded by
// members(), so a name compared here must be in lower case or it cannot match.
template <typename T>
Status readEndpoint(Value& v, std::string_view type, T& out) {
  return members(v, type, type, [&](const std::string& k, Value& m) -> Status {
    if (k == "address") return readString(m, std::string(type) + ".Address", out.Address);
    if (k == "tls_certificate") return readString(m, std::string(type) + ".Tls_certificate", out.TlsCertificate);
    return Ok();
  });
}

Status readNode(Value& v, Node& out) {
  return members(v, "Nodes", "Node", [&](const std::string& k, Value& m) -> Status {
    if (k == "id") return readBytes(m, "Node.Id", out.ID);
    if (k == "address") return readString(m, "Node.Address", out.Address);
    if (k == "tls_certificate") return readString(m, "Node.Tls_certificate", out.TlsCertificate);
    return Ok();
  });
}

Status readGroup(Value& v, std::string_view field, Group& out) {
  return members(v, field, "Group", [&](const std::string& k, Value& m) -> Status {
    if (k == "prime") return readString(m, "Group.Prime", out.Prime);
    if (k == "small_prime") return readString(m, "Group.Small_prime", out.SmallPrime);
    if (k == "generator") return readString(m, "Group.Generator", out.Generator);
    return Ok();
  });
}

Status readDefinition(Value& v, NetworkDefinition& out) {
  return members(v, "NetworkDefinition", "NetworkDefinition", [&](const std::string& k, Value& m) -> Status {
    if (k == "timestamp") return readTime(m, out.Timestamp);
    if (k == "gateways") {
      return readList(m, "Gateways", out.Gateways,
                      [](Value& e, Gateway& g) { return readEndpoint(e, "Gateway", g); });
    }
    if (k == "nodes") return readList(m, "Nodes", out.Nodes, readNode);
    if (k == "registration") return readEndpoint(m, "Registration", out.Registration);
    if (k == "notification") return readEndpoint(m, "Notification", out.Notification);
    if (k == "udb") {
      return members(m, "Udb", "UDB", [&](const std::string& uk, Value& um) -> Status {
        if (uk == "id") return readBytes(um, "UDB.Id", out.UDB.ID);
        return Ok();
      });
    }
    if (k == "e2e") return readGroup(m, "E2e", out.E2E);
    if (k == "cmix") return readGroup(m, "Cmix", out.CMIX);
    return Ok();
  });
}

// ---------------------------------------------------------------- writing

void writeBytes(json::Writer& w, const Bytes& b) {
  // Keeps absent bytes apart from empty ones: null against an empty string.
  if (!b) {
    w.Null();
  } else {
    w.String(id::detail::base64Encode(*b));
  }
}

template <typename T>
void writeEndpoint(json::Writer& w, const T& e) {
  w.BeginObject();
  w.Key("Address");
  w.String(e.Address);
  w.Key("Tls_certificate");
  w.String(e.TlsCertificate);
  w.EndObject();
}

void writeGroup(json::Writer& w, const Group& g) {
  w.BeginObject();
  w.Key("Prime");
  w.String(g.Prime);
  w.Key("Small_prime");
  w.String(g.SmallPrime);
  w.Key("Generator");
  w.String(g.Generator);
  w.EndObject();
}

// Undoes the shift that readTime() applies. With UTC set, the stored Offset is ignored.
Result<std::string> formatTime(const Time& t) {
  return json::FormatRFC3339(t.Seconds - json::kUnixFromYearOne, t.Nanos, t.UTC ? 0 : t.Offset);
}

// Most significant byte first: 0x0102 in four bytes gives 00 00 01 02. Bits above the requested
// width are dropped.
void appendBE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void appendText(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Absent and empty bytes both add nothing, so the binary form does not tell them apart.
void appendBytes(std::vector<std::uint8_t>& out, const Bytes& b) {
  if (b) out.insert(out.end(), b->begin(), b->end());
}

// Trims white space as Unicode defines it (ASCII blanks and controls \t to
// \r, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from both ends.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches no pattern below, so a sequence cut off by the end of
  // the text is not taken for a space.
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
  if (c == 0xE2 && b(i + 1) == 0x80 &&
      ((b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = spaceAt(s, 0)) > 0;) s.remove_prefix(n);
  while (!s.empty()) {
    std::size_t cut = 0;
    // The last character starts at one of the last three bytes (the widest
    // space is three bytes long).
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      // The space must fill exactly the last `len` bytes. In a text ending in a blank and "x", the
      // try at length 2 finds the one-byte blank, 1 is not 2, and the x stays. An ending of E2 80
      // A8 fails at lengths 1 and 2 and is cut at 3.
      if (spaceAt(s, s.size() - len) == len) {
        cut = len;
        break;
      }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- types

Time TimeFromSys(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so instants before 1970 can leave a negative remainder.
  // Borrowing a second brings it into 0 to 999999999: one nanosecond before 1970 goes from 0 and
  // -1 to -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  Time out;
  out.Seconds = secs + json::kUnixFromYearOne;
  out.Nanos = static_cast<std::uint32_t>(frac);
  return out;
}

id::Node Node::GetNodeId() const {
  static const std::vector<std::uint8_t> none;
  // An absent ID is passed on as an empty byte vector. Both branches name a const vector, so
  // choosing between them copies nothing.
  return id::NewNodeFromBytes(ID ? *ID : none);
}

id::Gateway Node::GetGatewayId() const { return GetNodeId().NewGateway(); }

// Goes through writeGroup() with the escapes Marshal() uses, so the text equals the group's part
// of the whole document.
std::string Group::String() const {
  json::Writer w(false, json::Escapes::kUnicodeBF);
  writeGroup(w, *this);
  return w.Take();
}

// The timestamp is the one part that can fail, for a year the text form cannot hold; the text
// begun so far is then discarded.
Result<std::string> NetworkDefinition::Marshal() const {
  json::Writer w(false, json::Escapes::kUnicodeBF);
  w.BeginObject();
  w.Key("Timestamp");
  auto ts = formatTime(Timestamp);
  if (!ts) return Fail(Wrap(ts.error(), "cannot write the timestamp"));
  w.String(*ts);
  w.Key("Gateways");
  // An absent list is written as null and an empty one as an array without elements, the same
  // difference readList() keeps.
  if (!Gateways) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& g : *Gateways) {
      w.Element();
      writeEndpoint(w, g);
    }
    w.EndArray();
  }
  w.Key("Nodes");
  if (!Nodes) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& n : *Nodes) {
      w.Element();
      w.BeginObject();
      w.Key("Id");
      writeBytes(w, n.ID);
      w.Key("Address");
      w.String(n.Address);
      w.Key("Tls_certificate");
      w.String(n.TlsCertificate);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("Registration");
  writeEndpoint(w, Registration);
  w.Key("Notification");
  writeEndpoint(w, Notification);
  w.Key("Udb");
  w.BeginObject();
  w.Key("Id");
  writeBytes(w, UDB.ID);
  w.EndObject();
  w.Key("E2e");
  writeGroup(w, E2E);
  w.Key("Cmix");
  writeGroup(w, CMIX);
  w.EndObject();
  return w.Take();
}

// The fields are joined without lengths or separators, so the order of the calls below is the
// format; moving one changes the bytes. The timestamp takes the first 15 bytes: 1 for the version,
// 8 for seconds, 4 for nanoseconds and 2 for the offset.
std::vector<std::uint8_t> NetworkDefinition::Serialize() const {
  std::vector<std::uint8_t> out;
  // The binary timestamp: version 1, seconds since year 1, nanoseconds,
  // zone offset in minutes (-1 for UTC).
  std::int16_t offsetMin = -1;
  if (!Timestamp.UTC) {
    const std::int32_t off = Timestamp.Offset;
    if (off % 60 != 0) {
      log::Fatalf("Failed to marshal NetworkDefinition timestamp: {}",
                  "zone offset is not a whole number of minutes");
    }
    // An offset of 7200 seconds gives 120 minutes, written as 00 78. One minute west of UTC is
    // refused because its -1 is the mark for UTC and would read back as that.
    const std::int32_t minutes = off / 60;
    if (minutes < std::numeric_limits<std::int16_t>::min() || minutes > std::numeric_limits<std::int16_t>::max() ||
        minutes == -1) {
      log::Fatalf("Failed to marshal NetworkDefinition timestamp: {}", "zone offset outside the binary form");
    }
    offsetMin = static_cast<std::int16_t>(minutes);
  }
  out.push_back(1);
  // The cast keeps the two's complement bits, so seconds before year 1 are written too: -1 becomes
  // eight FF bytes.
  appendBE(out, static_cast<std::uint64_t>(Timestamp.Seconds), 8);
  appendBE(out, Timestamp.Nanos, 4);
  appendBE(out, static_cast<std::uint16_t>(offsetMin), 2);
  if (Gateways) {
    for (const auto& g : *Gateways) {
      appendText(out, g.Address);
      appendText(out, g.TlsCertificate);
    }
  }
  if (Nodes) {
    for (const auto& n : *Nodes) {
      appendBytes(out, n.ID);
      appendText(out, n.Address);
      appendText(out, n.TlsCertificate);
    }
  }
  appendText(out, Registration.Address);
  appendText(out, Registration.TlsCertificate);
  appendBytes(out, UDB.ID);
  // The generator comes before the small prime here, whereas the JSON form has them the other way
  // round.
  for (const Group* g : {&E2E, &CMIX}) {
    appendText(out, g->Prime);
    appendText(out, g->Generator);
    appendText(out, g->SmallPrime);
  }
  return out;
}

// Returns a copy whose nodes keep just their IDs, with address and certificate emptied. Number and
// order of the nodes stay the same, and the gateways are copied whole.
NetworkDefinition NetworkDefinition::StripNdf() const {
  NetworkDefinition out;
  out.Timestamp = Timestamp;
  out.Gateways = Gateways;
  if (Nodes) {
    // Makes the list present even when it has no nodes, so an empty list does not turn into an
    // absent one.
    out.Nodes.emplace();
    out.Nodes->reserve(Nodes->size());
    for (const auto& n : *Nodes) out.Nodes->push_back(Node{n.ID, "", ""});
  }
  out.Registration = Registration;
  out.Notification = Notification;
  out.UDB = UDB;
  out.E2E = E2E;
  out.CMIX = CMIX;
  return out;
}

// Fields the text does not mention keep their defaults, and a bare null yields a default
// definition instead of an error. On failure the partly filled definition is dropped.
Result<NetworkDefinition> Unmarshal(std::string_view text) {
  auto tree = parseTree(text);
  if (!tree) return Fail(tree.error());
  NetworkDefinition out;
  if (auto st = readDefinition(*tree, out); !st) return Fail(st.error());
  return out;
}

// Reads the JSON form that Group::String() writes, with the same tolerance for key case and
// unknown members as the full document.
Result<Group> UnmarshalGroup(std::string_view text) {
  auto tree = parseTree(text);
  if (!tree) return Fail(tree.error());
  Group out;
  if (auto st = readGroup(*tree, "Group", out); !st) return Fail(st.error());
  return out;
}

Result<Decoded> DecodeNDF(std::string_view text) {
  // Lines, split at each line feed.
  std::vector<std::string_view> lines;
  // At least one line is stored even for an empty text, which makes lines[closing] below valid.
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // From the last line up: the first line ending in "}" closes the JSON;
  // the non-empty line nearest below it is the signature.
  std::size_t closing = 0;
  std::string_view signature;
  // Each non-empty line passed on the way up overwrites the signature, so the one nearest the JSON
  // remains. For the lines "}", "abc" and an empty one, the empty line is skipped, "abc" is kept
  // and the brace ends the search. If no line ends in a brace, closing stays 0 and the first line
  // is taken as the JSON.
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::string_view line = trimSpace(lines[i]);
    if (!line.empty() && line.back() == '}') {
      closing = i;
      break;
    }
    if (!line.empty()) signature = line;
  }
  // The lines are views into `text`, so pointer subtraction gives the offset. The untrimmed line
  // is used: blanks or a carriage return after the brace stay with the JSON, where the parser
  // skips them.
  const std::size_t jsonEnd =
      static_cast<std::size_t>(lines[closing].data() + lines[closing].size() - text.data());
  Decoded out;
  // Decoded before the JSON is parsed, so when both are malformed the signature's error is the one
  // returned.
  auto sig = id::DecodeBase64(signature);
  if (!sig) return Fail(sig.error());
  out.Signature = std::move(*sig);
  auto def = Unmarshal(text.substr(0, jsonEnd));
  if (!def) return Fail(def.error());
  out.Ndf = std::move(*def);
  return out;
}

}  // namespace corvane::ndf
