/*
 * Holds a configuration gathered from bound options, the environment and a YAML file, and converts
 * its values on request. Every getter goes through Impl::find, which picks the winning source and
 * returns a Value that remembers whether it was text, an unquoted YAML scalar or a collection.
 * Unquoted scalars then pass through resolvePlain, while text is parsed directly. Values that do
 * not convert give zero, false or empty instead of an error, and TypeProblem exists to report
 * them. ReadConfig refuses self-containing documents before storing them, since the recursive
 * walks here depend on a finite tree.
 */
#include "server/cmd/conf/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <vector>
#include <sstream>

#include "primitives/utils/duration.h"
#include "primitives/utils/file.h"

namespace corvane::conf {
namespace {

// The cast to unsigned char matters: tolower is undefined for negative char values, which bytes of
// UTF-8 text can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty parts and returns at least one element: "a..b" gives "a", "" and "b", and an empty
// text gives one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Splits on runs of white space and, unlike split, drops empty parts, so leading, trailing and
// doubled spaces add nothing.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An integer in the forms Go's strconv accepts with base 0: optional sign,
// then decimal, 0x hex, 0o or leading-0 octal, 0b binary; "_" between digits.
// The magnitude must stay below 2^64.
struct Integer {
  bool negative;
  std::uint64_t magnitude;
};

std::optional<Integer> parseInteger(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  // Needs two characters, so a lone "0" stays decimal. A leading zero without a letter means
  // octal: "0755" is 493, and "08" is refused because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else base = 8;
  }
  if (prefixed) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  bool any = false;
  char prev = prefixed ? '_' : 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_' && !(prefixed && !any)) return std::nullopt;
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests before multiplying, since unsigned overflow would wrap silently. For base 10 and digit
    // 5 the largest v allowed is 1844674407370955161, which yields exactly 2^64 - 1.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    any = true;
    prev = c;
  }
  // Refuses a text without any digit and one that ends in an underscore, such as "10_".
  if (!any || prev == '_') return std::nullopt;
  return Integer{neg, v};
}

// Returns nothing when the number does not fit. The negative side reaches one further than the
// positive: magnitude 2^63 is valid only with a minus sign.
std::optional<std::int64_t> toInt64(const Integer& i) {
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (i.negative) {
    if (i.magnitude > limit + 1) return std::nullopt;
    // Negates in unsigned arithmetic, because the magnitude 2^63 has no positive int64 counterpart
    // to negate.
    return static_cast<std::int64_t>(~i.magnitude + 1);
  }
  if (i.magnitude > limit) return std::nullopt;
  return static_cast<std::int64_t>(i.magnitude);
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  std::string l = lower(t);
  if (l == "inf" || l == "+inf" || l == "infinity" || l == "+infinity") {
    return std::numeric_limits<double>::infinity();
  }
  if (l == "-inf" || l == "-infinity") return -std::numeric_limits<double>::infinity();
  if (l == "nan") return std::numeric_limits<double>::quiet_NaN();
  // strtod alone would also take hexadecimal floats and leading spaces; this filter limits it to
  // decimal notation.
  for (char c : t) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.2.3" ends early and is refused as a
  // whole.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// Removes a zero fraction: "10.00" reads as "10".
std::string trimZeroDecimal(std::string_view s) {
  bool foundZero = false;
  for (std::size_t i = s.size(); i > 0; --i) {
    switch (s[i - 1]) {
      case '.':
        // Reached only when everything after the point is zeros. "10.50" returns unchanged at the
        // 5, and "100" returns unchanged at the 1, as no point was met.
        if (foundZero) return std::string(s.substr(0, i - 1));
        return std::string(s);
      case '0':
        foundZero = true;
        break;
      default:
        return std::string(s);
    }
  }
  return std::string(s);
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// A found value: a text (from an option or the environment, or a quoted
// YAML scalar) or a YAML node.
struct Value {
  // The kind decides how a scalar is read. An unquoted yes in the file is true to GetBool, whereas
  // a quoted yes, or one from the environment, is Text and goes to parseBool, which does not know
  // it.
  enum class Kind { Text, Plain, Node } kind;
  std::string text;  // Text and Plain
  YAML::Node node;   // Node (sequences and mappings)
};

// What a plain YAML 1.1 scalar reads as.
struct Resolved {
  enum class Type { Null, Bool, Int, Float, String } type;
  bool b = false;
  Integer i{false, 0};
  double f = 0;
};

// The order of the tests settles the type: null, then boolean, integer and float, with String left
// when none fits. Integers come before floats so that "10" keeps its exact value; one too large
// for 64 bits falls through and becomes a Float.
Resolved resolvePlain(const std::string& s) {
  Resolved r{Resolved::Type::String};
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.type = Resolved::Type::Null;
    return r;
  }
  static const std::set<std::string> yes = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                                            "true", "True", "TRUE"};
  static const std::set<std::string> no = {"n", "N", "no", "No", "NO", "off", "Off", "OFF",
                                           "false", "False", "FALSE"};
  if (yes.contains(s) || no.contains(s)) {
    r.type = Resolved::Type::Bool;
    r.b = yes.contains(s);
    return r;
  }
  if (auto i = parseInteger(s)) {
    r.type = Resolved::Type::Int;
    r.i = *i;
    return r;
  }
  std::string l = lower(s);
  if (l == ".inf" || l == "+.inf" || l == "-.inf" || l == ".nan") {
    r.type = Resolved::Type::Float;
    r.f = l == ".nan" ? std::numeric_limits<double>::quiet_NaN()
                      : (l[0] == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
    return r;
  }
  // Requires a digit and nothing but number characters before trying a float. "1_000.5" loses its
  // underscore and reads as 1000.5, while "2024-01-01" passes this test but fails in parseFloat
  // and stays a String.
  if (s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_not_of("0123456789.eE+-_") == std::string::npos) {
    std::string t = s;
    t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
    if (auto f = parseFloat(t)) {
      r.type = Resolved::Type::Float;
      r.f = *f;
    }
  }
  return r;
}

std::optional<Integer> textInteger(const std::string& s) { return parseInteger(trimZeroDecimal(s)); }

// Text may carry a zero fraction, so "10.00" gives 10. Plain scalars convert by their resolved
// type, with true as 1 and false as 0. Lists, mappings and null give nothing.
std::optional<Integer> valueInteger(const Value& v) {
  if (v.kind == Value::Kind::Text) return textInteger(v.text);
  if (v.kind != Value::Kind::Plain) return std::nullopt;
  Resolved r = resolvePlain(v.text);
  switch (r.type) {
    case Resolved::Type::Int: return r.i;
    case Resolved::Type::Bool: return Integer{false, r.b ? 1u : 0u};
    case Resolved::Type::Float: {
      // Converting a double outside the uint64 range is undefined, so infinities, NaN and anything
      // from 1.8e19 up, just under 2^64, are refused first.
      if (!std::isfinite(r.f) || std::fabs(r.f) >= 1.8e19) return std::nullopt;
      // Drops the fraction toward zero: 2.9 becomes 2, and -2.9 becomes magnitude 2 with the
      // negative flag.
      double t = std::trunc(r.f);
      return Integer{t < 0, static_cast<std::uint64_t>(std::fabs(t))};
    }
    case Resolved::Type::String: return textInteger(v.text);
    case Resolved::Type::Null: return std::nullopt;
  }
  return std::nullopt;
}

// Gives booleans and integers in one normal form: unquoted yes becomes "true" and 0x10 becomes
// "16". Floats and strings keep their spelling, so 1.50 stays "1.50". A list or mapping gives an
// empty text.
std::string scalarString(const Value& v) {
  if (v.kind == Value::Kind::Text) return v.text;
  if (v.kind != Value::Kind::Plain) return "";
  Resolved r = resolvePlain(v.text);
  switch (r.type) {
    case Resolved::Type::Null: return "";
    case Resolved::Type::Bool: return r.b ? "true" : "false";
    case Resolved::Type::Int: {
      // Tries the signed form first, then the unsigned one for values from 2^63 up. A negative
      // number below the int64 range keeps the text it was written with.
      if (auto i = toInt64(r.i)) return std::to_string(*i);
      if (!r.i.negative) return std::to_string(r.i.magnitude);
      return v.text;
    }
    default: return v.text;
  }
}

Value fromNode(const YAML::Node& n) {
  if (n.IsScalar()) {
    // yaml-cpp tags plain scalars "?" and quoted ones "!".
    bool plain = n.Tag() == "?" || n.Tag().empty();
    return Value{plain ? Value::Kind::Plain : Value::Kind::Text, n.Scalar(), {}};
  }
  return Value{Value::Kind::Node, "", n};
}

std::string nodeText(const YAML::Node& n);

std::string displayValue(const Value& v) {
  if (v.kind != Value::Kind::Node) return scalarString(v);
  return nodeText(v.node);
}

// Renders nested values recursively, lists as "[a b]" and mappings as "map[k:v k2:v2]". A null
// element gives an empty text. The recursion ends because ReadConfig has refused trees that
// contain themselves.
std::string nodeText(const YAML::Node& n) {
  if (n.IsScalar()) return scalarString(fromNode(n));
  if (n.IsSequence()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : n) {
      if (!first) out += ' ';
      first = false;
      out += nodeText(e);
    }
    return out + "]";
  }
  if (n.IsMap()) {
    // The ordered map makes the output independent of the order in the file. Keys that differ only
    // in case fall together, and the later one wins.
    std::map<std::string, std::string> entries;
    for (const auto& kv : n) {
      entries[lower(kv.first.IsScalar() ? kv.first.Scalar() : "")] = nodeText(kv.second);
    }
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, val] : entries) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + val;
    }
    return out + "]";
  }
  return "";
}

// Finds the entry for the lower-case path parts, matching keys without
// regard to case and also keys that themselves hold dots ("node.paths").
std::optional<YAML::Node> search(const YAML::Node& node, const std::vector<std::string>& path,
                                 std::size_t from) {
  if (from == path.size()) return node;
  if (!node.IsMap()) return std::nullopt;
  // Tries the longest joined key first. For node.paths.log that is "node.paths.log", then
  // "node.paths" with "log" below it, then "node". A match that lacks the remaining parts does not
  // end the search; the next candidate is tried.
  for (std::size_t end = path.size(); end > from; --end) {
    std::string prefix = path[from];
    for (std::size_t k = from + 1; k < end; ++k) prefix += "." + path[k];
    for (const auto& kv : node) {
      if (!kv.first.IsScalar() || lower(kv.first.Scalar()) != prefix) continue;
      if (auto found = search(kv.second, path, end)) return found;
    }
  }
  return std::nullopt;
}

// Collects the dotted lower-case names of the leaves. Lists and nulls count as leaves, while an
// empty mapping adds no key at all.
void flatten(const YAML::Node& node, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    std::string key = prefix.empty() ? lower(kv.first.Scalar()) : prefix + "." + lower(kv.first.Scalar());
    if (kv.second.IsMap()) {
      flatten(kv.second, key, out);
    } else {
      out.insert(key);
    }
  }
}

// IsDefined must come first, because yaml-cpp throws when an invalid node is asked for its type.
bool isNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// yaml-cpp lets an alias name the sequence or mapping it sits in; every walk
// over such a value (reading a list, listing the keys) would never end. Such
// documents are refused, and so is aliasing that expands to more nodes than
// any configuration holds.
constexpr std::size_t kMaxExpandedNodes = 100000;

// Walks the tree depth first and returns the reason for refusing it, or nothing. ancestors holds
// only the collections on the current path, so two siblings may share one alias while a node
// inside itself is caught.
std::optional<std::string> checkAliases(const YAML::Node& n, std::vector<YAML::Node>& ancestors,
                                        std::size_t& budget) {
  // The budget is shared by the whole walk and charged per visit, so a node reached through ten
  // aliases costs ten. Lists that each name the previous one ten times would grow tenfold per
  // level; the walk stops once 100000 visits are spent.
  if (budget == 0) return "document contains excessive aliasing";
  --budget;
  if (!n.IsSequence() && !n.IsMap()) return std::nullopt;
  for (const auto& a : ancestors) {
    if (a.is(n)) return "an alias refers to a value that contains it";
  }
  ancestors.push_back(n);
  std::optional<std::string> found;
  for (const auto& e : n) {
    if (n.IsSequence()) {
      found = checkAliases(e, ancestors, budget);
    } else {
      found = checkAliases(e.first, ancestors, budget);
      if (!found) found = checkAliases(e.second, ancestors, budget);
    }
    if (found) break;
  }
  // Runs on failure as well, so each call leaves ancestors as it found it.
  ancestors.pop_back();
  return found;
}

}  // namespace

struct Config::Impl {
  std::string file;
  bool env = false;
  // Replaced as a whole by ReadConfig and not modified in place, which is what keeps copies
  // sharing this tree independent.
  YAML::Node root{YAML::NodeType::Map};
  // Keys are in lower case. The callbacks run at lookup time, so whatever they refer to must
  // outlive this Config and its copies.
  std::map<std::string, Flag> flags;

  // Precedence from high to low: an option that was changed, a non-empty environment variable, the
  // file, then the option's default if withDefaults is set. Nothing is cached, so a later change
  // of an option or variable shows in the next call.
  std::optional<Value> find(std::string_view key, bool withDefaults) const {
    const std::string lk = lower(key);
    auto flag = flags.find(lk);
    if (flag != flags.end() && flag->second.changed && flag->second.changed()) {
      return Value{Value::Kind::Text, flag->second.value(), {}};
    }
    if (env) {
      const std::string name = upper(key);
      if (const char* e = std::getenv(name.c_str()); e != nullptr && *e != '\0') {
        return Value{Value::Kind::Text, e, {}};
      }
    }
    // A key written without a value is treated as absent, which lets the option's default apply.
    if (auto n = search(root, split(lk, '.'), 0); n && !isNull(*n)) return fromNode(*n);
    if (withDefaults && flag != flags.end() && flag->second.value) {
      return Value{Value::Kind::Text, flag->second.value(), {}};
    }
    return std::nullopt;
  }
};

Config::Config() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Config::~Config() = default;
Config::Config(const Config& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Config& Config::operator=(const Config& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// A moved-from Config has no Impl left, so it may only be assigned to or destroyed.
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;

void Config::SetConfigFile(std::string path) { impl_->file = std::move(path); }
const std::string& Config::ConfigFileUsed() const { return impl_->file; }
void Config::AutomaticEnv() { impl_->env = true; }

// Reads the path given to SetConfigFile, which therefore has to be called first. When reading or
// parsing fails, the values loaded before stay in place.
Status Config::ReadInConfig() {
  auto text = utils::ReadFile(impl_->file);
  if (!text) return Fail(text.error());
  return ReadConfig(*text);
}

Status Config::ReadConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("While parsing config: {}", e.what()));
  }
  // An empty document loads as null and is accepted as a configuration without keys; a top-level
  // list or scalar is refused.
  if (isNull(root)) {
    root = YAML::Node(YAML::NodeType::Map);
  } else if (!root.IsMap()) {
    return Fail("While parsing config: the top level is not a mapping of keys to values");
  }
  std::vector<YAML::Node> ancestors;
  std::size_t budget = kMaxExpandedNodes;
  if (auto bad = checkAliases(root, ancestors, budget)) {
    return Fail(Errorf("While parsing config: {}", *bad));
  }
  // reset, not assignment: assigning to a YAML::Node writes through to every
  // node sharing it, and copies of a Config share their tree.
  impl_->root.reset(root);
  return Ok();
}

// Both callbacks are required, as find calls them to learn whether the option was given and what
// it holds. Binding the same key again, in any case, replaces the earlier option.
Status Config::BindFlag(std::string_view key, Flag flag) {
  if (key.empty()) return Fail("key for a bound option is empty");
  if (!flag.changed || !flag.value) return Fail(Errorf("option bound to \"{}\" is nil", key));
  impl_->flags[lower(key)] = std::move(flag);
  return Ok();
}

// Leaves out option defaults, so a key counts as set only through a changed option, the
// environment or a non-null value in the file.
bool Config::IsSet(std::string_view key) const { return impl_->find(key, false).has_value(); }

std::string Config::GetString(std::string_view key) const {
  auto v = impl_->find(key, true);
  return v ? scalarString(*v) : "";
}

// Unquoted numbers count as true when they are not zero, so 2 is true. The text "2" is not a form
// parseBool knows and gives false.
bool Config::GetBool(std::string_view key) const {
  auto v = impl_->find(key, true);
  if (!v || v->kind == Value::Kind::Node) return false;
  if (v->kind == Value::Kind::Text) return parseBool(v->text).value_or(false);
  Resolved r = resolvePlain(v->text);
  switch (r.type) {
    case Resolved::Type::Bool: return r.b;
    case Resolved::Type::Int: return r.i.magnitude != 0;
    case Resolved::Type::Float: return r.f != 0;
    case Resolved::Type::String: return parseBool(v->text).value_or(false);
    case Resolved::Type::Null: return false;
  }
  return false;
}

// Gives 0 for a missing key, a value that is no integer and one outside the int64 range alike;
// TypeProblem tells the bad ones apart.
std::int64_t Config::GetInt(std::string_view key) const {
  auto v = impl_->find(key, true);
  if (!v) return 0;
  auto i = valueInteger(*v);
  if (!i) return 0;
  return toInt64(*i).value_or(0);
}

// Covers the full range up to 2^64 - 1. Negative values give 0 instead of wrapping around.
std::uint64_t Config::GetUint(std::string_view key) const {
  auto v = impl_->find(key, true);
  if (!v) return 0;
  auto i = valueInteger(*v);
  if (!i || (i->negative && i->magnitude != 0)) return 0;
  return i->magnitude;
}

double Config::GetFloat64(std::string_view key) const {
  auto v = impl_->find(key, true);
  if (!v || v->kind == Value::Kind::Node) return 0;
  if (v->kind == Value::Kind::Plain) {
    Resolved r = resolvePlain(v->text);
    if (r.type == Resolved::Type::Float) return r.f;
    if (r.type == Resolved::Type::Bool) return r.b ? 1 : 0;
    if (r.type == Resolved::Type::Int) {
      double m = static_cast<double>(r.i.magnitude);
      return r.i.negative ? -m : m;
    }
  }
  // Reached by text and by unquoted scalars that resolved to String or Null, such as inf without
  // its leading dot, which parseFloat does accept.
  return parseFloat(v->text).value_or(0);
}

// A scalar is split at white space, so an environment value "a b" gives the same two entries as a
// YAML list of a and b. A mapping gives an empty list.
std::vector<std::string> Config::GetStringSlice(std::string_view key) const {
  auto v = impl_->find(key, true);
  if (!v) return {};
  if (v->kind != Value::Kind::Node) return fields(scalarString(*v));
  std::vector<std::string> out;
  if (v->node.IsSequence()) {
    for (const auto& e : v->node) out.push_back(nodeText(e));
  }
  return out;
}

// Only a YAML mapping yields entries; text from an option or the environment gives an empty map.
// Keys come back in lower case, and nested values are flattened by nodeText.
std::map<std::string, std::string> Config::GetStringMapString(std::string_view key) const {
  auto v = impl_->find(key, true);
  std::map<std::string, std::string> out;
  if (!v || v->kind != Value::Kind::Node || !v->node.IsMap()) return out;
  for (const auto& kv : v->node) {
    if (!kv.first.IsScalar()) continue;
    out[lower(kv.first.Scalar())] = nodeText(kv.second);
  }
  return out;
}

// A number without a unit means nanoseconds, so 250 is 250ns and not 250ms. Values that do not
// parse give zero.
std::chrono::nanoseconds Config::GetDuration(std::string_view key) const {
  auto v = impl_->find(key, true);
  if (!v || v->kind == Value::Kind::Node) return std::chrono::nanoseconds(0);
  if (v->kind == Value::Kind::Plain) {
    Resolved r = resolvePlain(v->text);
    if (r.type == Resolved::Type::Int) {
      if (auto i = toInt64(r.i)) return std::chrono::nanoseconds(*i);
      return std::chrono::nanoseconds(0);
    }
  }
  std::string s = scalarString(*v);
  // Looks for any letter used in a unit, including the two UTF-8 bytes of the micro sign, and
  // appends "ns" only when there is none.
  if (s.find_first_of("nsu\xc2\xb5mh") == std::string::npos) s += "ns";
  auto d = utils::ParseDuration(s);
  return d ? *d : std::chrono::nanoseconds(0);
}

// Lists file keys and bound options, sorted and without duplicates. Variables that exist only in
// the environment do not appear.
std::vector<std::string> Config::AllKeys() const {
  std::set<std::string> keys;
  flatten(impl_->root, "", keys);
  for (const auto& [k, f] : impl_->flags) keys.insert(k);
  return {keys.begin(), keys.end()};
}

// Unlike GetString, this also renders lists and mappings, and it includes option defaults.
std::string Config::ValueText(std::string_view key) const {
  auto v = impl_->find(key, true);
  return v ? displayValue(*v) : "";
}

std::vector<std::string> Config::FileKeys() const {
  std::set<std::string> keys;
  flatten(impl_->root, "", keys);
  return {keys.begin(), keys.end()};
}

// Dots are kept: node.paths.log is looked up as NODE.PATHS.LOG. The same conversion is used in
// find, and the two must stay alike.
std::string Config::EnvironmentName(std::string_view key) { return upper(key); }

// Returns a value only where find would take it from the environment, so the two must keep the
// same precedence and both treat an empty variable as unset.
std::optional<std::string> Config::EnvironmentValue(std::string_view key) const {
  if (!impl_->env) return std::nullopt;
  // An option given on the command line wins over the environment.
  if (auto flag = impl_->flags.find(lower(key));
      flag != impl_->flags.end() && flag->second.changed && flag->second.changed()) {
    return std::nullopt;
  }
  const std::string name = upper(key);
  if (const char* e = std::getenv(name.c_str()); e != nullptr && *e != '\0') return std::string(e);
  return std::nullopt;
}

std::optional<std::string> Config::TypeProblem(std::string_view key, Type type) const {
  // Option defaults are left out, so only values somebody supplied are judged and a missing key is
  // no problem.
  auto v = impl_->find(key, false);
  if (!v) return std::nullopt;
  const bool node = v->kind == Value::Kind::Node;
  const bool isMap = node && v->node.IsMap();
  const std::string shape = isMap ? "a mapping" : "a list";
  const std::string text = node ? std::string() : scalarString(*v);
  auto quoted = [&] { return fmt::format("{:?}", text); };
  switch (type) {
    case Type::Text:
      if (node) return shape + ", not a text";
      return std::nullopt;
    case Type::Integer:
    case Type::Unsigned: {
      const char* what = type == Type::Integer ? "an integer" : "a whole number of at least 0";
      if (node) return fmt::format("{}, not {}", shape, what);
      if (v->kind == Value::Kind::Plain && resolvePlain(v->text).type == Resolved::Type::Null) return std::nullopt;
      auto i = valueInteger(*v);
      // The two kinds differ at both ends of the range: 9223372036854775808 is refused as Integer
      // but fits Unsigned, while -1 is the reverse.
      if (!i || (type == Type::Unsigned && i->negative && i->magnitude != 0) ||
          (type == Type::Integer && !toInt64(*i))) {
        return fmt::format("{} is not {} (it reads as 0)", quoted(), what);
      }
      return std::nullopt;
    }
    case Type::Switch: {
      if (node) return shape + ", not true or false";
      bool ok = false;
      if (v->kind == Value::Kind::Text) {
        ok = parseBool(v->text).has_value();
      } else {
        Resolved r = resolvePlain(v->text);
        ok = r.type == Resolved::Type::Bool || r.type == Resolved::Type::Null || r.type == Resolved::Type::Int ||
             parseBool(v->text).has_value();
      }
      if (!ok) return fmt::format("{} is not true or false (it reads as false)", quoted());
      return std::nullopt;
    }
    case Type::Real: {
      if (node) return shape + ", not a number";
      if (v->kind == Value::Kind::Plain) {
        Resolved r = resolvePlain(v->text);
        if (r.type != Resolved::Type::String) return std::nullopt;
      }
      if (!parseFloat(text)) return fmt::format("{} is not a number (it reads as 0)", quoted());
      return std::nullopt;
    }
    // A scalar passes because GetStringSlice splits it into entries.
    case Type::List:
      if (isMap) return "a mapping, not a list";
      return std::nullopt;
    case Type::Mapping:
      if (isMap) return std::nullopt;
      if (node) return "a list, not a mapping";
      if (v->kind == Value::Kind::Plain && resolvePlain(v->text).type == Resolved::Type::Null) return std::nullopt;
      // Text cannot supply a mapping, as GetStringMapString would return it empty.
      return fmt::format("{} is not a mapping", quoted());
    case Type::Duration: {
      if (node) return shape + ", not a duration";
      if (!utils::ParseDuration(text)) return fmt::format("{} is not a duration such as 250ms or 1m30s", quoted());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::conf
