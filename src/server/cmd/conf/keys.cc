/*
 * Checks a loaded configuration against one table of known keys and words the findings as text
 * lines, leaving it to the caller to act on them. The table drives everything: unknown keys in the
 * file are found by comparing dotted paths with those derived from it, while values of the wrong
 * kind and values taken from the environment are found by asking the Config about each entry in
 * turn. Path comparisons are made in lower case, and messages use the table's spelling for known
 * keys. Values of entries marked secret are kept out of the messages.
 */
#include "server/cmd/conf/keys.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

namespace corvane::conf {
namespace {

using T = Config::Type;

// Each entry gives the key's spelling for messages, the kind its value must have, and whether that
// value is secret. The order matters too: problems and environment values are reported in it, and
// it settles ties between equally close suggestions.
constexpr KeyInfo kKeys[] = {
    {"index", T::Integer, false},
    {"logLevel", T::Unsigned, false},
    {"profile", T::Switch, false},
    {"roundBufferTimeout", T::Duration, false},
    {"node.id", T::Text, false},
    {"node.ids", T::List, false},
    {"node.paths.cert", T::Text, false},
    {"node.paths.key", T::Text, false},
    {"node.paths.log", T::Text, false},
    {"node.addresses", T::List, false},
    {"database.name", T::Text, false},
    {"database.username", T::Text, false},
    {"database.password", T::Text, true},
    {"database.addresses", T::List, false},
    {"database.required", T::Switch, false},
    {"gateways.paths.cert", T::Text, false},
    {"gateways.addresses", T::List, false},
    {"permissioning.paths.cert", T::Text, false},
    {"permissioning.address", T::Text, false},
    {"permissioning.registrationCode", T::Text, true},
    {"graphgen.defaultNumTh", T::Unsigned, false},
    {"graphgen.mininputsize", T::Unsigned, false},
    {"graphgen.outputsize", T::Unsigned, false},
    {"graphgen.outputthreshold", T::Real, false},
    {"skipReg", T::Switch, false},
    {"verbose", T::Switch, false},
    {"keepBuffers", T::Switch, false},
    {"useGpu", T::Switch, false},
    {"portableArithmetic", T::Switch, false},
    {"dummyUsers", T::Switch, false},
    {"rngScalingFactor", T::Unsigned, false},
    {"GatewayConnectionTimeout", T::Unsigned, false},
    {"groups.cmix", T::Mapping, false},
    {"groups.e2e", T::Mapping, false},
    {"metrics.log", T::Text, false},
    {"metrics.address", T::Text, false},
    {"timing.notStartedPause", T::Duration, false},
    {"timing.pollPeriod", T::Duration, false},
    {"timing.stateWait", T::Duration, false},
    {"timing.bufferRelease", T::Duration, false},
    {"timing.gatewayWaitReport", T::Duration, false},
    {"timing.roundInputWait", T::Duration, false},
    {"timing.roundInputWaitPerNode", T::Duration, false},
};

// The entries a group mapping holds.
constexpr const char* kGroupEntries[] = {"prime", "generator"};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes outside ASCII.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits at each dot and keeps empty parts: "a..b" gives "a", "" and "b", and an empty key gives
// one empty part, so the result has at least one element.
std::vector<std::string> segments(std::string_view key) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = key.find('.', i);
    out.emplace_back(key.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Joins the first n parts with dots. n must not exceed parts.size(); n = 0 gives an empty text,
// which stands for the parent of a top-level key.
std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ".") + parts[i];
  return out;
}

// Every known key and its leading parts ("node", "node.paths",
// "node.paths.cert"), lower case, mapped to the spelling of the table;
// group mappings add their entries.
const std::vector<std::pair<std::string, std::string>>& knownPaths() {
  // Built once, on the first call. The set drops repeated parents such as "node", while the vector
  // keeps table order, so the first spelling met is the one kept.
  static const std::vector<std::pair<std::string, std::string>> paths = [] {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> seen;
    auto add = [&](const std::string& name) {
      auto parts = segments(name);
      for (std::size_t n = 1; n <= parts.size(); ++n) {
        std::string spelled = join(parts, n);
        if (seen.insert(lower(spelled)).second) out.emplace_back(lower(spelled), spelled);
      }
    };
    for (const KeyInfo& k : kKeys) {
      add(k.name);
      if (k.type == T::Mapping) {
        for (const char* e : kGroupEntries) add(std::string(k.name) + "." + e);
      }
    }
    return out;
  }();
  return paths;
}

// Levenshtein distance, holding two rows of the table instead of all of it. After round i, prev[j]
// is the number of edits that turn the first i characters of a into the first j of b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::span<const KeyInfo> KnownKeys() { return kKeys; }

bool IsSecretKey(std::string_view key) {
  const std::string k = lower(key);
  for (const KeyInfo& info : kKeys) {
    if (info.secret && lower(info.name) == k) return true;
  }
  return false;
}

std::vector<std::string> UnknownKeys(const Config& config) {
  const auto& known = knownPaths();
  auto isKnown = [&](const std::string& path) {
    return std::any_of(known.begin(), known.end(), [&](const auto& p) { return p.first == path; });
  };
  std::vector<std::string> out;
  std::set<std::string> reported;
  // Only keys from the file are examined, and they arrive in lower case, as the known paths are
  // stored.
  for (const std::string& key : config.FileKeys()) {
    auto parts = segments(key);
    // The first part of the key that no known key has.
    std::size_t n = 1;
    while (n <= parts.size() && isKnown(join(parts, n))) ++n;
    // Every part is known. A key that stops at a parent, such as "node" holding a plain value,
    // passes here as well.
    if (n > parts.size()) continue;
    const std::string unknown = join(parts, n);
    // A misspelled mapping is reported once, however many leaves it has: "nodes.id" and
    // "nodes.ids" both yield "nodes".
    if (!reported.insert(unknown).second) continue;
    // The closest known key beside it (same parent, same depth).
    const std::string parent = join(parts, n - 1);
    std::string best;
    std::size_t bestDistance = 0;
    for (const auto& [path, spelled] : known) {
      auto p = segments(path);
      if (p.size() != n || join(p, n - 1) != parent) continue;
      std::size_t d = editDistance(parts[n - 1], p[n - 1]);
      // The strict comparison keeps the earliest table entry when distances are equal.
      if (best.empty() || d < bestDistance) {
        best = spelled;
        bestDistance = d;
      }
    }
    // Longer names may differ by more. For "node.adresses" the part has 8 letters, so the limit is
    // max(2, 8 / 3) = 2; "addresses" is 1 edit away and node.addresses is suggested. With no known
    // key under the parent, as for "node.id.x", best stays empty and nothing is suggested.
    const std::size_t limit = std::max<std::size_t>(2, parts[n - 1].size() / 3);
    if (!best.empty() && bestDistance <= limit) {
      out.push_back(fmt::format("unknown key {}: did you mean {}?", unknown, best));
    } else {
      out.push_back(fmt::format("unknown key {}", unknown));
    }
  }
  return out;
}

std::vector<std::string> TypeProblems(const Config& config) {
  std::vector<std::string> out;
  for (const KeyInfo& k : kKeys) {
    if (auto p = config.TypeProblem(k.name, k.type)) {
      // The description from TypeProblem can quote the value, so a secret key gets a fixed wording
      // instead.
      out.push_back(k.secret ? fmt::format("key {}: its value is not of the right kind", k.name)
                             : fmt::format("key {}: {}", k.name, *p));
    }
  }
  return out;
}

std::vector<std::string> EnvironmentValues(const Config& config) {
  std::vector<std::string> out;
  for (const KeyInfo& k : kKeys) {
    if (auto v = config.EnvironmentValue(k.name)) {
      out.push_back(fmt::format("key {} taken from the environment variable {}: {}", k.name,
                                Config::EnvironmentName(k.name), k.secret ? std::string("[masked]") : *v));
    }
  }
  return out;
}

}  // namespace corvane::conf
