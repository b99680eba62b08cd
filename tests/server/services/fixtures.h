// Test doubles for the graph engine: a stream that holds nothing, a cryptop
// of a given input size, adapters that record what they were handed, and an
// error callback whose reports can be waited for.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/queue.h"
#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "server/services/graph.h"

namespace corvane::services {

inline void PrintTo(const Chunk& c, std::ostream* os) { *os << "[" << c.Begin() << ", " << c.End() << ")"; }

class FakeCryptop : public cryptops::Cryptop {
 public:
  explicit FakeCryptop(std::uint32_t inputSize) : size_(inputSize) {}
  std::string_view GetName() const override { return "Fake"; }
  std::uint32_t GetInputSize() const override { return size_; }

 private:
  std::uint32_t size_;
};

class FakeStream : public Stream {
 public:
  std::string GetName() const override { return "FakeStream"; }
  Status Input(std::uint32_t, const ::mixmessages::Slot&) override { return Ok(); }
  void Link(const cyclic::Group&, std::uint32_t batchSize, std::span<const std::any> source) override {
    linkedSize = batchSize;
    sources = source.size();
  }
  ::mixmessages::Slot Output(std::uint32_t) override { return {}; }

  std::uint32_t linkedSize = 0;
  std::size_t sources = 0;
};

// Records every chunk a module's adapter is handed and how often each slot
// was processed. `hits` is sized generously up front, so the adapter never
// reallocates while workers run.
struct Recorder {
  explicit Recorder(std::size_t slots = 4096) : hits(slots) {}

  std::vector<Chunk> Chunks() const {
    std::lock_guard lock(mu);
    return chunks;
  }
  void Record(Chunk c) {
    {
      std::lock_guard lock(mu);
      chunks.push_back(c);
    }
    for (std::uint32_t i = c.Begin(); i < c.End(); ++i) hits[i].fetch_add(1);
    done.fetch_add(c.Len());
  }
  // Has every slot of c been processed (at least once)?
  bool Covers(Chunk c) const {
    for (std::uint32_t i = c.Begin(); i < c.End(); ++i) {
      if (hits[i].load() == 0) return false;
    }
    return true;
  }

  mutable std::mutex mu;
  std::vector<Chunk> chunks;
  std::vector<std::atomic<int>> hits;
  std::atomic<std::uint32_t> done{0};
};

// An adapter that records into `r` (which must outlive the graph's run).
inline adapter Recording(Recorder& r) {
  return [&r](Stream&, const cryptops::Cryptop*, Chunk c) -> Status {
    r.Record(c);
    return Ok();
  };
}

// A definition (not a copy) with a recording adapter.
inline std::shared_ptr<Module> Def(std::string name, std::uint32_t inputSize, Recorder* r = nullptr,
                                   float threshold = 0, std::uint8_t threads = 1) {
  auto m = std::make_shared<Module>();
  if (r != nullptr) {
    m->Adapt = Recording(*r);
  } else {
    m->Adapt = [](Stream&, const cryptops::Cryptop*, Chunk) -> Status { return Ok(); };
  }
  m->InputSize = inputSize;
  m->StartThreshold = threshold;
  m->Name = std::move(name);
  m->NumThreads = threads;
  return m;
}

inline std::shared_ptr<Module> Copy(std::string name, std::uint32_t inputSize, Recorder* r = nullptr,
                                    float threshold = 0, std::uint8_t threads = 1) {
  return Def(std::move(name), inputSize, r, threshold, threads)->DeepCopy();
}

struct Reported {
  std::string graph;
  std::string module;
  Error err;
};

// Collects error-callback reports; the callback may run on any thread
// (detached ones too), so it shares ownership of the queue.
struct Errors {
  std::shared_ptr<Queue<Reported>> reports = std::make_shared<Queue<Reported>>(1000);
  ErrorCallback Callback() {
    return [q = reports](const std::string& g, const std::string& m, const Error& e) {
      q->TrySend(Reported{g, m, e});
    };
  }
  // Waits up to two seconds for the next report.
  std::optional<Reported> Next() { return reports->ReceiveFor(std::chrono::seconds(2)); }
  // A report, if one is there now.
  std::optional<Reported> Any() { return reports->TryReceive(); }
};

// Reads the graph's output until it ends.
inline std::vector<Chunk> DrainOutput(Graph& g) {
  std::vector<Chunk> out;
  for (auto [c, ok] = g.GetOutput(); ok; std::tie(c, ok) = g.GetOutput()) out.push_back(c);
  return out;
}

inline std::vector<Chunk> Sorted(std::vector<Chunk> v) {
  std::sort(v.begin(), v.end(), [](Chunk a, Chunk b) { return a.Begin() < b.Begin(); });
  return v;
}

}  // namespace corvane::services
