// Running graphs: Send, the worker loop, GetOutput and GetMetrics, with real
// worker threads.
#include <latch>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/cyclic/group.h"
#include "server/services/fixtures.h"
#include "server/services/graph.h"

namespace corvane::services {
namespace {

using Chunks = std::vector<Chunk>;
using namespace std::chrono_literals;

GraphGenerator Gen(Errors& errs, std::uint32_t minInput, std::uint32_t outputSize = 0,
                   float outputThreshold = 0, std::uint8_t threads = 1) {
  return NewGraphGenerator(minInput, errs.Callback(), threads, outputSize, outputThreshold);
}

void BuildAndLink(Graph& g, std::uint32_t batch) {
  g.Build(batch);
  cyclic::Group grp;
  g.Link(grp);
}

// Takes whatever a module's queue holds right now (graph not running).
Chunks Take(Module& m) {
  Chunks out;
  while (auto c = m.in.input->TryReceive()) out.push_back(*c);
  return out;
}

// ---- Send, without workers: what the first module is handed, and when ----

TEST(SendTest, BatchTenExpandedToTwelve) {
  struct Case {
    const char* name;
    std::vector<Chunk> sends;
    std::vector<Chunks> want;  // taken from the first module after each send
  } cases[] = {
      {"in one range", {{0, 10}}, {{{0, 4}, {4, 8}, {8, 12}}}},
      {"slot by slot",
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}},
       {{}, {}, {}, {{0, 4}}, {}, {}, {}, {{4, 8}}, {}, {{8, 12}}}},
      {"out of order", {{9, 10}, {4, 9}, {0, 4}}, {{}, {{4, 8}}, {{0, 4}, {8, 12}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Errors errs;
    auto g = Gen(errs, 4, 4).NewGraph("G", std::make_shared<FakeStream>());
    auto first = Copy("first", 4), last = Copy("last", 4);
    g->First(first);
    g->Connect(first, last);
    g->Last(last);
    BuildAndLink(*g, 10);
    int lastSlot = 0;
    Measure measure = [&](const std::string& tag) {
      EXPECT_EQ(tag, "Receive Last Slot");
      ++lastSlot;
    };
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      EXPECT_FALSE(first->in.input->Closed()) << i;
      g->Send(c.sends[i], measure);
      EXPECT_EQ(Take(*first), c.want[i]) << "after send " << i;
    }
    EXPECT_TRUE(first->in.input->Closed());
    EXPECT_EQ(first->in.isOpen.load(), 0u);
    EXPECT_EQ(lastSlot, 1);
    EXPECT_FALSE(errs.Any());
  }
}

TEST(SendTest, EighthSlotDeliversThePaddingAssignmentToo) {
  Errors errs;
  auto g = Gen(errs, 2, 2).NewGraph("G", std::make_shared<FakeStream>());
  auto first = Copy("first", 4), six = Copy("six", 6);
  g->First(first);
  g->Connect(first, six);
  g->Last(six);
  BuildAndLink(*g, 8);
  ASSERT_EQ(g->GetExpandedBatchSize(), 12u);
  for (std::uint32_t i = 0; i < 7; ++i) g->Send({i, i + 1});
  EXPECT_EQ(Take(*first), (Chunks{{0, 4}}));
  EXPECT_FALSE(first->in.input->Closed());
  g->Send({7, 8});
  EXPECT_EQ(Take(*first), (Chunks{{4, 8}, {8, 12}}));
  EXPECT_TRUE(first->in.input->Closed());
}

TEST(SendTest, OverflowGoesToTheCallbackAndCorruptsNothing) {
  Errors errs;
  auto g = Gen(errs, 4, 4).NewGraph("G", std::make_shared<FakeStream>());
  auto first = Copy("first", 4);
  g->First(first);
  g->Last(first);
  BuildAndLink(*g, 12);
  for (std::uint32_t i : {4u, 6u, 7u, 5u}) g->Send({i, i + 1});
  EXPECT_EQ(Take(*first), (Chunks{{4, 8}}));

  g->Send({5, 6});  // slot 5 again
  auto r = errs.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->graph, "G");
  EXPECT_EQ(r->module, "input");
  EXPECT_EQ(r->err.Text(), "assignment size overflow, Expected: <=4, Got: 5 from Weight: 1");

  g->Send({0, 8});  // [0, 4) is new, [4, 8) is not: the whole range is dropped
  r = errs.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err.Text(), "assignment size overflow, Expected: <=4, Got: 8 from Weight: 4");
  EXPECT_EQ(Take(*first), Chunks{});

  // The other assignments are intact: the rest of the batch completes it.
  g->Send({0, 4});
  g->Send({8, 12});
  EXPECT_EQ(Take(*first), (Chunks{{0, 4}, {8, 12}}));
  EXPECT_TRUE(first->in.input->Closed());

  g->Send({12, 13});  // beyond the batch
  r = errs.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->module, "input");
  EXPECT_EQ(r->err.Text(), "chunk [12, 13) is outside the batch of 12 slots");
}

TEST(ModuleInputTest, ClosedExactlyOnceUnderARace) {
  for (int round = 0; round < 20; ++round) {
    moduleInput in;
    in.open(4);
    ASSERT_TRUE(in.input->Send(Chunk(0, 4)));
    std::atomic<int> closers{0};
    std::latch start(8);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (in.closeInput()) closers.fetch_add(1);
      });
    }
    threads.clear();
    EXPECT_EQ(closers.load(), 1);
    EXPECT_EQ(in.isOpen.load(), 0u);
    EXPECT_TRUE(in.input->Closed());
    // What was queued before the close is still delivered, then nothing.
    EXPECT_EQ(in.input->Receive(), Chunk(0, 4));
    EXPECT_EQ(in.input->Receive(), std::nullopt);
  }
}

// ---- Whole graphs on worker threads ----

TEST(DispatchTest, OutputIsClippedToTheBatch) {
  struct Case {
    const char* name;
    std::uint32_t minInput, outputSize, moduleSize, batch;
    Chunks want;
  } cases[] = {
      {"batch 10 in fours", 4, 4, 4, 10, {{0, 4}, {4, 8}, {8, 10}}},
      {"pure padding output is dropped", 4, 4, 8, 4, {{0, 4}}},
      {"exact batch", 2, 2, 2, 6, {{0, 2}, {2, 4}, {4, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Errors errs;
    Recorder r1, r2;
    auto g = Gen(errs, c.minInput, c.outputSize).NewGraph("G", std::make_shared<FakeStream>());
    auto a = Copy("a", c.moduleSize, &r1), b = Copy("b", c.moduleSize, &r2);
    g->First(a);
    g->Connect(a, b);
    g->Last(b);
    BuildAndLink(*g, c.batch);
    g->Run();
    g->Send({0, c.batch});
    EXPECT_EQ(Sorted(DrainOutput(*g)), c.want);
    // Every module processed the padding too.
    EXPECT_EQ(r2.done.load(), g->GetExpandedBatchSize());
    auto [chunk, ok] = g->GetOutput();
    EXPECT_FALSE(ok);
    EXPECT_EQ(chunk, Chunk(0, 0));
  }
}

TEST(DispatchTest, StartThresholdOneHoldsEverythingBack) {
  Errors errs;
  Recorder ra, rb;
  auto g = Gen(errs, 4, 4, 0, 1).NewGraph("G", std::make_shared<FakeStream>());
  auto a = Copy("a", 4, &ra), b = Copy("b", 4, nullptr, 1.0f);
  // b checks, at each call, that a has finished the whole batch.
  std::atomic<int> early{0};
  b->Adapt = [&](Stream&, const cryptops::Cryptop*, Chunk c) -> Status {
    if (ra.done.load() != 12) early.fetch_add(1);
    rb.Record(c);
    return Ok();
  };
  g->First(a);
  g->Connect(a, b);
  g->Last(b);
  BuildAndLink(*g, 12);
  g->Run();
  for (std::uint32_t i : {8u, 0u, 4u}) {
    g->Send({i, i + 4});
    std::this_thread::sleep_for(5ms);  // let a forward, so b's list fills slowly
    if (i != 4) {
      EXPECT_TRUE(rb.Chunks().empty());
    }
  }
  EXPECT_EQ(Sorted(DrainOutput(*g)), (Chunks{{0, 4}, {4, 8}, {8, 12}}));
  EXPECT_EQ(early.load(), 0);
  // Released all at once, in the order a completed them.
  EXPECT_EQ(rb.Chunks(), (Chunks{{8, 12}, {0, 4}, {4, 8}}));
}

TEST(DispatchTest, TwoInputModuleWaitsForBoth) {
  Errors errs;
  Recorder rf, rx, ry, rl;
  auto g = Gen(errs, 4, 4, 0, 2).NewGraph("G", std::make_shared<FakeStream>());
  auto f = Copy("f", 4, &rf, 0, 2), x = Copy("x", 4, &rx, 0, 2), y = Copy("y", 4, &ry, 0, 2),
       l = Copy("l", 4, nullptr, 0, 2);
  // y is slow on [0, 4), so l must wait for it there.
  y->Adapt = [&](Stream&, const cryptops::Cryptop*, Chunk c) -> Status {
    if (c.Begin() == 0) std::this_thread::sleep_for(20ms);
    ry.Record(c);
    return Ok();
  };
  std::atomic<int> early{0};
  l->Adapt = [&](Stream&, const cryptops::Cryptop*, Chunk c) -> Status {
    if (!rx.Covers(c) || !ry.Covers(c)) early.fetch_add(1);
    rl.Record(c);
    return Ok();
  };
  g->First(f);
  g->Connect(f, x);
  g->Connect(f, y);
  g->Connect(x, l);
  g->Connect(y, l);
  g->Last(l);
  BuildAndLink(*g, 12);
  EXPECT_EQ(l->workList->MaxCount(), 8u);
  g->Run();
  g->Send({0, 12});
  EXPECT_EQ(Sorted(DrainOutput(*g)), (Chunks{{0, 4}, {4, 8}, {8, 12}}));
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(Sorted(rl.Chunks()), (Chunks{{0, 4}, {4, 8}, {8, 12}}));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(rl.hits[i].load(), 1) << i;
}

TEST(DispatchTest, AdaptErrorIsReportedAndTheChunkStillForwarded) {
  Errors errs;
  auto g = Gen(errs, 4, 4).NewGraph("G", std::make_shared<FakeStream>());
  auto a = Copy("Failing", 4);
  a->Adapt = [](Stream&, const cryptops::Cryptop*, Chunk c) -> Status {
    if (c.Begin() == 4) return Fail(Errorf("bad slot {}", c.Begin()));
    return Ok();
  };
  g->First(a);
  g->Last(a);
  BuildAndLink(*g, 12);
  g->Run();
  g->Send({0, 12});
  EXPECT_EQ(Sorted(DrainOutput(*g)), (Chunks{{0, 4}, {4, 8}, {8, 12}}));
  auto r = errs.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->graph, "G");
  EXPECT_EQ(r->module, "Failing");
  EXPECT_EQ(r->err.Text(), "bad slot 4");
}

TEST(DispatchTest, ForwardingErrorEndsTheWorker) {
  Errors errs;
  auto g = Gen(errs, 4, 4).NewGraph("G", std::make_shared<FakeStream>());
  auto a = Copy("A", 4), b = Copy("B", 4);
  g->First(a);
  g->Connect(a, b);
  g->Last(b);
  BuildAndLink(*g, 4);
  // Someone already filled B's only assignment: A's forward overflows it.
  ASSERT_TRUE(b->workList->PrimeOutputs({0, 4}));
  g->Run();
  g->Send({0, 4});
  auto r = errs.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->module, "A");
  EXPECT_EQ(r->err.Text(), "assignment size overflow, Expected: <=4, Got: 8 from Weight: 4");
  // The graph is torn down although B's queue never closed.
}

// A capped module still processes every assignment, on its few workers.
TEST(DispatchTest, CappedModuleProcessesTheWholeBatch) {
  Errors errs;
  Recorder rec;
  auto g = NewGraphGenerator(4, errs.Callback(), 15, 4, 0).NewGraph("G", std::make_shared<FakeStream>());
  auto first = Copy("first", 4), capped = Copy("capped", 4, &rec, 0, 0);
  capped->ChunksPerThread = 8;
  g->First(first);
  g->Connect(first, capped);
  g->Last(capped);
  BuildAndLink(*g, 100);
  EXPECT_EQ(capped->NumThreads, 3);
  g->Run();
  for (std::uint32_t i = 0; i < 100; i += 10) g->Send({i, i + 10});
  auto out = Sorted(DrainOutput(*g));
  ASSERT_EQ(out.size(), 25u);
  for (std::uint32_t i = 0; i < 25; ++i) EXPECT_EQ(out[i].Begin(), 4 * i);
  std::set<std::uint64_t> threads;
  for (const auto& e : g->GetEvents()) {
    if (e.Tag.rfind("Adapt", 0) == 0) threads.insert(std::stoull(e.Tag.substr(5)));
  }
  for (std::uint64_t id : threads) EXPECT_TRUE(id == 256 || (id >= 512 && id < 515)) << id;
  for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(rec.hits[i].load(), 1) << i;
  EXPECT_FALSE(errs.Any());
}

TEST(DispatchTest, WorkerThreadIdsAndTags) {
  Errors errs;
  auto g = Gen(errs, 4, 4).NewGraph("G", std::make_shared<FakeStream>());
  auto one = Copy("one", 4), two = Copy("two", 4, nullptr, 0, 3);
  // Three chunks are in `two` at the same time, so each of its threads takes one.
  std::latch together(3);
  two->Adapt = [&](Stream&, const cryptops::Cryptop*, Chunk) -> Status {
    together.arrive_and_wait();
    return Ok();
  };
  g->First(one);
  g->Connect(one, two);
  g->Last(two);
  BuildAndLink(*g, 12);
  ASSERT_EQ(two->GetID(), 2u);
  g->Run();
  g->Send({0, 12});
  EXPECT_EQ(DrainOutput(*g).size(), 3u);

  // Each chunk: two adapt events and two forwarding events. A worker records
  // its closing forwarding event just after the hand-over, so the last one
  // may still be on its way when the output has been drained.
  const std::map<std::string, int> want{{"Adapt256", 6}, {"Mod256", 6}, {"Adapt512", 2},
                                        {"Mod512", 2},   {"Adapt513", 2}, {"Mod513", 2},
                                        {"Adapt514", 2}, {"Mod514", 2}};
  std::map<std::string, int> count;
  for (int tries = 0; tries < 500; ++tries) {
    count.clear();
    for (const auto& e : g->GetEvents()) ++count[e.Tag];
    if (count == want) break;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(count, want);
  auto [adapt, mod] = g->GetMetrics();
  EXPECT_GT(adapt.count(), 0);
  EXPECT_GE(mod.count(), 0);
}

TEST(MetricsTest, SumIntervals) {
  const measure::Time t0{};
  auto at = [&](std::string tag, int ms) { return measure::Metric{std::move(tag), t0 + std::chrono::milliseconds(ms)}; };
  using D = std::pair<measure::Duration, measure::Duration>;
  struct Case {
    const char* name;
    std::vector<measure::Metric> events;
    D want;
  } cases[] = {
      {"the example: last complete interval per tag",
       {at("Adapt1", 0), at("Mod1", 10), at("Adapt1", 10), at("Mod1", 12), at("Adapt1", 30),
        at("Adapt1", 35)},
       {5ms, 2ms}},
      {"an open interval does not count", {at("Adapt1", 0), at("Adapt1", 4), at("Adapt1", 9)}, {4ms, 0ms}},
      {"threads add up",
       {at("Adapt256", 0), at("Adapt512", 1), at("Adapt256", 3), at("Adapt512", 8), at("Mod512", 8),
        at("Mod512", 9)},
       {10ms, 1ms}},
      {"other tags are ignored", {at("Receive First Slot", 0), at("Receive First Slot", 50)}, {0ms, 0ms}},
      {"empty", {}, {0ms, 0ms}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SumIntervals(c.events), c.want) << c.name;
  }
}

// A graph dropped while its workers still wait for input shuts down.
TEST(DispatchTest, DestroyingAnUnfinishedGraph) {
  Errors errs;
  Recorder r;
  auto g = Gen(errs, 4, 4, 0, 2).NewGraph("G", std::make_shared<FakeStream>());
  auto a = Copy("a", 4, &r, 0, 2), b = Copy("b", 4, nullptr, 0, 2);
  g->First(a);
  g->Connect(a, b);
  g->Last(b);
  BuildAndLink(*g, 16);
  g->Run();
  g->Send({0, 8});
  // Half the batch is in and nobody reads the output: every worker ends up
  // waiting for input that never comes.
  while (r.done.load() < 8) std::this_thread::sleep_for(1ms);
  g.reset();
  SUCCEED();
}

// Many senders, slots in random order and ranges, a graph of four modules
// with different input sizes, two inputs into the last one and a start
// threshold: every module sees every slot of the expanded batch exactly
// once, only after the modules in front of it, never before its threshold,
// and the output covers the real batch exactly once.
TEST(DispatchStressTest, ConcurrentSendsThroughADiamond) {
  constexpr std::uint32_t kBatch = 997;
  for (int iteration = 0; iteration < 4; ++iteration) {
    SCOPED_TRACE(iteration);
    const float outThreshold = iteration % 2 == 0 ? 0.0f : 1.0f;
    Errors errs;
    Recorder rf, ra, rb, rl;
    auto g = Gen(errs, 2, 4, outThreshold, 4).NewGraph("Stress", std::make_shared<FakeStream>());
    auto f = Copy("f", 2, nullptr, 0, 4), a = Copy("a", 4, nullptr, 0.5f, 4), b = Copy("b", 6, nullptr, 0, 3),
         l = Copy("l", 4, nullptr, 0, 4);
    std::atomic<int> faults{0};
    auto check = [&](Recorder& self, std::uint32_t size, std::vector<Recorder*> before,
                     std::uint32_t threshold) {
      return [&self, &faults, size, before, threshold](Stream&, const cryptops::Cryptop*, Chunk c) -> Status {
        if (c.Len() != size || c.Begin() % size != 0) faults.fetch_add(1);
        for (Recorder* p : before) {
          if (!p->Covers(c)) faults.fetch_add(1);
          if (p->done.load() < threshold) faults.fetch_add(1);
        }
        self.Record(c);
        return Ok();
      };
    };
    f->Adapt = check(rf, 2, {}, 0);
    a->Adapt = check(ra, 4, {&rf}, 504);  // half of the expanded 1008
    b->Adapt = check(rb, 6, {&rf}, 0);
    l->Adapt = check(rl, 4, {&ra, &rb}, 0);
    g->First(f);
    g->Connect(f, a);
    g->Connect(f, b);
    g->Connect(a, l);
    g->Connect(b, l);
    g->Last(l);
    BuildAndLink(*g, kBatch);
    ASSERT_EQ(g->GetExpandedBatchSize(), 1008u);
    g->Run();

    std::vector<Chunk> ranges;
    std::mt19937 rng(static_cast<unsigned>(iteration));
    for (std::uint32_t s = 0; s < kBatch;) {
      std::uint32_t e = std::min(kBatch, s + 1 + static_cast<std::uint32_t>(rng() % 5));
      ranges.emplace_back(s, e);
      s = e;
    }
    std::shuffle(ranges.begin(), ranges.end(), rng);
    std::atomic<std::size_t> next{0};
    std::atomic<int> lastSlot{0};
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < ranges.size();) {
          g->Send(ranges[i], [&](const std::string&) { lastSlot.fetch_add(1); });
        }
      });
    }
    Chunks out = DrainOutput(*g);
    senders.clear();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(lastSlot.load(), 1);
    EXPECT_FALSE(errs.Any());
    for (Recorder* r : {&rf, &ra, &rb, &rl}) {
      for (std::uint32_t i = 0; i < 1008; ++i) ASSERT_EQ(r->hits[i].load(), 1) << i;
    }
    std::vector<int> covered(kBatch, 0);
    for (Chunk c : out) {
      ASSERT_LE(c.End(), kBatch);
      for (std::uint32_t i = c.Begin(); i < c.End(); ++i) ++covered[i];
    }
    for (std::uint32_t i = 0; i < kBatch; ++i) ASSERT_EQ(covered[i], 1) << i;
  }
}

// A graph given up part-way (its round ended) must release whoever waits
// for its output: a reader blocked in GetOutput returns false, later reads
// and Sends return at once, and so does a graph killed before it runs.
TEST(KillTest, ReleasesReadersOfAnUnfinishedGraph) {
  for (bool killBeforeRun : {false, true}) {
    SCOPED_TRACE(killBeforeRun ? "killed before Run" : "killed while a reader waits");
    Errors errs;
    auto g = Gen(errs, 4, 4).NewGraph("G", std::make_shared<FakeStream>());
    auto only = Copy("only", 4);
    g->First(only);
    g->Last(only);
    BuildAndLink(*g, 12);
    if (killBeforeRun) g->Kill();
    g->Run();
    g->Send(Chunk(0, 4));  // a third of the batch: the rest never comes
    std::thread reader([&] {
      bool ok = true;
      while (ok) ok = g->GetOutput().second;
    });
    if (!killBeforeRun) g->Kill();
    reader.join();
    EXPECT_TRUE(g->Killed());
    EXPECT_FALSE(g->GetOutput().second);
    g->Send(Chunk(4, 12));
    EXPECT_FALSE(g->GetOutput().second);
  }
}

}  // namespace
}  // namespace corvane::services
