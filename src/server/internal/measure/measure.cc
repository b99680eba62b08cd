/*
 * Records tagged timestamps and resource samples behind reader-writer locks, and turns the records
 * into JSON and back. For writing, one writer is passed down through the nested write functions,
 * and the first failure drops the whole text. For reading, the text is parsed into a tree from
 * which default-constructed records are filled, so missing keys and nulls keep the defaults, while
 * a wrong type or an out-of-range number fails the whole read. Times go through FormatTime and
 * ParseTime, which agree on a special text for the default Time.
 */
#include "server/internal/measure/measure.h"

#include "base/localtime.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "primitives/json/time.h"
#include "primitives/json/writer.h"

namespace corvane::measure {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Seconds from 1970-01-01T00:00:00Z back to 0001-01-01T00:00:00Z, the
// instant written for Time{}.
constexpr std::int64_t kZeroTimeUnix = -62135596800;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

Time Now() { return std::chrono::system_clock::now(); }

Result<std::string> FormatTime(Time t) {
  // The default Time is the clock's epoch, 1970, and is treated as unset, so that exact instant is
  // never written as a 1970 date.
  if (t == Time{}) return std::string("0001-01-01T00:00:00Z");
  std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t frac = ns % kNanosPerSecond;
  // Division truncates toward zero, but the formatter takes an unsigned fraction. One nanosecond
  // before 1970 gives secs 0 and frac -1, which become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Needed only for the zone offset, which can differ between instants because of daylight saving;
  // the date fields of tm are not used.
  if (!LocalTime(tt, tm)) {
    return Fail(Errorf("cannot convert time {} to the local zone", secs));
  }
  return json::FormatRFC3339(secs, static_cast<std::uint32_t>(frac), static_cast<std::int32_t>(tm.tm_gmtoff));
}

Result<Time> ParseTime(std::string_view s) {
  auto parsed = json::ParseRFC3339(s);
  if (!parsed) return Fail(parsed.error());
  const std::int64_t secs = parsed->UnixSeconds;
  const std::int64_t frac = parsed->Nanos;
  // Reverses FormatTime's special case. It has to precede the range check, since year 1 lies far
  // outside what a 64-bit count of nanoseconds from 1970 can hold.
  if (secs == kZeroTimeUnix && frac == 0) return Time{};
  // The range of a nanosecond count.
  constexpr std::int64_t maxSecs = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
  // maxSecs is 9223372036. That value itself is refused because with a fraction above 854775807
  // the sum below would overflow; the lower bound mirrors it.
  if (secs >= maxSecs || secs <= -maxSecs) {
    return Fail(Errorf("parsing time \"{}\": outside the representable range", s));
  }
  // Where the clock's tick is coarser than a nanosecond, the cast drops the digits it cannot hold.
  return Time{duration_cast<Time::duration>(nanoseconds(secs * kNanosPerSecond + frac))};
}

// ---- Metrics ----

Metrics::Metrics(std::optional<std::vector<Metric>> events, std::string nodeId)
    : NodeId(std::move(nodeId)), events_(std::move(events)) {}

// Written out because the mutex cannot be copied. Only the source is locked, as no other thread
// can know the new object yet.
Metrics::Metrics(const Metrics& other) {
  std::shared_lock lock(other.mu_);
  events_ = other.events_;
  NodeId = other.NodeId;
}

Metrics& Metrics::operator=(const Metrics& other) {
  if (this == &other) return *this;
  // Copying through locals means the two locks are never held together, so a = b on one thread and
  // b = a on another cannot deadlock.
  std::optional<std::vector<Metric>> events;
  std::string nodeId;
  {
    std::shared_lock lock(other.mu_);
    events = other.events_;
    nodeId = other.NodeId;
  }
  std::unique_lock lock(mu_);
  events_ = std::move(events);
  NodeId = std::move(nodeId);
  return *this;
}

Metrics::Metrics(Metrics&& other) noexcept {
  // Exclusive, unlike in the copy constructor, because a move also changes the source.
  std::unique_lock lock(other.mu_);
  events_ = std::move(other.events_);
  // A moved-from optional still holds a value, so without the reset the source would report an
  // event list instead of none.
  other.events_.reset();
  NodeId = std::move(other.NodeId);
}

Metrics& Metrics::operator=(Metrics&& other) noexcept {
  if (this == &other) return *this;
  // Both objects change, so both locks are needed at once; scoped_lock acquires them without
  // deadlock even when two threads move in opposite directions.
  std::scoped_lock lock(mu_, other.mu_);
  events_ = std::move(other.events_);
  other.events_.reset();
  NodeId = std::move(other.NodeId);
  return *this;
}

Time Metrics::Measure(std::string_view tag) {
  // Taken before the lock, so waiting for it does not delay the timestamp. Concurrent callers may
  // therefore be stored slightly out of time order.
  Time now = Now();
  std::unique_lock lock(mu_);
  // The first event turns the absent list into a real one, which changes the JSON from null to an
  // array.
  if (!events_) events_.emplace();
  events_->push_back(Metric{std::string(tag), now});
  return now;
}

std::vector<Metric> Metrics::GetEvents() const {
  std::shared_lock lock(mu_);
  // Callers here cannot tell an absent list from an empty one; EventList keeps the difference.
  return events_ ? *events_ : std::vector<Metric>{};
}

std::optional<std::vector<Metric>> Metrics::EventList() const {
  std::shared_lock lock(mu_);
  return events_;
}

bool Metrics::operator==(const Metrics& other) const {
  if (this == &other) return true;
  // Each EventList call copies under its own object's lock in turn, so comparisons in opposite
  // directions cannot deadlock. An absent list does not equal an empty one.
  return NodeId == other.NodeId && EventList() == other.EventList();
}

// ---- ResourceMonitor ----

ResourceMonitor::ResourceMonitor(const ResourceMetric& first) : lastMetric(first) {}

ResourceMetric ResourceMonitor::Get() const {
  std::shared_lock lock(mu_);
  // Copied while the lock is held, so the caller gets one whole sample and never a mix of two.
  return lastMetric;
}

void ResourceMonitor::Set(const ResourceMetric& sample) {
  std::unique_lock lock(mu_);
  lastMetric = sample;
}

// ---- RoundMetrics ----

void RoundMetrics::AddPhase(std::string_view name, const Metrics& metrics) {
  // Replaces the node id the metrics carried with this record's NodeID, which must be set before
  // phases are added: later changes do not reach the stored copies.
  Metrics copy(metrics.EventList(), NodeID);
  if (!PhaseMetrics) PhaseMetrics.emplace();
  PhaseMetrics->push_back(phaseMetric{std::string(name), std::move(copy)});
}

// Fills three fields only. NodeID stays at its default until the caller sets it, and AddPhase
// copies it.
RoundMetrics NewRoundMetrics(id::Round round, std::uint32_t batchSize) {
  RoundMetrics m;
  m.RoundID = round;
  m.BatchSize = batchSize;
  m.StartTime = Now();
  return m;
}

// ---- JSON writing ----

namespace {

Status writeTime(json::Writer& w, Time t) {
  auto text = FormatTime(t);
  if (!text) return Fail(text.error());
  w.String(*text);
  return Ok();
}

Status writeMetric(json::Writer& w, const Metric& m) {
  // Keys come out in the order of these calls, here and in the writers below, so reordering them
  // changes the bytes of the record.
  w.BeginObject();
  w.Key("Tag");
  w.String(m.Tag);
  w.Key("Timestamp");
  if (auto s = writeTime(w, m.Timestamp); !s) return s;
  w.EndObject();
  return Ok();
}

Status writeMetrics(json::Writer& w, const Metrics& m) {
  // Works on a copy, so the metrics' lock is not held while the text is built and Measure can go
  // on meanwhile.
  auto events = m.EventList();
  w.BeginObject();
  w.Key("Events");
  // An absent list is written as null and an empty one as an empty array; metricsFrom restores the
  // same difference.
  if (!events) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Metric& e : *events) {
      w.Element();
      if (auto s = writeMetric(w, e); !s) return s;
    }
    w.EndArray();
  }
  w.Key("NodeId");
  w.String(m.NodeId);
  w.EndObject();
  return Ok();
}

Status writeResourceMetric(json::Writer& w, const ResourceMetric& m) {
  w.BeginObject();
  w.Key("SystemStartTime");
  if (auto s = writeTime(w, m.SystemStartTime); !s) return s;
  w.Key("Time");
  if (auto s = writeTime(w, m.Time); !s) return s;
  w.Key("MemAllocBytes");
  w.Uint(m.MemAllocBytes);
  w.Key("MemAvailable");
  w.Uint(m.MemAvailable);
  w.Key("NumThreads");
  w.Int(m.NumThreads);
  w.Key("CPUPercentage");
  // Writing a double can fail, unlike the integers, so its status has to be passed on.
  if (auto s = w.Double(m.CPUPercentage); !s) return s;
  w.EndObject();
  return Ok();
}

Status writeRoundMetrics(json::Writer& w, const RoundMetrics& m) {
  w.BeginObject();
  w.Key("NodeID");
  w.String(m.NodeID);
  w.Key("NumNodes");
  w.Int(m.NumNodes);
  w.Key("Index");
  w.Int(m.Index);
  w.Key("IP");
  w.String(m.IP);
  w.Key("RoundID");
  w.Uint(m.RoundID);
  w.Key("BatchSize");
  w.Uint(m.BatchSize);
  w.Key("PhaseMetrics");
  if (!m.PhaseMetrics) {
    w.Null();
  } else {
    w.BeginArray();
    for (const phaseMetric& p : *m.PhaseMetrics) {
      w.Element();
      w.BeginObject();
      w.Key("PhaseName");
      w.String(p.PhaseName);
      w.Key("Metrics");
      if (auto s = writeMetrics(w, p.Metrics); !s) return s;
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("ResourceMetric");
  if (auto s = writeResourceMetric(w, m.ResourceMetric); !s) return s;
  w.Key("StartTime");
  if (auto s = writeTime(w, m.StartTime); !s) return s;
  w.Key("EndTime");
  if (auto s = writeTime(w, m.EndTime); !s) return s;
  w.Key("RTDurationMilli");
  if (auto s = w.Double(m.RTDurationMilli); !s) return s;
  w.Key("RTPayload");
  w.String(m.RTPayload);
  w.Key("DispatchDuration");
  // A bare tick count without a unit; roundMetricsFrom puts the same number straight back into a
  // Duration.
  w.Int(m.DispatchDuration.count());
  w.EndObject();
  return Ok();
}

// Owns the writer for one record, so on failure the partly written text disappears with it and the
// caller sees only the error.
template <typename T, typename Fn>
Result<std::string> encode(const T& value, bool indent, Fn fn) {
  json::Writer w(indent);
  if (auto s = fn(w, value); !s) return Fail(s.error());
  return w.Take();
}

}  // namespace

Result<std::string> ToJSON(const Metric& m) { return encode(m, false, writeMetric); }
Result<std::string> ToJSON(const Metrics& m) { return encode(m, false, writeMetrics); }
Result<std::string> ToJSON(const ResourceMetric& m) {
  return encode(m, false, writeResourceMetric);
}
Result<std::string> ToJSON(const RoundMetrics& m, bool indent) {
  return encode(m, indent, writeRoundMetrics);
}
Result<std::string> ToJSON(std::span<const RoundMetrics> list, bool indent) {
  json::Writer w(indent);
  w.BeginArray();
  for (const RoundMetrics& m : list) {
    w.Element();
    // One record that cannot be written fails the whole list; no shortened list is returned.
    if (auto s = writeRoundMetrics(w, m); !s) return Fail(s.error());
  }
  w.EndArray();
  return w.Take();
}

// ---- JSON reading ----

namespace {

using json = nlohmann::json;

// Gives one wording to the readers' type and range errors, for example: cannot read Metric field
// "Tag": expected a string.
Error fieldError(std::string_view type, std::string_view key, std::string_view want) {
  return Errorf("cannot read {} field \"{}\": expected {}", type, key, want);
}

// Each reader leaves the target unchanged for a missing key or a null value.
Status readString(const json& obj, std::string_view type, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fieldError(type, key, "a string"));
  out = it->get<std::string>();
  return Ok();
}

Status readInt(const json& obj, std::string_view type, const char* key, std::int64_t lo,
               std::int64_t hi, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // Has to be tested first, since is_number_integer is also true for unsigned values. The library
  // parses non-negative integers as unsigned, so they arrive here, where lo is not checked.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // Compared as unsigned, so 9223372036854775808 is refused instead of wrapping to a negative
    // number. This relies on hi not being negative.
    if (v > static_cast<std::uint64_t>(hi)) return Fail(fieldError(type, key, "a smaller integer"));
    out = static_cast<std::int64_t>(v);
    return Ok();
  }
  // Parsed text gets here with negative integers. A number written as 3.0 is a float to the
  // library and fails below.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < lo || v > hi) return Fail(fieldError(type, key, "an integer in range"));
    out = v;
    return Ok();
  }
  return Fail(fieldError(type, key, "an integer"));
}

Status readUint(const json& obj, std::string_view type, const char* key, std::uint64_t hi,
                std::uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > hi) return Fail(fieldError(type, key, "a smaller integer"));
    out = v;
    return Ok();
  }
  // Catches negative integers, while floats such as 5.0 and values that are not numbers reach the
  // next line.
  if (it->is_number_integer()) return Fail(fieldError(type, key, "an unsigned integer"));
  return Fail(fieldError(type, key, "an unsigned integer"));
}

Status readDouble(const json& obj, std::string_view type, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // Integers pass as well, so 12 is read as 12.0.
  if (!it->is_number()) return Fail(fieldError(type, key, "a number"));
  out = it->get<double>();
  return Ok();
}

Status readTime(const json& obj, std::string_view type, const char* key, Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fieldError(type, key, "an RFC 3339 time text"));
  auto t = ParseTime(it->get_ref<const std::string&>());
  // Keeps the parse error and adds the record and field, since ParseTime knows only the text.
  if (!t) return Fail(Wrapf(t.error(), "cannot read {} field \"{}\"", type, key));
  out = *t;
  return Ok();
}

Status requireObject(const json& v, std::string_view type) {
  if (!v.is_object()) return Fail(Errorf("cannot read {}: expected a JSON object", type));
  return Ok();
}

// Leaves the enclosing function on a failed Status. Going through Fail lets the same line serve
// functions with different Result types, and the do-while makes it a single statement.
#define CORVANE_TRY(expr)          \
  do {                             \
    if (auto s_ = (expr); !s_) {   \
      return Fail(s_.error());     \
    }                              \
  } while (0)

Result<Metric> metricFrom(const json& v) {
  Metric m;
  // A null in place of the record gives the defaults rather than an error, as in the other record
  // readers.
  if (v.is_null()) return m;
  CORVANE_TRY(requireObject(v, "Metric"));
  CORVANE_TRY(readString(v, "Metric", "Tag", m.Tag));
  CORVANE_TRY(readTime(v, "Metric", "Timestamp", m.Timestamp));
  return m;
}

Result<Metrics> metricsFrom(const json& v) {
  if (v.is_null()) return Metrics{};
  CORVANE_TRY(requireObject(v, "Metrics"));
  std::optional<std::vector<Metric>> events;
  if (auto it = v.find("Events"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(fieldError("Metrics", "Events", "an array"));
    // Made before the loop, so an empty array gives an empty list and not an absent one.
    events.emplace();
    for (const json& e : *it) {
      auto m = metricFrom(e);
      if (!m) return Fail(m.error());
      events->push_back(std::move(*m));
    }
  }
  std::string nodeId;
  CORVANE_TRY(readString(v, "Metrics", "NodeId", nodeId));
  return Metrics(std::move(events), std::move(nodeId));
}

Result<ResourceMetric> resourceMetricFrom(const json& v) {
  ResourceMetric m;
  if (v.is_null()) return m;
  constexpr std::string_view t = "ResourceMetric";
  CORVANE_TRY(requireObject(v, t));
  CORVANE_TRY(readTime(v, t, "SystemStartTime", m.SystemStartTime));
  CORVANE_TRY(readTime(v, t, "Time", m.Time));
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  CORVANE_TRY(readUint(v, t, "MemAllocBytes", u64max, m.MemAllocBytes));
  CORVANE_TRY(readUint(v, t, "MemAvailable", u64max, m.MemAvailable));
  CORVANE_TRY(readInt(v, t, "NumThreads", i64min, i64max, m.NumThreads));
  CORVANE_TRY(readDouble(v, t, "CPUPercentage", m.CPUPercentage));
  return m;
}

Result<RoundMetrics> roundMetricsFrom(const json& v) {
  RoundMetrics m;
  if (v.is_null()) return m;
  constexpr std::string_view t = "RoundMetrics";
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  CORVANE_TRY(requireObject(v, t));
  CORVANE_TRY(readString(v, t, "NodeID", m.NodeID));
  CORVANE_TRY(readInt(v, t, "NumNodes", i64min, i64max, m.NumNodes));
  CORVANE_TRY(readInt(v, t, "Index", i64min, i64max, m.Index));
  CORVANE_TRY(readString(v, t, "IP", m.IP));
  CORVANE_TRY(readUint(v, t, "RoundID", u64max, m.RoundID));
  std::uint64_t batch = 0;
  // The 32-bit limit makes the narrowing below lossless: 4294967296 is refused instead of turning
  // into 0.
  CORVANE_TRY(readUint(v, t, "BatchSize", std::numeric_limits<std::uint32_t>::max(), batch));
  m.BatchSize = static_cast<std::uint32_t>(batch);
  if (auto it = v.find("PhaseMetrics"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(fieldError(t, "PhaseMetrics", "an array"));
    m.PhaseMetrics.emplace();
    for (const json& p : *it) {
      // A null element still adds a phase, with default contents, so the array keeps its length
      // and positions.
      phaseMetric pm;
      if (!p.is_null()) {
        CORVANE_TRY(requireObject(p, "phaseMetric"));
        CORVANE_TRY(readString(p, "phaseMetric", "PhaseName", pm.PhaseName));
        // A null needs no test here, because metricsFrom turns it into empty Metrics.
        if (auto mit = p.find("Metrics"); mit != p.end()) {
          auto metrics = metricsFrom(*mit);
          if (!metrics) return Fail(metrics.error());
          pm.Metrics = std::move(*metrics);
        }
      }
      m.PhaseMetrics->push_back(std::move(pm));
    }
  }
  if (auto it = v.find("ResourceMetric"); it != v.end()) {
    auto r = resourceMetricFrom(*it);
    if (!r) return Fail(r.error());
    m.ResourceMetric = *r;
  }
  CORVANE_TRY(readTime(v, t, "StartTime", m.StartTime));
  CORVANE_TRY(readTime(v, t, "EndTime", m.EndTime));
  CORVANE_TRY(readDouble(v, t, "RTDurationMilli", m.RTDurationMilli));
  CORVANE_TRY(readString(v, t, "RTPayload", m.RTPayload));
  std::int64_t dispatch = 0;
  CORVANE_TRY(readInt(v, t, "DispatchDuration", i64min, i64max, dispatch));
  m.DispatchDuration = Duration(dispatch);
  return m;
}

#undef CORVANE_TRY

Result<json> parse(std::string_view text) {
  // With exceptions off, malformed text, including anything left over after the value, gives a
  // discarded value instead of a throw. The name json means the library's type here and hides the
  // namespace the writers use.
  json v = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail(Error::New("cannot read measurement JSON: malformed JSON"));
  return v;
}

// Takes its return type from the reader, so a parse error and a field error reach the caller in
// the same Result type.
template <typename Fn>
auto fromText(std::string_view text, Fn fn) -> decltype(fn(json{})) {
  auto v = parse(text);
  if (!v) return Fail(v.error());
  return fn(*v);
}

}  // namespace

Result<Metric> MetricFromJSON(std::string_view json) { return fromText(json, metricFrom); }
Result<Metrics> MetricsFromJSON(std::string_view json) { return fromText(json, metricsFrom); }
Result<ResourceMetric> ResourceMetricFromJSON(std::string_view json) {
  return fromText(json, resourceMetricFrom);
}
Result<RoundMetrics> RoundMetricsFromJSON(std::string_view json) {
  return fromText(json, roundMetricsFrom);
}
Result<std::vector<RoundMetrics>> RoundMetricsListFromJSON(std::string_view text) {
  auto v = parse(text);
  if (!v) return Fail(v.error());
  std::vector<RoundMetrics> out;
  // A null text gives an empty list, whereas a single record object is refused below.
  if (v->is_null()) return out;
  if (!v->is_array()) return Fail(Error::New("cannot read round metrics list: expected a JSON array"));
  for (const json& e : *v) {
    auto m = roundMetricsFrom(e);
    // The first bad record discards those already read, so a caller never gets part of a list.
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace corvane::measure
