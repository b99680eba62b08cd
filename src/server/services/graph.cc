#include "server/services/graph.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "primitives/log/log.h"
#include "server/globals/factor.h"

namespace corvane::services {
namespace {

// The visit list of the graph check, shared by every graph of the process;
// its lock is held for the whole traversal of one graph.
std::mutex modsLock;
std::vector<std::uint64_t> mods;

}  // namespace

Graph::Graph(GraphGenerator generator, std::string name, std::shared_ptr<Stream> stream)
    : generator(std::move(generator)),
      name(std::move(name)),
      stream(std::move(stream)),
      outputSize(this->generator.GetOutputSize()),
      outputThreshold(this->generator.GetOutputThreshold()) {}

Graph::~Graph() {
  // Wake every worker that still waits for input or for a receiver; each
  // then finds its queue closed and ends. Then join them.
  closeQueues();
  for (const Task& t : workers) t.Wait();
}

void Graph::closeQueues() {
  for (auto& [id, m] : modules) {
    if (m->in.input) m->in.input->Close();
  }
  if (outputModule && outputModule->in.input) outputModule->in.input->Close();
}

void Graph::Kill() {
  if (killed.exchange(true)) return;
  closeQueues();
}

void Graph::add(const std::shared_ptr<Module>& module) {
  if (!module->copy) log::Fatal("cannot build a graph with an original module, must use a copy");
  module->used = true;
  if (modules.contains(module->id)) return;
  ++idCount;
  module->id = idCount;
  modules.emplace(idCount, module);
}

void Graph::First(const std::shared_ptr<Module>& module) {
  add(module);
  firstModule = module;
}

void Graph::Last(const std::shared_ptr<Module>& module) {
  add(module);
  lastModule = module;
}

void Graph::Connect(const std::shared_ptr<Module>& from, const std::shared_ptr<Module>& to) {
  add(from);
  add(to);
  from->outputModules.push_back(to.get());
  to->inputModules.push_back(from.get());
}

Status Graph::checkGraph() {
  if (modules.empty()) return Fail("no modules in graph");
  if (!firstModule) return Fail("no first module");
  if (!lastModule) return Fail("no last module");
  if (firstModule == lastModule || modules.size() == 1) return Ok();
  std::lock_guard lock(modsLock);
  mods.clear();
  Status s = checkDAG(firstModule.get(), {});
  if (s) s = checkAllNodesUsed();
  return s;
}

Status Graph::checkDAG(Module* m, std::vector<std::uint64_t> path) {
  mods.push_back(m->id);
  if (m->outputModules.empty() && m != lastModule.get()) {
    return Fail(Errorf("graph path ended at vertex ID {}, not lastModule ID {}", m->id, lastModule->id));
  }
  if (std::find(path.begin(), path.end(), m->id) != path.end()) {
    return Fail(Errorf("vertex {} was visited multiple times", m->id));
  }
  path.push_back(m->id);
  for (Module* o : m->outputModules) {
    if (Status s = checkDAG(o, path); !s) return s;
  }
  return Ok();
}

Status Graph::checkAllNodesUsed() {
  for (const auto& [id, m] : modules) {
    if (std::find(mods.begin(), mods.end(), id) == mods.end()) {
      return Fail(Errorf("graph vertex {} was not used in graph anywhere", id));
    }
  }
  return Ok();
}

void Graph::Build(std::uint32_t batch) {
  const std::uint32_t override = overrideBatchSize;

  if (Status s = checkGraph(); !s) {
    log::Write(log::Level::Fatal, fmt::format("CheckGraph failed : {}", s.error().Full()));
    // Without both ends there is nothing to build the output module on.
    if (!firstModule || !lastModule) log::Fatalf("cannot build graph {}: {}", name, s.error().Text());
  }

  std::vector<std::uint32_t> sizes;
  for (auto& [id, m] : modules) {
    m->checkParameters(generator.GetMinInputSize(), generator.GetDefaultNumTh());
    if (m->InputSize != InputIsBatchSize) sizes.push_back(m->InputSize);
  }
  sizes.push_back(generator.GetMinInputSize());
  sizes.push_back(outputSize);
  const std::uint64_t l = globals::LCM(sizes);

  batchSize = override != 0 ? override : batch;
  expandBatchSize = static_cast<std::uint32_t>((batchSize + l - 1) / l * l);

  auto out = std::make_shared<Module>();
  out->Name = "Output";
  out->InputSize = outputSize;
  out->StartThreshold = outputThreshold;
  out->inputModules.push_back(lastModule.get());
  out->copy = true;
  lastModule->outputModules.push_back(out.get());
  add(out);
  outputModule = out;

  for (auto& [id, m] : modules) m->buildAssignments(expandBatchSize);

  built = true;

  // Every queue, the output module's included, can hold the module's whole
  // batch of assignments, so a chunk is handed on without the sender ever
  // waiting for a receiver. (A direct hand-over between OS threads costs two
  // thread wake-ups per chunk, tens of microseconds; it would dominate the
  // cheap phases. Chunks are 8-byte ranges into the round's buffers, so
  // buffering them costs next to nothing.)
  for (auto& [id, m] : modules) m->in.open(expandBatchSize);
  outputChannel = outputModule->in.input.get();
  modules.erase(outputModule->id);
  if (killed.load()) closeQueues();
}

void Graph::link(const cyclic::Group& grp, std::span<const std::any> source) {
  stream->Link(grp, expandBatchSize, source);
  linked = true;
}

void Graph::Run() {
  if (!built) log::Fatal("graph not built");
  if (!linked) log::Fatal("stream not linked and built");
  std::vector<std::function<void()>> fs;
  for (auto& [id, m] : modules) {
    for (std::uint64_t t = 0; t < m->NumThreads; ++t) {
      const std::uint64_t threadID = m->id * 256 + t;
      auto& record = *metrics.emplace_back(std::make_unique<measure::Metrics>());
      fs.emplace_back([this, mod = m.get(), threadID, &record] { worker(mod, threadID, record); });
    }
  }
  workers = threadPool::Default().GoAll(std::move(fs));
}

void Graph::reportError(const std::string& moduleName, const Error& err) const {
  // On a thread of its own: the callback of the node stops the process, and
  // it must not be held up by (or hold up) the worker that failed.
  std::thread([cb = generator.GetErrorHandler(), graphName = name, moduleName, err] {
    cb(graphName, moduleName, err);
  }).detach();
}

void Graph::worker(Module* m, std::uint64_t threadID, measure::Metrics& record) {
  const std::string adaptTag = "Adapt" + std::to_string(threadID);
  const std::string modTag = "Mod" + std::to_string(threadID);
  while (std::optional<Chunk> chunk = m->in.input->Receive()) {
    record.Measure(adaptTag);
    Status adapted = m->Adapt(*stream, m->Cryptop, *chunk);
    record.Measure(adaptTag);
    // A failed adapt still forwards its chunk; the callback decides.
    if (!adapted) reportError(m->Name, adapted.error());

    record.Measure(modTag);
    for (Module* o : m->outputModules) {
      auto ready = o->workList->PrimeOutputs(*chunk);
      if (!ready) {
        reportError(m->Name, ready.error());
        record.Measure(modTag);
        return;
      }
      for (const Chunk& c : *ready) {
        // Never waits (every queue holds a whole batch of assignments);
        // fails only when the graph is being torn down.
        if (!o->in.input->Send(c)) return;
      }
      auto all = o->workList->DenoteCompleted(static_cast<std::uint32_t>(ready->size()));
      if (!all) {
        reportError(m->Name, all.error());
        record.Measure(modTag);
        return;
      }
      if (*all) o->in.closeInput();
    }
    record.Measure(modTag);
  }
}

void Graph::Send(Chunk chunk, const Measure& measure) {
  Module* first = firstModule.get();
  const auto& onError = generator.GetErrorHandler();
  std::uint32_t delivered = 0;

  auto deliver = [&](Chunk range) {
    auto ready = first->workList->PrimeOutputs(range);
    if (!ready) {
      onError(name, "input", ready.error());
      return;
    }
    for (const Chunk& c : *ready) {
      if (first->in.input->Send(c)) ++delivered;
    }
  };

  deliver(chunk);

  // The padding range is accounted for once, by the call whose real slots
  // bring the count to the batch size.
  const std::uint32_t s = sentInputs.fetch_add(chunk.Len(), std::memory_order_acq_rel) + chunk.Len();
  if (chunk.Len() > 0 && s == batchSize && batchSize < expandBatchSize) {
    deliver(Chunk(batchSize, expandBatchSize));
  }

  auto all = first->workList->DenoteCompleted(delivered);
  if (!all) {
    onError(name, "input", all.error());
    return;
  }
  if (*all && first->in.closeInput() && measure) measure("Receive Last Slot");
}

std::pair<Chunk, bool> Graph::GetOutput() {
  while (std::optional<Chunk> c = outputChannel->Receive()) {
    if (killed.load()) break;
    if (c->End() <= batchSize) return {*c, true};
    if (c->Begin() >= batchSize) continue;  // all padding
    return {Chunk(c->Begin(), batchSize), true};
  }
  return {Chunk(0, 0), false};
}

std::pair<measure::Duration, measure::Duration> SumIntervals(const std::vector<measure::Metric>& events) {
  std::map<std::string, std::optional<measure::Time>> open;
  std::map<std::string, measure::Duration> stored;
  for (const measure::Metric& e : events) {
    auto& start = open[e.Tag];
    if (start) {
      stored[e.Tag] = std::chrono::duration_cast<measure::Duration>(e.Timestamp - *start);
      start.reset();
    } else {
      start = e.Timestamp;
    }
  }
  measure::Duration adapt{0};
  measure::Duration mod{0};
  for (const auto& [tag, d] : stored) {
    if (tag.find("Adapt") != std::string::npos) adapt += d;
    if (tag.find("Mod") != std::string::npos) mod += d;
  }
  return {adapt, mod};
}

std::pair<measure::Duration, measure::Duration> Graph::GetMetrics() const {
  // Tags are per thread, so summing per list equals summing the merged record.
  std::pair<measure::Duration, measure::Duration> sum{};
  for (const auto& record : metrics) {
    auto [adapt, mod] = SumIntervals(record->GetEvents());
    sum.first += adapt;
    sum.second += mod;
  }
  return sum;
}

std::vector<measure::Metric> Graph::GetEvents() const {
  std::vector<measure::Metric> all;
  for (const auto& record : metrics) {
    auto events = record->GetEvents();
    all.insert(all.end(), events.begin(), events.end());
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const measure::Metric& a, const measure::Metric& b) { return a.Timestamp < b.Timestamp; });
  return all;
}

std::vector<std::shared_ptr<Module>> Graph::GetModuleByName(std::string_view wanted) const {
  std::vector<std::shared_ptr<Module>> found;
  for (const auto& [id, m] : modules) {
    if (m->Name == wanted) found.push_back(m);
  }
  return found;
}

}  // namespace corvane::services
