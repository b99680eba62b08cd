// The ring buffer of the round stores: storing the next update, storing one
// far beyond the newest, and reading the updates newer than a given one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "comms/network/dataStructures/updates.h"
#include "primitives/ring/ring.h"

namespace {

using corvane::ring::Buff;

struct Item {
  std::int64_t id;
};
using Ring = Buff<Item>;

const Ring::CompFunc kIfEmpty = [](const Ring::Entry& stored, const Ring::Entry&) { return !stored; };

Ring NewRing(int count) {
  return Ring(count, [](const Item& i) { return i.id; });
}

// The next identifier each time, on a full ring of arg(0) slots.
void BM_UpsertByIdNext(benchmark::State& state) {
  Ring r = NewRing(static_cast<int>(state.range(0)));
  std::int64_t id = 0;
  for (; id < state.range(0); ++id) (void)r.UpsertById(std::make_shared<const Item>(Item{id}), kIfEmpty);
  for (auto _ : state) {
    auto st = r.UpsertById(std::make_shared<const Item>(Item{id++}), kIfEmpty);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_UpsertByIdNext)->Arg(1000)->Arg(10000);

// An identifier 2^40 beyond the newest each time: cleared in one pass over
// the slots, whatever the distance.
void BM_UpsertByIdFarAhead(benchmark::State& state) {
  Ring r = NewRing(static_cast<int>(state.range(0)));
  std::int64_t id = 0;
  for (auto _ : state) {
    id += std::int64_t{1} << 40;
    auto st = r.UpsertById(std::make_shared<const Item>(Item{id}), kIfEmpty);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_UpsertByIdFarAhead)->Arg(1000)->Arg(10000);

// The arg(0) newest entries of a full 10000-slot ring.
void BM_GetNewerById(benchmark::State& state) {
  Ring r = NewRing(10000);
  for (std::int64_t id = 0; id < 25000; ++id) (void)r.UpsertById(std::make_shared<const Item>(Item{id}), kIfEmpty);
  const std::int64_t from = r.GetNewestId() - state.range(0);
  for (auto _ : state) {
    auto got = r.GetNewerById(from);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetNewerById)->Arg(1)->Arg(100)->Arg(10000);

// The update store as the gateway poll reads it: the updates after the
// newest but arg(0).
void BM_GetUpdates(benchmark::State& state) {
  corvane::dataStructures::Updates u;
  for (std::uint64_t id = 1; id <= 10000; ++id) {
    auto info = std::make_shared<corvane::mixmessages::RoundInfo>();
    info->set_id(id);
    info->set_updateid(id);
    (void)u.AddRound(info);
  }
  const std::int64_t from = u.GetLastUpdateID() - state.range(0);
  for (auto _ : state) {
    auto got = u.GetUpdates(from);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GetUpdates)->Arg(1)->Arg(100);

}  // namespace
