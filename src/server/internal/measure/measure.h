// Measurement records of the node: the timestamped event list that graphs and
// phases fill (Metrics), the per-round record a round keeps (RoundMetrics),
// the resource sample (ResourceMetric) and the monitor holding the latest one
// (ResourceMonitor), with their JSON form.
//
// Thread safety: Metrics and ResourceMonitor carry their own reader-writer
// lock and may be used from any thread. Metric, phaseMetric, ResourceMetric
// and RoundMetrics are plain values: a RoundMetrics record is owned by its
// round and must be guarded by its owner if shared.
//
// Points in time are system_clock time points (nanosecond resolution). The
// value Time{} stands for "no time" (never set): it is written as
// 0001-01-01T00:00:00Z and that text reads back as Time{}.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "primitives/id/id.h"

namespace corvane::measure {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The current local wall clock time.
Time Now();

// One event.
struct Metric {
  std::string Tag;
  Time Timestamp{};

  bool operator==(const Metric&) const = default;
};

// An event list with its own lock. Events are only appended. A list that was
// never filled (no event recorded, not read from a non-null list) is written
// as null in JSON; copies keep that distinction.
class Metrics {
 public:
  Metrics() = default;
  // A list with the given events (nullopt: never filled) and node id text.
  Metrics(std::optional<std::vector<Metric>> events, std::string nodeId);
  // Copies take the source's read lock; the copy has its own lock.
  Metrics(const Metrics& other);
  Metrics& operator=(const Metrics& other);
  Metrics(Metrics&& other) noexcept;
  Metrics& operator=(Metrics&& other) noexcept;

  // Takes the current time, appends the event under the write lock and
  // returns the time.
  Time Measure(std::string_view tag);
  // A copy of the event list under the read lock (empty if never filled).
  std::vector<Metric> GetEvents() const;
  // A copy of the event list keeping "never filled" as nullopt.
  std::optional<std::vector<Metric>> EventList() const;

  // The identifier text of the node; set when the list is attached to a
  // round record. Not guarded by the lock: set it before sharing the list.
  std::string NodeId;

  // Compares events and node id (takes both read locks).
  bool operator==(const Metrics& other) const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::vector<Metric>> events_;
};

// One phase's events within a round record.
struct phaseMetric {
  std::string PhaseName;
  measure::Metrics Metrics;

  bool operator==(const phaseMetric&) const = default;
};
using PhaseMetrics = std::vector<phaseMetric>;

// One resource sample. All zero (and no times) when the node has no monitor.
struct ResourceMetric {
  measure::Time SystemStartTime{};
  measure::Time Time{};
  std::uint64_t MemAllocBytes = 0;
  std::uint64_t MemAvailable = 0;
  std::int64_t NumThreads = 0;
  double CPUPercentage = 0;

  bool operator==(const ResourceMetric&) const = default;
};

// Holds the latest resource sample. Safe from any thread: one writer (the
// monitor thread), any number of readers.
class ResourceMonitor {
 public:
  ResourceMonitor() = default;
  explicit ResourceMonitor(const ResourceMetric& first);
  ResourceMonitor(const ResourceMonitor&) = delete;
  ResourceMonitor& operator=(const ResourceMonitor&) = delete;

  // A copy of the latest sample, under the read lock.
  ResourceMetric Get() const;
  // Replaces the latest sample, under the write lock.
  void Set(const ResourceMetric& sample);

 private:
  mutable std::shared_mutex mu_;
  ResourceMetric lastMetric;
};

// Everything one node measured for one round. A plain value.
struct RoundMetrics {
  std::string NodeID;
  std::int64_t NumNodes = 0;
  std::int64_t Index = 0;
  std::string IP;
  id::Round RoundID = 0;
  std::uint32_t BatchSize = 0;
  // nullopt until the first AddPhase (written as null).
  std::optional<measure::PhaseMetrics> PhaseMetrics;
  measure::ResourceMetric ResourceMetric;
  Time StartTime{};
  Time EndTime{};
  double RTDurationMilli = 0;
  std::string RTPayload;
  Duration DispatchDuration{0};

  // Appends a phase entry with that name and a copy of the event list whose
  // NodeId is this record's NodeID.
  void AddPhase(std::string_view name, const Metrics& metrics);
  void SetNodeID(std::string nodeId) { NodeID = std::move(nodeId); }
  void SetNumNodes(std::int64_t n) { NumNodes = n; }
  void SetIndex(std::int64_t index) { Index = index; }
  void SetResourceMetrics(const measure::ResourceMetric& sample) { ResourceMetric = sample; }

  bool operator==(const RoundMetrics&) const = default;
};

// A record with RoundID, BatchSize and StartTime = now set, all else empty.
RoundMetrics NewRoundMetrics(id::Round round, std::uint32_t batchSize);

// JSON form. Compact output has no white space; indented output puts one
// element or member per line, indented with one tab per level. Encoding
// fails only for a double that is NaN or infinite, or a time outside the
// years 0 to 9999.
Result<std::string> ToJSON(const Metric& m);
Result<std::string> ToJSON(const Metrics& m);
Result<std::string> ToJSON(const ResourceMetric& m);
Result<std::string> ToJSON(const RoundMetrics& m, bool indent = false);
// A JSON array of records, as written to a metrics file.
Result<std::string> ToJSON(std::span<const RoundMetrics> list, bool indent);

// Reading back. Unknown keys are ignored, missing keys leave the zero value;
// a value of the wrong type is an error.
Result<Metric> MetricFromJSON(std::string_view json);
Result<Metrics> MetricsFromJSON(std::string_view json);
Result<ResourceMetric> ResourceMetricFromJSON(std::string_view json);
Result<RoundMetrics> RoundMetricsFromJSON(std::string_view json);
Result<std::vector<RoundMetrics>> RoundMetricsListFromJSON(std::string_view json);

// RFC 3339 text of a point in time in the local zone, with up to nine
// fractional digits (trailing zeros and a bare point dropped); Time{} gives
// 0001-01-01T00:00:00Z. Fails for a year outside 0 to 9999.
Result<std::string> FormatTime(Time t);
// Parses RFC 3339 text (any offset) to the instant it names.
Result<Time> ParseTime(std::string_view text);

}  // namespace corvane::measure
