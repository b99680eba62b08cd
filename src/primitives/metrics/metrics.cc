/*
 * Keeps named metric families and renders them as Prometheus text. The registry's family getters
 * look a name up through entry(), which makes the entry or stops the process when the name was
 * declared differently; With() on the family then finds or makes the child that callers count on.
 * Render() walks the same sorted map and either reads the children or lets a collector write its
 * samples through a TextEmitter. Where both locks are needed, the registry's is taken before a
 * family's, while the counts are atomics that rendering reads without holding up the writers.
 */
#include "primitives/metrics/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

namespace corvane::metrics {
namespace {

const char* typeName(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

// A fault of the code that declares the metric, found the first time it
// runs; the registry sits below the logger, so it says so on stderr.
[[noreturn]] void misuse(const std::string& what) {
  std::fprintf(stderr, "metrics registry: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Double quotes stay as they are, unlike in a label value, because help text is not quoted; a raw
// line feed would end the HELP line early.
std::string escapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// `{a="x",b="y"}` with `extra` (a rendered pair such as le="0.5") last;
// empty when there is nothing to write.
std::string labelText(const Labels& names, const Labels& values, const std::string& extra = {}) {
  std::string out;
  // The result is empty only before the first pair, which selects the opening brace once and
  // commas afterwards. Names a, b with the single value x give {a="x",b=""}.
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i];
    out += "=\"";
    out += EscapeLabelValue(i < values.size() ? values[i] : std::string());
    out += '"';
  }
  if (!extra.empty()) {
    out += out.empty() ? "{" : ",";
    out += extra;
  }
  if (!out.empty()) out += '}';
  return out;
}

// Written once per name ahead of its samples, so a family without children still shows its two
// comment lines.
void header(std::string& out, const std::string& name, const std::string& help, Type type) {
  out += "# HELP " + name + " " + escapeHelp(help) + "\n";
  out += "# TYPE " + name + " " + typeName(type) + "\n";
}

// Refers to the output and the name without owning them, so a collector must not keep the Emitter
// beyond the call it was handed to.
class TextEmitter final : public Emitter {
 public:
  TextEmitter(std::string& out, const std::string& name) : out_(out), name_(name) {}
  void Sample(double value, const Labels& names, const Labels& values) override {
    out_ += name_ + labelText(names, values) + " " + FormatValue(value) + "\n";
  }

 private:
  std::string& out_;
  const std::string& name_;
};

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// NaN and the infinities are spelled out because fmt would write nan and inf. Otherwise 3.0 gives
// 3, 0.25 gives 0.25, and negative zero passes the whole-number test and gives 0.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 2^53 print without exponent or fraction; the rest
  // in the shortest form that reads back to the same double.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

// Colons are accepted in metric names alone, digits from the second character on, and a label may
// not begin with two underscores. So a:b is a metric name but no label, 5xx is neither, and __a
// can name a metric only.
bool ValidName(std::string_view name, bool label) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (i > 0 && digit))) return false;
  }
  return !(label && name.size() >= 2 && name[0] == '_' && name[1] == '_');
}

const std::vector<double>& DurationBuckets() {
  static const std::vector<double> b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                     0.5,   1,      2.5,   5,    10,    20,    30,  60};
  return b;
}

// There is one slot more than there are bounds, for observations above the last one. The array
// size is read from bounds_, which must therefore stay declared before counts_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

// Bounds are inclusive: with bounds 1 and 2.5, the value 1 goes to slot 0, 2 to slot 1 and 3 to
// slot 2.
void Histogram::Observe(double v) {
  std::size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Turns the per-slot counts into running totals: slots 2, 0, 3 give 2, 2, 5. The sum is loaded
// separately, so it may include or miss an observation that the buckets do not.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  std::uint64_t run = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    run += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(run);
  }
  // The count is the +Inf bucket, so that the two always agree on a
  // scrape that races with an observation.
  s.count = run;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// The key is padded or cut to the number of label names, so for names a, b the values {x} and {x,
// ""} find the same child. Look-up and creation share one lock, so two threads asking for new
// values get one child. The reference stays good after the lock is released because the map owns
// children through pointers and erases none.
template <typename M>
M& Family<M>::With(const Labels& values) {
  Labels key(names_.size());
  for (std::size_t i = 0; i < names_.size() && i < values.size(); ++i) key[i] = values[i];
  std::lock_guard lock(mu_);
  auto it = children_.find(key);
  if (it == children_.end()) {
    std::unique_ptr<M> child;
    if constexpr (std::is_same_v<M, Histogram>) {
      child = std::make_unique<Histogram>(bounds_);
    } else {
      child = std::make_unique<M>();
    }
    it = children_.emplace(std::move(key), std::move(child)).first;
  }
  return *it->second;
}

// The template's body is in this source file, so a metric type used elsewhere needs its
// instantiation here or the program does not link.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

CollectorHandle::CollectorHandle(CollectorHandle&& o) noexcept : r_(o.r_), id_(o.id_) { o.r_ = nullptr; }
CollectorHandle& CollectorHandle::operator=(CollectorHandle&& o) noexcept {
  if (this != &o) {
    // The collector held so far goes first; once its id is overwritten, nothing could remove it.
    Reset();
    r_ = o.r_;
    id_ = o.id_;
    o.r_ = nullptr;
  }
  return *this;
}
CollectorHandle::~CollectorHandle() { Reset(); }
// Removal waits for a rendering in progress, so the collector no longer runs after this returns.
// On an empty or moved-from handle it does nothing.
void CollectorHandle::Reset() {
  if (r_) r_->removeCollector(id_);
  r_ = nullptr;
}

// The caller holds mu_ and makes the family itself when the entry is new. The help text of the
// first call is kept.
Registry::Entry& Registry::entry(const std::string& name, Type type, const std::string& help, const Labels& names) {
  if (!ValidName(name, false)) misuse("invalid metric name \"" + name + "\"");
  for (const auto& l : names) {
    // The label le is refused for each type because Render() adds it to histogram buckets.
    if (!ValidName(l, true) || l == "le") misuse("invalid label name \"" + l + "\" of " + name);
  }
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    Entry e;
    e.type = type;
    e.help = help;
    e.names = names;
    it = entries_.emplace(name, std::move(e)).first;
  } else if (it->second.type != type || it->second.names != names || it->second.collect) {
    misuse("metric " + name + " asked for again with another type or other labels");
  }
  return it->second;
}

Family<Counter>& Registry::Counters(const std::string& name, const std::string& help, Labels labelNames) {
  std::lock_guard lock(mu_);
  Entry& e = entry(name, Type::Counter, help, labelNames);
  // Plain new is used because the constructor is private and open to Registry as a friend, which
  // make_unique is not.
  if (!e.counters) e.counters.reset(new Family<Counter>(name, help, std::move(labelNames)));
  return *e.counters;
}

Family<Gauge>& Registry::Gauges(const std::string& name, const std::string& help, Labels labelNames) {
  std::lock_guard lock(mu_);
  Entry& e = entry(name, Type::Gauge, help, labelNames);
  if (!e.gauges) e.gauges.reset(new Family<Gauge>(name, help, std::move(labelNames)));
  return *e.gauges;
}

Family<Histogram>& Registry::Histograms(const std::string& name, const std::string& help, Labels labelNames,
                                        std::vector<double> bounds) {
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    // The negated comparison also refuses equal bounds and NaN.
    if (!(bounds[i - 1] < bounds[i])) misuse("histogram " + name + " has bounds out of order");
  }
  std::lock_guard lock(mu_);
  Entry& e = entry(name, Type::Histogram, help, labelNames);
  if (!e.histograms) e.histograms.reset(new Family<Histogram>(name, help, std::move(labelNames), std::move(bounds)));
  return *e.histograms;
}

CollectorHandle Registry::AddCollector(const std::string& name, const std::string& help, Type type,
                                       std::function<void(Emitter&)> collect) {
  if (!ValidName(name, false)) misuse("invalid metric name \"" + name + "\"");
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it != entries_.end()) misuse("metric " + name + " is registered twice");
  Entry e;
  e.type = type;
  e.help = help;
  // Ids are not reused, so an old handle cannot remove a later collector of the same name.
  e.collectorId = ++nextCollector_;
  e.collect = std::move(collect);
  const std::uint64_t id = e.collectorId;
  entries_.emplace(name, std::move(e));
  return CollectorHandle(this, id);
}

void Registry::removeCollector(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.collect && it->second.collectorId == id) {
      entries_.erase(it);
      return;
    }
  }
}

std::string Registry::Render() const {
  std::string out;
  out.reserve(16384);
  // Collectors run under the registry's lock, so a handle being dropped
  // waits for a rendering that uses it.
  std::lock_guard lock(mu_);
  for (const auto& [name, e] : entries_) {
    header(out, name, e.help, e.type);
    if (e.collect) {
      TextEmitter em(out, name);
      // The registry's lock is held here and is not recursive: a collector must not call back into
      // this registry or drop one of its handles.
      e.collect(em);
    } else if (e.counters) {
      // With() takes only the family's lock, so the registry's alone would not keep children_ from
      // growing during the walk.
      std::lock_guard fl(e.counters->mu_);
      for (const auto& [values, c] : e.counters->children_) {
        // Counters print as integers, which stays exact above 2^53 where a double would round.
        out += name + labelText(e.names, values) + " " + std::to_string(c->Value()) + "\n";
      }
    } else if (e.gauges) {
      std::lock_guard fl(e.gauges->mu_);
      for (const auto& [values, g] : e.gauges->children_) {
        out += name + labelText(e.names, values) + " " + FormatValue(g->Value()) + "\n";
      }
    } else if (e.histograms) {
      std::lock_guard fl(e.histograms->mu_);
      for (const auto& [values, h] : e.histograms->children_) {
        // One snapshot feeds the lines below, so the printed +Inf bucket equals the printed count.
        // Bounds 0.5 and 1 give three bucket lines: 0.5, 1 and +Inf.
        const Histogram::Snapshot s = h->Read();
        const auto& b = h->Bounds();
        for (std::size_t i = 0; i <= b.size(); ++i) {
          const std::string le = "le=\"" + (i < b.size() ? FormatValue(b[i]) : std::string("+Inf")) + "\"";
          out += name + "_bucket" + labelText(e.names, values, le) + " " + std::to_string(s.cumulative[i]) + "\n";
        }
        out += name + "_sum" + labelText(e.names, values) + " " + FormatValue(s.sum) + "\n";
        out += name + "_count" + labelText(e.names, values) + " " + std::to_string(s.count) + "\n";
      }
    }
  }
  return out;
}

Registry& Default() {
  static Registry* r = new Registry();  // never destroyed: threads may count during exit
  return *r;
}

}  // namespace corvane::metrics
