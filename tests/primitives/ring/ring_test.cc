// The ring buffer against a model that walks the ring one identifier at a
// time, identifiers far beyond the newest, the refused identifiers and the
// index and lookup errors.
#include "primitives/ring/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::ring {
namespace {

// The value lets a test tell two items with the same id apart and so see which one the ring kept.
struct Item {
  std::int64_t id;
  int value;
};

using Ring = Buff<Item>;

std::shared_ptr<const Item> It(std::int64_t id, int value = 0) { return std::make_shared<const Item>(Item{id, value}); }

Ring NewRing(int count) {
  return Ring(count, [](const Item& i) { return i.id; });
}

// The first argument is the entry already in the slot, null for a skipped identifier, so this
// comparison refuses to overwrite anything stored.
const Ring::CompFunc kIfEmpty = [](const Ring::Entry& stored, const Ring::Entry&) { return !stored; };
const Ring::CompFunc kAlways = [](const Ring::Entry&, const Ring::Entry&) { return true; };

// The ring as the plain algorithm walks it: every skipped identifier is
// written as an empty slot, one at a time.
struct WalkModel {
  explicit WalkModel(int count) : slots(static_cast<std::size_t>(count)), count(count) {}
  std::vector<std::optional<std::int64_t>> slots;
  int count;
  // The slot of the oldest tracked position, -1 until the first write, and the slot the next write
  // goes to. In a full ring both are equal.
  int old = -1, next = 0;

  // Accounts for one write at next, whether empty or not. With count 5 the sixth write lands on
  // slot 0, which is old, so old moves to 1.
  void advance() {
    const int written = next;
    next = (next + 1) % count;
    if (written == old) old = (old + 1) % count;
    // This must follow the overwrite check: set before it, the very first write to slot 0 would
    // look like an overwrite and move old to 1.
    if (old == -1) old = 0;
  }
  std::int64_t newest() const {
    // Adding count keeps the index from going negative when next is 0. An unused slot gives -1, so
    // the walk over an empty ring begins at identifier 0.
    const auto& s = slots[static_cast<std::size_t>((next - 1 + count) % count)];
    return s ? *s : -1;
  }
  // Expects n above newest(). For 1 and then 7 with count 5, identifiers 2 to 6 empty slots 2, 3,
  // 4, 0 and 1, which drops the 1, and 7 goes to slot 2. The tracked positions are then four empty
  // ones and 7.
  void upsertNewer(std::int64_t n) {
    for (std::int64_t k = newest() + 1; k < n; ++k) {
      slots[static_cast<std::size_t>(next)].reset();
      advance();
    }
    slots[static_cast<std::size_t>(next)] = n;
    advance();
  }
  // Identifier stored at each tracked position, oldest first (-1: empty).
  std::vector<std::int64_t> tracked() const {
    std::vector<std::int64_t> out;
    if (old == -1) return out;
    // In a full ring next equals old, and a plain difference would give 0. Shifted by one, count 5
    // gives (0 + 4) % 5 + 1 = 5, while next 1 and old 0 give 5 % 5 + 1 = 1.
    const int filled = ((next - old + count - 1) % count) + 1;
    for (int k = 0; k < filled; ++k) {
      const auto& s = slots[static_cast<std::size_t>((old + k) % count)];
      out.push_back(s ? *s : -1);
    }
    return out;
  }
};

// Gives the ring in the same form as WalkModel::tracked(), with -1 for an empty slot, but over
// Len() positions, which is the capacity even while the ring is partly filled.
std::vector<std::int64_t> Tracked(const Ring& r) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < r.Len(); ++i) {
    auto e = r.GetByIndex(i);
    EXPECT_TRUE(e.has_value());
    out.push_back(*e ? (*e)->id : -1);
  }
  return out;
}

TEST(RingTest, NewerIdentifiersEndWhereTheWalkEnds) {
  constexpr int kCount = 5;
  // Sequences of ever newer identifiers: gaps below, at and above the
  // capacity, from empty and from partly and fully used rings.
  const std::vector<std::vector<std::int64_t>> cases = {
      {0, 1, 2},         {3},           {4},           {5},          {6},          {11},
      {0, 1, 2, 3, 4, 5}, {0, 2, 4, 6}, {1, 7},        {2, 3, 9},    {0, 5, 10, 11}, {0, 1, 2, 3, 4, 9, 10},
      {4, 5, 6, 7, 13},  {0, 1, 2, 3, 4, 5, 6, 7, 8, 20},
  };
  for (const auto& seq : cases) {
    Ring r = NewRing(kCount);
    WalkModel m(kCount);
    for (auto id : seq) {
      ASSERT_TRUE(r.UpsertById(It(id), kIfEmpty)) << "id " << id;
      m.upsertNewer(id);
    }
    std::string label;
    for (auto id : seq) label += std::to_string(id) + " ";
    EXPECT_EQ(r.GetNewestId(), m.newest()) << label;
    // Positions oldest first, exactly as the model holds them (untracked
    // positions of a ring not yet full are empty).
    auto want = m.tracked();
    want.resize(kCount, -1);
    EXPECT_EQ(Tracked(r), want) << label;
    // Probes the window newest - 4 to newest and a little beyond both ends. What the model does
    // not hold may come back as an error or as null, but not as an entry.
    for (std::int64_t id = m.newest() - kCount - 1; id <= m.newest() + 1; ++id) {
      auto got = r.GetById(id);
      bool inModel = false;
      // Without the -1 test an empty position would match when id itself is -1, which happens for
      // a newest identifier as small as 3.
      for (auto t : m.tracked()) inModel |= t != -1 && t == id;
      if (inModel) {
        ASSERT_TRUE(got.has_value()) << label << "id " << id << ": " << got.error().Text();
        ASSERT_NE(*got, nullptr);
        EXPECT_EQ((*got)->id, id);
      } else if (got.has_value()) {
        EXPECT_EQ(*got, nullptr) << label << "id " << id;
      }
    }
    auto newer = r.GetNewerById(-1);
    ASSERT_TRUE(newer.has_value());
    std::vector<std::int64_t> ids;
    for (const auto& e : *newer) {
      if (e) ids.push_back(e->id);
    }
    std::vector<std::int64_t> modelIds;
    for (auto t : m.tracked()) {
      if (t != -1) modelIds.push_back(t);
    }
    EXPECT_EQ(ids, modelIds) << label;
  }
}

// Walking the gap would take about 2^40 or 2^63 steps, so the ring has to jump. With the maximum,
// newest + 1 would overflow as well.
TEST(RingTest, HugeIdentifierIsStoredWithoutWalkingTheRing) {
  constexpr std::int64_t kHuge = std::int64_t{1} << 40;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Starts from an empty ring, from one with 4 of 10 slots used, and from one that has wrapped,
  // with 13 identifiers in 10 slots.
  for (std::int64_t start : {std::int64_t{-1}, std::int64_t{3}, std::int64_t{12}}) {
    for (std::int64_t huge : {kHuge, kMax}) {
      Ring r = NewRing(10);
      for (std::int64_t id = 0; id <= start; ++id) ASSERT_TRUE(r.UpsertById(It(id), kIfEmpty));
      ASSERT_TRUE(r.UpsertById(It(huge, 1), kIfEmpty));
      EXPECT_EQ(r.GetNewestId(), huge);
      EXPECT_EQ(r.GetOldestId(), huge) << "every older entry fell out";
      ASSERT_TRUE(r.Get());
      EXPECT_EQ(r.Get()->value, 1);
      // The window is huge-9 .. huge, all empty but the newest; a skipped
      // identifier in it may still be filled, one below it may not.
      ASSERT_TRUE(r.UpsertById(It(huge - 9, 2), kIfEmpty));
      // The oldest id is that of the oldest filled slot, so filling huge - 9 moves it down from
      // huge.
      EXPECT_EQ(r.GetOldestId(), huge - 9);
      auto got = r.GetById(huge - 9);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ((*got)->value, 2);
      auto older = r.UpsertById(It(huge - 10), kIfEmpty);
      ASSERT_FALSE(older.has_value());
      EXPECT_EQ(older.error().Text(), "Did not upsert value {id: " + std::to_string(huge - 10) +
                                          "}; id is older than first tracked");
      auto newer = r.GetNewerById(huge - 10);
      ASSERT_TRUE(newer.has_value());
      ASSERT_EQ(newer->size(), 10u);
      EXPECT_EQ(newer->front()->id, huge - 9);
      EXPECT_EQ(newer->back()->id, huge);
      for (std::size_t i = 1; i + 1 < newer->size(); ++i) EXPECT_EQ((*newer)[i], nullptr);
    }
  }
}

TEST(RingTest, IdentifierThatFellOutNeverLandsInATrackedSlot) {
  // Capacity 3: storing 5 first tracks 3, 4, 5 with 3 and 4 empty. Identifier
  // 1 lies outside; with slot old empty it used to land in the slot of 4.
  Ring r = NewRing(3);
  ASSERT_TRUE(r.UpsertById(It(5), kIfEmpty));
  for (std::int64_t id : {0, 1, 2}) {
    auto st = r.UpsertById(It(id), kIfEmpty);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(st.error().Text(), "Did not upsert value {id: " + std::to_string(id) + "}; id is older than first tracked");
  }
  auto got = r.GetNewerById(2);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u) << "3 and 4 are still empty, below the oldest entry";
  EXPECT_EQ((*got)[0]->id, 5);
  for (std::int64_t id : {3, 4}) ASSERT_TRUE(r.UpsertById(It(id), kIfEmpty));
  auto all = r.GetNewerById(-1);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*all)[i]->id, static_cast<std::int64_t>(3 + i));
}

TEST(RingTest, RefusesWhatItCannotTrack) {
  Ring r = NewRing(4);
  struct Case {
    Ring::Entry entry;
    const char* text;
  };
  for (const Case& c : {Case{nullptr, "Did not upsert an empty value"},
                        Case{It(-1), "Did not upsert value {id: -1}; id -1 is outside the tracked range 0 to "
                                     "9223372036854775807"},
                        Case{It(std::numeric_limits<std::int64_t>::min()),
                             "Did not upsert value {id: -9223372036854775808}; id -9223372036854775808 is outside the "
                             "tracked range 0 to 9223372036854775807"}}) {
    // kAlways rules out a refusal by the comparison, so the error has to come from the check of
    // the entry itself.
    auto st = r.UpsertById(c.entry, kAlways);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.text);
  }
  // Both stay at -1, the state of an empty ring: none of the refused calls moved its positions.
  EXPECT_EQ(r.GetNewestId(), -1);
  EXPECT_EQ(r.GetOldestIndex(), -1);
}

TEST(RingTest, ReplacesOnlyWhenTheComparisonAllows) {
  Ring r = NewRing(4);
  ASSERT_TRUE(r.UpsertById(It(0, 1), kIfEmpty));
  ASSERT_TRUE(r.UpsertById(It(2, 1), kIfEmpty));
  auto same = r.UpsertById(It(0, 2), kIfEmpty);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().Text(), "Did not upsert value {id: 0}; comp function returned false");
  ASSERT_TRUE(r.UpsertById(It(1, 3), kIfEmpty)) << "a skipped identifier is an empty slot";
  ASSERT_TRUE(r.UpsertById(It(0, 4), kAlways));
  std::vector<int> values;
  auto all = r.GetNewerById(-1);
  ASSERT_TRUE(all.has_value());
  for (const auto& e : *all) values.push_back(e->value);
  EXPECT_EQ(values, (std::vector<int>{4, 3, 1}));
}

TEST(RingTest, LookupErrors) {
  Ring r = NewRing(5);
  EXPECT_FALSE(r.GetById(0).has_value()) << "nothing stored";
  auto none = r.GetNewerById(-1);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (std::int64_t id = 0; id < 12; ++id) ASSERT_TRUE(r.UpsertById(It(id), kIfEmpty));
  struct Case {
    std::int64_t id;
    const char* getById;
    const char* getNewer;
  };
  // Twelve identifiers in five slots leave 7 to 11 tracked. A null text means the call must
  // succeed. Id 6 is too old for GetById, but GetNewerById takes it as a lower bound and returns
  // all five entries.
  for (const Case& c : {Case{6, "requested ID 6 is lower than oldest id 7", nullptr},
                        Case{12, "requested id 12 is higher than most recent id 11",
                             "requested ID 12 is higher than the newest id 11"},
                        Case{7, nullptr, nullptr}, Case{11, nullptr, nullptr}}) {
    auto got = r.GetById(c.id);
    if (c.getById) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.getById);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ((*got)->id, c.id);
    }
    auto newer = r.GetNewerById(c.id);
    if (c.getNewer) {
      ASSERT_FALSE(newer.has_value());
      EXPECT_EQ(newer.error().Text(), c.getNewer);
    } else {
      ASSERT_TRUE(newer.has_value());
      // Counts the entries above id, capped at the five tracked: 6 gives 5, 7 gives 4, and the
      // newest id 11 gives an empty list, not an error.
      EXPECT_EQ(newer->size(), static_cast<std::size_t>(11 - std::max<std::int64_t>(c.id, 6)));
    }
  }
  EXPECT_EQ(r.GetOldestId(), 7);
  EXPECT_EQ(r.GetNewestId(), 11);
  EXPECT_EQ(r.Len(), 5);
  // Oldest at index 0, newest at index -1, |i| up to Len().
  EXPECT_EQ((*r.GetByIndex(0))->id, 7);
  EXPECT_EQ((*r.GetByIndex(-1))->id, 11);
  // An index of Len() wraps around to 0, so 5, -5 and 0 name the same entry.
  EXPECT_EQ((*r.GetByIndex(5))->id, 7);
  EXPECT_EQ((*r.GetByIndex(-5))->id, 7);
  // The smallest int has no positive counterpart, so a bounds check that negates it would
  // overflow.
  for (int i : {6, -6, std::numeric_limits<int>::min()}) {
    auto e = r.GetByIndex(i);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Text(), "Could not get item at index " + std::to_string(i) + ": index out of bounds");
  }
}

// Push fills no gaps: 10, 20 and 30 take neighbouring slots, then 40 overwrites 10, leaving 20, 30
// and 40 from oldest to newest.
TEST(RingTest, PushWritesAtTheNextSlotWhateverTheIdentifier) {
  Ring r = NewRing(3);
  for (std::int64_t id : {10, 20, 30, 40}) r.Push(It(id));
  EXPECT_EQ(r.Get()->id, 40);
  EXPECT_EQ((*r.GetByIndex(0))->id, 20);
  EXPECT_EQ((*r.GetByIndex(-2))->id, 30);
}

TEST(RingTest, ReadersSeeOrderedIdentifiersWhileAWriterAppends) {
  Ring r = NewRing(64);
  constexpr std::int64_t kLast = 5000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int64_t id = 0; id <= kLast; ++id) EXPECT_TRUE(r.UpsertById(It(id), kIfEmpty));
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        // The two calls are separate, so the writer may store more in between. The result then
        // just holds more than ten entries, up to the 64 tracked.
        auto got = r.GetNewerById(r.GetNewestId() - 10);
        if (!got) continue;
        // The writer leaves no gaps, so a consistent snapshot has consecutive ids; a jump would
        // mean that a reader saw a half-made update.
        for (std::size_t i = 1; i < got->size(); ++i) EXPECT_EQ((*got)[i]->id, (*got)[i - 1]->id + 1);
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(r.GetNewestId(), kLast);
  // The 64 slots end up holding 4937 to 5000.
  EXPECT_EQ(r.GetOldestId(), kLast - 63);
}

}  // namespace
}  // namespace corvane::ring
