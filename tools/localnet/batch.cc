/*
 * Prepares the messages of a round and afterwards measures how the round went. PrepareBatch builds
 * slots from random payloads on several threads and keeps the plaintext pairs, which
 * CountDelivered compares with the slots that came out. ReadGaps finds each row's metrics file
 * through the first node of its topology and has PrecompToRealtimeMs work out the gap. A row's
 * Sent must be set before CountDelivered runs.
 */
#include "tools/localnet/batch.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "crypto/csprng/csprng.h"
#include "server/internal/measure/measure.h"
#include "tools/localnet/files.h"
#include "tools/localnet/node.h"

namespace corvane::localrun {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PreparedBatch PrepareBatch(std::uint64_t r, std::uint32_t batch, const std::vector<std::string>& topology,
                           const std::vector<client::Registered>& clients, const cyclic::Group& group) {
  PreparedBatch p;
  p.slots.resize(batch);
  std::vector<std::pair<std::string, std::string>> sent(batch);
  std::vector<std::string> errors;
  std::mutex mu;
  // A quarter of the hardware threads, but at least 1 and at most 8 or the batch size: 16 hardware
  // threads and a batch of 10 give 4 workers. std::clamp needs a batch of at least 1.
  const unsigned threads =
      std::clamp<unsigned>(std::thread::hardware_concurrency() / 4, 1, std::min<std::uint32_t>(batch, 8));
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      csprng::SystemRNG rng;
      // Workers stride through the indexes, so no two write the same element and the vectors need
      // no lock: of 4 workers, worker 1 takes 1, 5, 9. Clients are reused in turn when there are
      // fewer than slots.
      for (std::uint32_t k = w; k < batch; k += threads) {
        const client::Registered& c = clients[k % clients.size()];
        auto salt = csprng::Generate(32, rng);
        if (!salt) {
          std::lock_guard lock(mu);
          errors.push_back(salt.error().Text());
          return;
        }
        cyclic::Int a = group.NewInt(1), b = group.NewInt(1);
        group.Random(a);
        group.Random(b);
        sent[k] = {BytesText(a.Bytes()), BytesText(b.Bytes())};
        auto slot = c.BuildMessage(group, topology, *salt, a, b);
        if (!slot) {
          std::lock_guard lock(mu);
          errors.push_back(fmt::format("round {}: cannot build a message: {}", r, slot.error().Text()));
          return;
        }
        p.slots[k] = std::move(*slot);
      }
    });
  }
  for (auto& t : workers) t.join();
  if (!errors.empty()) p.error = errors.front();
  p.sent.insert(sent.begin(), sent.end());
  return p;
}

void CountDelivered(RoundRow& row, const SentPayloads& sent, const std::vector<mixmessages::Slot>& done) {
  SentPayloads got;
  for (const auto& s : done) got.insert({NumberText(s.payloada()), NumberText(s.payloadb())});
  std::vector<std::pair<std::string, std::string>> common;
  // Both ranges must be sorted alike for this. A pair counts only when both payloads match.
  std::set_intersection(sent.begin(), sent.end(), got.begin(), got.end(), std::back_inserter(common));
  row.Delivered = static_cast<std::uint32_t>(common.size());
  row.Lost = row.Sent - row.Delivered;
}

void ReadGaps(std::vector<RoundRow>& rows, const std::vector<NodeRun>& nodes) {
  // One deadline shared by the rows, not 3 seconds for each. Once it has passed, a remaining row
  // still gets one read.
  const auto deadline = Clock::now() + 3s;
  for (auto& row : rows) {
    if (row.Topology.empty()) continue;
    const std::string path =
        fmt::format("{}/round-{}.json", nodes[static_cast<std::size_t>(row.Topology.front())].metricsDir, row.ID);
    for (;;) {
      std::ifstream f(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      if (auto gap = PrecompToRealtimeMs(text)) {
        row.ToRealtimeMs = *gap;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
  }
}

Result<double> PrecompToRealtimeMs(std::string_view metricsJson) {
  auto list = measure::RoundMetricsListFromJSON(metricsJson);
  if (!list) return Fail(list.error());
  std::optional<measure::Time> done, start;
  for (const auto& node : *list) {
    if (!node.PhaseMetrics) continue;
    for (const auto& phase : *node.PhaseMetrics) {
      const bool precomp = phase.PhaseName.starts_with("Precomp");
      const bool firstDecrypt = node.Index == 0 && phase.PhaseName == "RealDecrypt";
      for (const auto& e : phase.Metrics.GetEvents()) {
        // Takes the latest precomputation event over all nodes, and below the earliest RealDecrypt
        // event of node 0: events at 100 and 180 ms and a start at 195 ms give 15.
        if (precomp && (!done || e.Timestamp > *done)) done = e.Timestamp;
        if (firstDecrypt && (!start || e.Timestamp < *start)) start = e.Timestamp;
      }
    }
  }
  if (!done) return Fail("no precomputation event in the metrics");
  if (!start) return Fail("no realtime decrypt event of the first node in the metrics");
  return std::chrono::duration<double, std::milli>(*start - *done).count();
}

}  // namespace corvane::localrun
