// The node's own metrics: counters, gauges and histograms with labels,
// gathered in a registry that renders the Prometheus text exposition
// format (version 0.0.4) for the metrics listener.
//
// Written here rather than taken from a client library because Debian
// packages none for C++; the format is small and fixed.
//
// Use: a family is asked for by name once (typically into a function-local
// static reference) and its children by label values; asking again for the
// same name gives the same family, so packages that count the same thing
// need not know about each other. Children live as long as the registry,
// so a reference to one may be kept. Counting is lock-free (atomics);
// finding a child takes the family's lock, so hot paths keep the child.
//
// Figures that already exist elsewhere (the activity, the token table, the
// process's memory) are not copied into gauges: a collector reads them
// when the registry is rendered. A collector is removed when the handle
// AddCollector returned is dropped, so it never outlives what it reads.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metrics {

using Labels = std::vector<std::string>;

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Cumulative buckets by upper bound (seconds for durations); the bound
// +Inf is implied.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
  std::atomic<std::uint64_t> count_{0};
};

// Durations from 1 ms to 60 s.
const std::vector<double>& DurationBuckets();

enum class Type { Counter, Gauge, Histogram };

// A family of one metric type: one child per combination of label values.
template <typename M>
class Family {
 public:
  // The child for `values` (as many as the family's label names; missing
  // ones are empty, extra ones ignored).
  M& With(const Labels& values = {});

 private:
  friend class Registry;
  Family(std::string name, std::string help, Labels names, std::vector<double> bounds = {})
      : name_(std::move(name)), help_(std::move(help)), names_(std::move(names)), bounds_(std::move(bounds)) {}
  std::string name_;
  std::string help_;
  Labels names_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<M>> children_;
};

// What a collector writes: samples of its one metric.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // One sample of the collector's metric with labels `names`=`values`.
  virtual void Sample(double value, const Labels& names = {}, const Labels& values = {}) = 0;
};

class Registry;

// Removes its collector when dropped.
class CollectorHandle {
 public:
  CollectorHandle() = default;
  CollectorHandle(CollectorHandle&&) noexcept;
  CollectorHandle& operator=(CollectorHandle&&) noexcept;
  CollectorHandle(const CollectorHandle&) = delete;
  CollectorHandle& operator=(const CollectorHandle&) = delete;
  ~CollectorHandle();
  void Reset();

 private:
  friend class Registry;
  CollectorHandle(Registry* r, std::uint64_t id) : r_(r), id_(id) {}
  Registry* r_ = nullptr;
  std::uint64_t id_ = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The family of that name, made on first use. A name is one metric:
  // asking for it as another type, or with other label names, is a
  // programming fault and stops the process.
  Family<Counter>& Counters(const std::string& name, const std::string& help, Labels labelNames = {});
  Family<Gauge>& Gauges(const std::string& name, const std::string& help, Labels labelNames = {});
  Family<Histogram>& Histograms(const std::string& name, const std::string& help, Labels labelNames = {},
                                std::vector<double> bounds = DurationBuckets());

  // A metric whose samples `collect` writes at each rendering. Its name
  // must not be a family's.
  [[nodiscard]] CollectorHandle AddCollector(const std::string& name, const std::string& help, Type type,
                                             std::function<void(Emitter&)> collect);

  // Every metric in the text exposition format, sorted by name; children
  // sorted by label values.
  std::string Render() const;

 private:
  friend class CollectorHandle;
  void removeCollector(std::uint64_t id);
  struct Entry {
    Type type;
    std::string help;
    Labels names;
    std::unique_ptr<Family<Counter>> counters;
    std::unique_ptr<Family<Gauge>> gauges;
    std::unique_ptr<Family<Histogram>> histograms;
    std::uint64_t collectorId = 0;
    std::function<void(Emitter&)> collect;
  };
  Entry& entry(const std::string& name, Type type, const std::string& help, const Labels& names);

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::uint64_t nextCollector_ = 0;
};

// The process's registry, which the metrics listener serves.
Registry& Default();

// Text-format helpers (exposed for tests).
std::string EscapeLabelValue(std::string_view v);
std::string FormatValue(double v);
// Whether `name` is a valid metric or label name.
bool ValidName(std::string_view name, bool label);

}  // namespace corvane::metrics
