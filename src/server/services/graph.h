// Graph: the dataflow graph of one phase of one round.
//
// Life: made by GraphGenerator::NewGraph, wired by a graph initialiser
// (First, Last, Connect, OverrideBatchSize), built by the round for its
// batch size (Build, once), linked to the round's buffers (Link), then run
// (Run): the phase feeds it with Send and the transmission handler drains it
// with GetOutput. A graph serves one phase of one round and is not reused.
//
// Every module works on whole assignments of its InputSize slots on its own
// NumThreads worker threads and forwards each finished chunk to the modules
// after it; the output module (made by Build) has no threads: its input
// queue is what GetOutput reads. Every input queue holds a whole expanded
// batch of assignments, so no worker ever waits to hand a chunk on, and a
// slow reader of GetOutput does not hold the workers back.
//
// Thread safety: wiring, Build and Link happen on one thread. After Run,
// Send may be called by several threads at once, GetOutput by one reader
// (several are safe), the queries, GetEvents and GetMetrics from any thread
// once Run has returned.
// Ownership: the graph owns its modules and shares its stream. Destroying a
// graph closes every queue (so blocked workers give up) and waits until its
// workers have ended; it must not be destroyed from inside an adapter.
// Worker threads come from the process's thread pool (threadPool::Default),
// so Run does not pay for starting threads; each worker still has a thread
// of its own for the whole run.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/internal/measure/measure.h"
#include "server/services/chunk.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/pool.h"
#include "server/services/stream.h"

namespace corvane::services {

class Graph {
 public:
  // Use GraphGenerator::NewGraph.
  Graph(GraphGenerator generator, std::string name, std::shared_ptr<Stream> stream);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // --- Wiring (before Build, one thread) ---
  // Each adds the module(s) to the graph. Adding a module that is not a copy
  // stops the process with "cannot build a graph with an original module,
  // must use a copy"; adding a module twice keeps its vertex and id.
  void First(const std::shared_ptr<Module>& module);
  void Last(const std::shared_ptr<Module>& module);
  void Connect(const std::shared_ptr<Module>& from, const std::shared_ptr<Module>& to);
  // When non-zero, Build uses n instead of the batch size it is given.
  void OverrideBatchSize(std::uint32_t n) { overrideBatchSize = n; }
  // Replace the generator's output size and threshold for this graph.
  void SetOutputSize(std::uint32_t n) { outputSize = n; }
  void SetOutputThreshold(float t) { outputThreshold = t; }

  // --- Preparation (by the round, in this order) ---
  // Checks the structure (a failure is logged at FATAL as "CheckGraph
  // failed : %+v" and the graph is built as declared), fixes the expanded
  // batch size (the batch size rounded up to the LCM of every input size,
  // the minimum input size and the output size), appends the output module,
  // builds every work list and opens every input queue. Misconfigured
  // modules stop the process.
  void Build(std::uint32_t batchSize);
  // Calls stream.Link(group, expanded batch size, source...) and marks the
  // graph linked. Each source value is stored in a std::any (pass pointers).
  template <typename... Source>
  void Link(const cyclic::Group& grp, Source&&... source) {
    std::vector<std::any> values{std::any(std::forward<Source>(source))...};
    link(grp, values);
  }

  // --- Running ---
  // Starts every module's worker threads and returns at once. Stops the
  // process with "graph not built" before Build and "stream not linked and
  // built" before Link.
  void Run();
  // Feeds a range of slots whose data the stream already holds. Errors go
  // to the error callback with module name "input" and the range is
  // dropped. The call that brings the count of sent slots to the batch size
  // also feeds the padding range [batchSize, expandedBatchSize). Calls
  // "Receive Last Slot" on `measure` (if given) once every assignment of the
  // first module has been handed over. Never waits for room.
  void Send(Chunk chunk, const Measure& measure = {});
  // Waits for the next finished output range, clipped to the real batch
  // (ranges wholly in the padding are skipped). false once the graph has
  // delivered everything.
  std::pair<Chunk, bool> GetOutput();
  // Ends the graph early, from any thread (the phase or round it serves was
  // given up): every queue is closed, so workers end, Send drops what it is
  // given and GetOutput returns false at once, also in a reader blocked in
  // it. Output not yet read is dropped. Does not wait for the workers (the
  // destructor does). Idempotent; also before Run, which then starts
  // workers that end at once.
  void Kill();
  // True once Kill has been called.
  bool Killed() const { return killed.load(); }
  // (adapt duration, forwarding duration): the sums, over the worker
  // threads, of each thread's last complete adapt and forwarding interval.
  std::pair<measure::Duration, measure::Duration> GetMetrics() const;

  // A copy of the worker threads' event record ("Adapt<id>", "Mod<id>"),
  // in time order.
  std::vector<measure::Metric> GetEvents() const;

  // --- Queries ---
  const std::string& GetName() const { return name; }
  std::uint32_t GetBatchSize() const { return batchSize; }
  std::uint32_t GetExpandedBatchSize() const { return expandBatchSize; }
  const std::shared_ptr<Stream>& GetStream() const { return stream; }
  // Every module (never the output module) whose Name equals `name`; the
  // order is unspecified.
  std::vector<std::shared_ptr<Module>> GetModuleByName(std::string_view name) const;
  bool IsBuilt() const { return built; }
  bool IsLinked() const { return linked; }
  const GraphGenerator& GetGenerator() const { return generator; }
  // The output module made by Build (null before).
  const std::shared_ptr<Module>& GetOutputModule() const { return outputModule; }

  // The structural check Build runs: "no modules in graph", "no first
  // module", "no last module", and, through a traversal from the first
  // module, dead ends, cycles and unreachable vertices.
  Status checkGraph();

 private:
  void add(const std::shared_ptr<Module>& module);
  Status checkDAG(Module* m, std::vector<std::uint64_t> path);
  Status checkAllNodesUsed();
  void link(const cyclic::Group& grp, std::span<const std::any> source);
  void closeQueues();
  void worker(Module* m, std::uint64_t threadID, measure::Metrics& record);
  void reportError(const std::string& moduleName, const Error& err) const;

  GraphGenerator generator;
  std::unordered_map<std::uint64_t, std::shared_ptr<Module>> modules;
  std::shared_ptr<Module> firstModule;
  std::shared_ptr<Module> lastModule;
  std::string name;
  std::shared_ptr<Module> outputModule;
  std::uint64_t idCount = 0;
  std::shared_ptr<Stream> stream;
  std::uint32_t batchSize = 0;
  std::uint32_t expandBatchSize = 0;
  bool built = false;
  bool linked = false;
  IO_Notify* outputChannel = nullptr;  // the output module's queue
  std::atomic<std::uint32_t> sentInputs{0};
  std::atomic<bool> killed{false};
  std::uint32_t outputSize = 0;
  float outputThreshold = 0;
  std::uint32_t overrideBatchSize = 0;
  // The event record of the worker threads, one list per thread (made by
  // Run, fixed afterwards): each thread's tags are its own, so the lists
  // together are the graph's record, and threads never contend for one
  // lock on the hot path.
  std::vector<std::unique_ptr<measure::Metrics>> metrics;
  // The worker threads started by Run, borrowed from the process's thread
  // pool; the destructor waits for all of them.
  std::vector<Task> workers;
};

// The figures of GetMetrics over an event list: per tag, each occurrence
// alternately opens and closes an interval, and a closed interval replaces
// the duration stored for its tag; returns the sums of the stored durations
// of the tags containing "Adapt" and of those containing "Mod".
std::pair<measure::Duration, measure::Duration> SumIntervals(const std::vector<measure::Metric>& events);

}  // namespace corvane::services
