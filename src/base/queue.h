// The one bounded queue used for every hand-over between threads.
//
// Semantics follow a Go channel:
// - capacity N > 0 holds up to N items; Send waits while it is full;
// - capacity 0 hands over directly: Send completes only when a receiver
//   has taken the item, and TrySend succeeds only when a receiver waits;
// - TrySend and TryReceive never wait;
// - ReceiveFor waits at most the given time;
// - Close wakes every waiter; sending on a closed queue fails (returns
//   false), receiving drains what is left and then yields nothing.
// All operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Items waiting to be received.
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits until the item is accepted; false when the queue is (or becomes)
  // closed before that.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) {
      // Direct hand-over: offer the item, then wait until a receiver has
      // taken it. Offered items wait in order, like blocked senders.
      if (closed_) return false;
      std::uint64_t ticket = push(std::move(item));
      taken_.wait(lock, [&] { return takenCount_ >= ticket || closed_; });
      if (takenCount_ < ticket) {
        removeTicket(ticket);  // closed before anyone took it
        return false;
      }
      return true;
    }
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    push(std::move(item));
    return true;
  }

  // Never waits: true when the item was accepted.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || !hasRoom()) return false;
    push(std::move(item));
    return true;
  }

  // Waits for an item; nothing once the queue is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    notFull_.notify_all();
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return pop();
  }

  // Never waits (but takes an item a direct sender is offering).
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return pop();
  }

  // Waits at most `timeout` for an item.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    notFull_.notify_all();
    // A limit past what the clock can hold (e.g. a duration's maximum) would
    // overflow the deadline and end the wait at once; it waits without one.
    using Clock = std::chrono::steady_clock;
    constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (timeout >= kLongest) {
      notEmpty_.wait(lock, ready);
    } else {
      notEmpty_.wait_until(lock, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), ready);
    }
    --waitingReceivers_;
    return pop();
  }

  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
    taken_.notify_all();
  }

 private:
  struct Entry {
    std::uint64_t ticket;
    T item;
  };

  // Caller holds mu_. For capacity 0 there is room only for a receiver
  // that is already waiting and not yet served.
  bool hasRoom() const {
    if (capacity_ == 0) return waitingReceivers_ > items_.size();
    return items_.size() < capacity_;
  }

  std::uint64_t push(T item) {
    std::uint64_t ticket = ++pushed_;
    items_.push_back(Entry{ticket, std::move(item)});
    notEmpty_.notify_one();
    return ticket;
  }

  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    Entry e = std::move(items_.front());
    items_.pop_front();
    takenCount_ = e.ticket;
    notFull_.notify_all();
    if (capacity_ == 0) taken_.notify_all();
    return std::optional<T>(std::move(e.item));
  }

  void removeTicket(std::uint64_t ticket) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        return;
      }
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::condition_variable taken_;
  std::deque<Entry> items_;
  std::size_t waitingReceivers_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t takenCount_ = 0;
  bool closed_ = false;
};

}  // namespace corvane
