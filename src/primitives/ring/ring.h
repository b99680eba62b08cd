// A bounded ring buffer of entries indexed by a numeric identifier.
//
// Consecutive slots hold consecutive identifiers: the slot before `new`
// holds the newest identifier and the slot k places before it that
// identifier minus k. An identifier that was skipped occupies an empty slot
// (a null entry). Once the ring is full the oldest identifiers fall out as
// newer ones arrive, so it always tracks at most Len() identifiers, the
// newest included.
//
// Identifiers come from the id function and must lie in 0..INT64_MAX; -1
// stands for an empty slot, and UpsertById refuses every negative one.
// UpsertById with an identifier far beyond the newest reaches its final
// state directly (every tracked slot empty but the new entry's) instead of
// walking the ring once per skipped identifier, so its cost is bounded by
// Len() whatever the identifier.
//
// Thread safety: every operation takes the buffer's reader-writer lock once,
// reading or writing as its name says; entries are shared, immutable
// values. The comparison given to UpsertById runs under the write lock and
// must not call the buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "primitives/log/log.h"

namespace corvane::ring {

template <typename T>
class Buff {
 public:
  // A stored value; null for an empty slot.
  using Entry = std::shared_ptr<const T>;
  // The identifier of a stored value.
  using IDFunc = std::function<std::int64_t(const T&)>;
  // Whether `incoming` may replace `stored` (null when the slot is empty).
  using CompFunc = std::function<bool(const Entry& stored, const Entry& incoming)>;
  // The text of a value in error messages (its fields with their names).
  using DescribeFunc = std::function<std::string(const T&)>;

  // A buffer of `count` slots, all empty. A capacity below 1 is a
  // programming error and stops the process.
  Buff(int count, IDFunc id, DescribeFunc describe = {})
      : buff_(count > 0 ? static_cast<std::size_t>(count) : 0),
        count_(count),
        id_(std::move(id)),
        describe_(std::move(describe)) {
    if (count < 1) log::Fatalf("a ring buffer needs at least one slot, not {}", count);
  }
  Buff(const Buff&) = delete;
  Buff& operator=(const Buff&) = delete;

  // Writes the entry at `new` and advances, whatever its identifier.
  void Push(Entry entry) {
    std::unique_lock lock(mu_);
    buff_[static_cast<std::size_t>(new_)] = std::move(entry);
    next();
  }

  // Stores the entry at the slot of its identifier n:
  //  - older than the oldest tracked identifier: "Did not upsert value %+v;
  //    id is older than first tracked";
  //  - tracked already: replaced if comp(stored, entry) allows it, else
  //    "Did not upsert value %+v; comp function returned false";
  //  - newer than the newest: the identifiers in between become empty
  //    slots and the entry the newest.
  // A null entry or a negative identifier is refused.
  Status UpsertById(Entry entry, const CompFunc& comp) {
    if (!entry) return Fail("Did not upsert an empty value");
    const std::int64_t n = id_(*entry);
    if (n < 0) {
      return Fail(Errorf("Did not upsert value {}; id {} is outside the tracked range 0 to {}", describe(*entry), n,
                         std::numeric_limits<std::int64_t>::max()));
    }
    std::unique_lock lock(mu_);
    if (old_ != -1 && n < oldestTracked()) {
      return Fail(Errorf("Did not upsert value {}; id is older than first tracked", describe(*entry)));
    }
    const std::int64_t newest = newestId();
    if (n > newest) {
      // Identifiers newest+1 .. n-1 are skipped. Computed without overflow:
      // n - newest can exceed INT64_MAX when newest is -1.
      const std::uint64_t gap = static_cast<std::uint64_t>(n) - static_cast<std::uint64_t>(newest) - 1;
      if (gap >= static_cast<std::uint64_t>(count_)) {
        // Every tracked slot would be overwritten by an empty one: the ring
        // ends full, holding only n, at the slot the walk would reach.
        for (auto& e : buff_) e.reset();
        const int slot = static_cast<int>((static_cast<std::uint64_t>(new_) + gap % static_cast<std::uint64_t>(count_)) %
                                          static_cast<std::uint64_t>(count_));
        buff_[static_cast<std::size_t>(slot)] = std::move(entry);
        new_ = (slot + 1) % count_;
        old_ = new_;
        return Ok();
      }
      for (std::uint64_t i = 0; i < gap; ++i) {
        buff_[static_cast<std::size_t>(new_)].reset();
        next();
      }
      buff_[static_cast<std::size_t>(new_)] = std::move(entry);
      next();
      return Ok();
    }
    const std::int64_t back = newest - n;
    if (back >= filled()) {
      return Fail(Errorf("Did not upsert value {}; id is older than first tracked", describe(*entry)));
    }
    Entry& stored = buff_[static_cast<std::size_t>(slotBack(back))];
    if (!comp(stored, entry)) {
      return Fail(Errorf("Did not upsert value {}; comp function returned false", describe(*entry)));
    }
    stored = std::move(entry);
    return Ok();
  }

  // The newest slot's entry (null when it is empty or nothing was stored).
  Entry Get() const {
    std::shared_lock lock(mu_);
    return buff_[static_cast<std::size_t>(mod(new_ - 1))];
  }

  // The entry for `id`; null for a skipped identifier. Errors: an id below
  // the oldest stored entry's ("requested ID %d is lower than oldest id
  // %d"), above the newest ("requested id %d is higher than most recent id
  // %d"), or a buffer that holds no entry.
  Result<Entry> GetById(std::int64_t id) const {
    std::shared_lock lock(mu_);
    const int oldest = oldestEntrySlot();
    if (oldest == -1) return Fail(Errorf("requested id {}: no entry is stored", id));
    const std::int64_t b = idOf(oldest);
    if (id < b) return Fail(Errorf("requested ID {} is lower than oldest id {}", id, b));
    const std::int64_t c = newestId();
    if (c < id) return Fail(Errorf("requested id {} is higher than most recent id {}", id, c));
    return buff_[static_cast<std::size_t>(slotBack(c - id))];
  }

  // The entry of slot (old + i) mod Len() for i >= 0, of slot (new + i) mod
  // Len() for i < 0; "Could not get item at index %d: index out of bounds"
  // when |i| exceeds Len().
  Result<Entry> GetByIndex(int i) const {
    std::shared_lock lock(mu_);
    const std::int64_t wide = i;
    if ((wide < 0 ? -wide : wide) > count_) {
      return Fail(Errorf("Could not get item at index {}: index out of bounds", i));
    }
    const std::int64_t slot = i >= 0 ? mod(static_cast<std::int64_t>(old_) + i) : mod(static_cast<std::int64_t>(new_) + i);
    return buff_[static_cast<std::size_t>(slot)];
  }

  // The entries for the identifiers above `id` up to the newest, in
  // increasing order (null for skipped identifiers); an id below the oldest
  // stored entry's counts as just below it. Error: "requested ID %d is
  // higher than the newest id %d".
  Result<std::vector<Entry>> GetNewerById(std::int64_t id) const {
    std::shared_lock lock(mu_);
    const std::int64_t c = newestId();
    const int oldest = oldestEntrySlot();
    const std::int64_t b = oldest == -1 ? -1 : idOf(oldest);
    if (c < id) return Fail(Errorf("requested ID {} is higher than the newest id {}", id, c));
    std::vector<Entry> out;
    if (oldest == -1) return out;
    if (id < b) id = b - 1;
    // Counted from the newest down, so an identifier of INT64_MAX ends the
    // loop too.
    out.reserve(static_cast<std::size_t>(c - id));
    for (std::int64_t back = c - id - 1; back >= 0; --back) {
      out.push_back(buff_[static_cast<std::size_t>(slotBack(back))]);
    }
    return out;
  }

  // The identifier of the newest slot; -1 when it is empty.
  std::int64_t GetNewestId() const {
    std::shared_lock lock(mu_);
    return newestId();
  }
  // The identifier of the oldest stored entry; -1 when there is none.
  std::int64_t GetOldestId() const {
    std::shared_lock lock(mu_);
    const int slot = oldestEntrySlot();
    return slot == -1 ? -1 : idOf(slot);
  }
  // The slot of the oldest stored entry; -1 when there is none.
  int GetOldestIndex() const {
    std::shared_lock lock(mu_);
    return oldestEntrySlot();
  }
  // The capacity.
  int Len() const { return count_; }

 private:
  std::int64_t mod(std::int64_t x) const { return ((x % count_) + count_) % count_; }

  std::int64_t idOf(std::int64_t slot) const {
    const Entry& e = buff_[static_cast<std::size_t>(slot)];
    return e ? id_(*e) : -1;
  }

  // The slot `back` places before the newest.
  std::int64_t slotBack(std::int64_t back) const { return mod(static_cast<std::int64_t>(new_) - 1 - back % count_); }

  std::int64_t newestId() const { return idOf(mod(new_ - 1)); }

  // How many slots are tracked: from old up to the slot before new.
  std::int64_t filled() const {
    if (old_ == -1) return 0;
    return ((new_ - old_ + count_ - 1) % count_) + 1;
  }

  // The identifier of slot old. When that slot is a skipped identifier (empty)
  // it follows from the newest: slot old is filled()-1 places before it. Were
  // an empty slot old taken to reject nothing, an identifier that fell out of
  // the ring would be written into the slot of a tracked one.
  std::int64_t oldestTracked() const {
    if (buff_[static_cast<std::size_t>(old_)]) return idOf(old_);
    const std::int64_t newest = newestId();
    if (newest == -1) return -1;
    return newest - (filled() - 1);
  }

  // The first slot holding an entry, from old forward; -1 when none.
  int oldestEntrySlot() const {
    const std::int64_t n = filled();
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t slot = mod(static_cast<std::int64_t>(old_) + k);
      if (buff_[static_cast<std::size_t>(slot)]) return static_cast<int>(slot);
    }
    return -1;
  }

  // After a write at new: new moves on; old moves on when the slot written
  // was the oldest; the first write sets old to 0.
  void next() {
    const int written = new_;
    new_ = (new_ + 1) % count_;
    if (written == old_) old_ = (old_ + 1) % count_;
    if (old_ == -1) old_ = 0;
  }

  std::string describe(const T& v) const { return describe_ ? describe_(v) : fmt::format("{{id: {}}}", id_(v)); }

  std::vector<Entry> buff_;
  const int count_;
  int old_ = -1;
  int new_ = 0;
  const IDFunc id_;
  const DescribeFunc describe_;
  mutable std::shared_mutex mu_;
};

}  // namespace corvane::ring
