/*
 * Checks how a batch of slots is cut into equal assignments, how incoming chunks fill them, and
 * when completed ones are released. A chunk passed to PrimeOutputs adds its overlap to the count
 * of each assignment it touches, and an assignment completes when its count reaches the maximum.
 * Completed assignments are held until they cover the threshold in slots, then come out together,
 * and later ones pass straight through. The table tests replay fixed sequences through Feed, where
 * order matters; the last test runs many threads against one list and checks only what must hold
 * in any order.
 */
#include "server/services/assignment.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "server/services/chunk.h"

namespace corvane::services {

// googletest finds this by argument-dependent lookup, so it must sit in Chunk's own namespace and
// outside the unnamed one below.
inline void PrintTo(const Chunk& c, std::ostream* os) { *os << "[" << c.Begin() << ", " << c.End() << ")"; }

namespace {
using Chunks = std::vector<Chunk>;

// Chunks are half-open: [4, 12) holds 12 - 4 = 8 slots. A default chunk is empty.
TEST(ChunkTest, BoundsAndLen) {
  Chunk c = NewChunk(4, 12);
  EXPECT_EQ(c.Begin(), 4u);
  EXPECT_EQ(c.End(), 12u);
  EXPECT_EQ(c.Len(), 8u);
  EXPECT_EQ(Chunk().Len(), 0u);
}

TEST(AssignmentTest, EnqueueCompletesExactlyAtMaxAndRejectsOverflow) {
  assignment a(8);
  // The constructor argument is the first slot and GetChunk takes the size, giving [8, 8 + 4).
  EXPECT_EQ(a.GetChunk(4), Chunk(8, 12));
  // Enqueue takes a weight and the maximum, and returns true only for the call that reaches it: 3
  // is short of 8, then 3 + 5 completes.
  EXPECT_EQ(a.Enqueue(3, 8), false);
  EXPECT_EQ(a.Enqueue(5, 8), true);
  auto over = a.Enqueue(1, 8);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "assignment size overflow, Expected: <=8, Got: 9 from Weight: 1");
  // The rejected contribution is not kept.
  EXPECT_EQ(a.count.load(), 8u);
}

// Feeds chunks one after another and records what each call releases.
std::vector<Chunks> Feed(assignmentList& l, const Chunks& in) {
  std::vector<Chunks> out;
  for (Chunk c : in) {
    auto r = l.PrimeOutputs(c);
    EXPECT_TRUE(r) << r.error().Text();
    out.push_back(r ? *r : Chunks{});
  }
  return out;
}

TEST(AssignmentListTest, ReleaseTable) {
  struct Case {
    const char* name;
    // `n` is the batch size and `numSlots` the size of one assignment. `maxCount` is the count
    // that completes it, so two inputs over 4 slots need 8. `threshold` is measured in slots: with
    // 6, one assignment of 4 is held and the second, making 8, releases both.
    std::uint32_t n, numSlots, maxCount, threshold;
    Chunks in;
    std::vector<Chunks> want;
  } cases[] = {
      {"threshold 0 passes each completed assignment straight through", 12, 4, 4, 0,
       {{0, 3}, {3, 4}, {8, 12}, {4, 8}},
       {{}, {{0, 4}}, {{8, 12}}, {{4, 8}}}},
      {"a chunk spanning assignments completes those it fills", 12, 4, 4, 0,
       {{2, 10}, {0, 2}, {10, 12}},
       {{{4, 8}}, {{0, 4}}, {{8, 12}}}},
      {"threshold 6 of 12 holds until two assignments are complete", 12, 4, 4, 6,
       {{8, 12}, {0, 4}, {4, 8}},
       {{}, {{8, 12}, {0, 4}}, {{4, 8}}}},
      {"threshold 12 of 12 releases everything at once, in completion order", 12, 4, 4, 12,
       {{4, 8}, {8, 12}, {0, 4}},
       {{}, {}, {{4, 8}, {8, 12}, {0, 4}}}},
      {"two inputs: complete after both contributed", 12, 4, 8, 0,
       {{0, 4}, {4, 8}, {0, 4}, {4, 8}},
       {{}, {}, {{0, 4}}, {{4, 8}}}},
      {"whole batch as one assignment", 12, 12, 12, 0,
       {{0, 11}, {11, 12}},
       {{}, {{0, 12}}}},
      {"empty chunk changes nothing", 4, 4, 4, 4,
       {{2, 2}, {0, 4}},
       {{}, {{0, 4}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assignmentList l(c.n, c.numSlots, c.maxCount, c.threshold);
    EXPECT_EQ(Feed(l, c.in), c.want);
  }
}

// HeldSize stays empty while 4 of the 6 threshold slots are complete, then reports the two
// assignments released by the call that reached 8.
TEST(AssignmentListTest, HeldSetIsFixedWhenTheThresholdIsCrossed) {
  assignmentList l(12, 4, 4, 6);
  EXPECT_FALSE(l.HeldSize());
  ASSERT_TRUE(l.PrimeOutputs({0, 4}));
  EXPECT_FALSE(l.HeldSize());
  ASSERT_TRUE(l.PrimeOutputs({4, 8}));
  EXPECT_EQ(l.HeldSize(), 2u);
}

TEST(AssignmentListTest, BadChunksAreRejectedAndChangeNothing) {
  assignmentList l(12, 4, 4, 0);
  ASSERT_TRUE(l.PrimeOutputs({4, 8}));

  // The cases run in turn against one list, so each expected count relies on the earlier refusals
  // having left no trace. [5, 6) hits the full middle assignment, 4 + 1 = 5; [10, 13) ends past
  // slot 12, and [9, 8) begins after its end.
  struct Case {
    Chunk c;
    const char* text;
  } cases[] = {
      {{5, 6}, "assignment size overflow, Expected: <=4, Got: 5 from Weight: 1"},
      // The first assignment would complete, but the second overflows: the
      // whole range is refused, so [0, 4) is still open afterwards.
      {{0, 8}, "assignment size overflow, Expected: <=4, Got: 8 from Weight: 4"},
      {{10, 13}, "chunk [10, 13) is outside the batch of 12 slots"},
      {{9, 8}, "chunk [9, 8) is outside the batch of 12 slots"},
  };
  for (const Case& c : cases) {
    auto r = l.PrimeOutputs(c.c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_EQ(l.Get(0).count.load(), 0u);
  EXPECT_EQ(l.Get(1).count.load(), 4u);
  EXPECT_EQ(l.Get(2).count.load(), 0u);
  EXPECT_EQ(Feed(l, {{0, 4}, {8, 12}}), (std::vector<Chunks>{{{0, 4}}, {{8, 12}}}));
}

// The argument is a number of assignments, and 12 / 4 allows three. 0 + 2 is unfinished, another 2
// would make 4 and is refused without being kept, and so 1 more gives exactly 3 and true.
TEST(AssignmentListTest, DenoteCompleted) {
  assignmentList l(12, 4, 4, 0);
  EXPECT_EQ(l.DenoteCompleted(0), false);
  EXPECT_EQ(l.DenoteCompleted(2), false);
  auto over = l.DenoteCompleted(2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "completed more assignments then possible: 4 > 3");
  EXPECT_EQ(l.DenoteCompleted(1), true);
}

// An assignment size of zero must be accepted here. The empty chunk [0, 0) succeeds and releases
// nothing, while [0, 1) lies outside the batch.
TEST(AssignmentListTest, EmptyBatchHasNoAssignments) {
  assignmentList l(0, 0, 0, 0);
  EXPECT_EQ(l.NumAssignments(), 0u);
  EXPECT_EQ(l.PrimeOutputs({0, 0}).value(), Chunks{});
  EXPECT_FALSE(l.PrimeOutputs({0, 1}));
}

// Many threads complete assignments of one list at once, in random order
// and random range sizes, with two contributions per slot: every assignment
// comes out exactly once and none before the threshold is met.
TEST(AssignmentListConcurrencyTest, ExactlyOnceReleaseUnderContention) {
  constexpr std::uint32_t kSlots = 4096, kNumSlots = 8, kThreads = 8;
  // Covers no threshold, the smallest, half the batch, one slot short of the whole, and the whole.
  for (std::uint32_t threshold : {0u, 1u, 2048u, 4095u, 4096u}) {
    SCOPED_TRACE(threshold);
    assignmentList l(kSlots, kNumSlots, 2 * kNumSlots, threshold);

    // Two inputs, each cutting the batch into ranges of 1 to 11 slots.
    std::vector<Chunk> work;
    // Seeding with the threshold repeats the same ranges and order on each run; only the thread
    // interleaving varies.
    std::mt19937 rng(threshold);
    for (int input = 0; input < 2; ++input) {
      for (std::uint32_t b = 0; b < kSlots;) {
        std::uint32_t e = std::min(kSlots, b + 1 + static_cast<std::uint32_t>(rng() % 11));
        work.emplace_back(b, e);
        // Ranges join end to start, so each input contributes to every slot exactly once.
        b = e;
      }
    }
    std::shuffle(work.begin(), work.end(), rng);

    std::atomic<std::size_t> next{0};
    std::atomic<std::uint32_t> slotsIn{0};
    std::atomic<int> errors{0};
    std::vector<std::atomic<int>> seen(kSlots / kNumSlots);
    std::atomic<bool> early{false};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // fetch_add gives each index to a single thread, so no chunk is fed twice.
        for (std::size_t i; (i = next.fetch_add(1)) < work.size();) {
          // Counted before the call, read after it: at least every
          // contribution the list had taken when it released anything.
          slotsIn.fetch_add(work[i].Len());
          auto r = l.PrimeOutputs(work[i]);
          const std::uint32_t in = slotsIn.load();
          if (!r) {
            errors.fetch_add(1);
            continue;
          }
          for (Chunk c : *r) {
            seen[c.Begin() / kNumSlots].fetch_add(1);
            // Released chunks must be whole, aligned assignments, which also makes the division
            // above map each to its own counter.
            if (c.Len() != kNumSlots || c.Begin() % kNumSlots != 0) errors.fetch_add(1);
          }
          // Nothing may come out before `threshold` slots have both their
          // contributions.
          if (!r->empty() && in < 2 * threshold) early.store(true);
        }
      });
    }
    // The threads hold references to these locals, so they must finish before the results are read
    // or the scope ends.
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_FALSE(early.load());
    // Zero would mean a lost assignment, two a duplicate release.
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    EXPECT_EQ(l.HeldSize().has_value(), threshold > 0);
  }
}

}  // namespace
}  // namespace corvane::services
