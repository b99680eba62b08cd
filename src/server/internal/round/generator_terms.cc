#include "server/internal/round/generator_terms.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::round {

GeneratorTerms::GeneratorTerms(const cyclic::Group& grp, std::array<cyclic::IntBuffer, 4> exponents,
                               std::uint32_t n, unsigned threads)
    : grp_(grp), exponents_(std::move(exponents)), n_(n), maxThreads_(std::max(1u, threads)) {
  cyclic::Int one = grp_.NewInt(1);
  for (auto& t : terms_) t = grp_.NewIntBuffer(n_, &one);
  state_ = std::make_unique<std::atomic<std::uint8_t>[]>(4 * static_cast<std::size_t>(n_));
}

GeneratorTerms::~GeneratorTerms() {
  Stop();
  // The terms are g^Y of the secret exponents.
  for (auto& t : terms_) t.Wipe();
}

void GeneratorTerms::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void GeneratorTerms::Schedule(std::uint32_t begin, std::uint32_t end) {
  if (grp_.IsPlainExponentiation()) return;
  end = std::min(end, n_);
  if (begin >= end) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_[0].emplace_back(begin, end);
    queue_[1].emplace_back(begin, end);
    if (started_) spawn();
  }
}

void GeneratorTerms::Start() {
  if (grp_.IsPlainExponentiation()) return;
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  // One thread here, which starts the others: the caller (the share
  // phase's transmission, on the round's critical path) pays for one
  // thread start, not for many.
  if (queue_[0].empty()) return;
  ++active_;
  threads_.emplace_back([this] {
    {
      std::lock_guard inner(mu_);
      for (std::size_t i = 1; i < queue_[0].size() && active_ < maxThreads_ && !stopping_; ++i) spawn();
    }
    work();
  });
}

void GeneratorTerms::spawn() {
  if (active_ >= maxThreads_) return;
  ++active_;
  threads_.emplace_back([this] { work(); });
}

void GeneratorTerms::work() {
  // The background work gives way to the graph workers of the phases that
  // are running (Linux: the nice value of this thread alone).
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  cyclic::Int scratch = grp_.NewInt(1);
  // The decrypt phase needs the R and U terms, the permute phase the S and
  // V terms later, and both phases' workers go through the slots from the
  // lowest: so R and U come first, and the ranges are taken from the last
  // queued and each from its highest slot down, meeting the workers (who
  // compute what is still open themselves) as late as possible.
  static constexpr std::size_t kinds[2][2] = {{kR, kU}, {kS, kV}};
  while (true) {
    std::pair<std::uint32_t, std::uint32_t> range;
    std::size_t pass = 0;
    {
      std::unique_lock lock(mu_);
      // Threads end once nothing is queued: the generation of a round
      // schedules its slots before the share phase starts them.
      if (stopping_ || (queue_[0].empty() && queue_[1].empty())) {
        --active_;
        scratch.Erase();
        return;
      }
      pass = queue_[0].empty() ? 1 : 0;
      range = queue_[pass].back();
      queue_[pass].pop_back();
    }
    for (std::uint32_t i = range.second; i-- > range.first;) {
      for (std::size_t k : kinds[pass]) {
        {
          std::lock_guard lock(mu_);
          if (stopping_) {
            --active_;
            scratch.Erase();
            return;
          }
        }
        std::atomic<std::uint8_t>& st = state_[k * n_ + i];
        if (st.load(std::memory_order_acquire) != open) continue;
        // Computed aside and only then claimed, so that a graph worker
        // never waits for a background thread's exponentiation, only (at
        // worst) for its copy of the result.
        grp_.ExpG(exponents_[k].Get(i), scratch);
        std::uint8_t expected = open;
        if (st.compare_exchange_strong(expected, claimed, std::memory_order_acq_rel)) {
          cyclic::Int term = terms_[k].Get(i);
          grp_.Set(term, scratch);
          st.store(done, std::memory_order_release);
        }
      }
    }
  }
}

void GeneratorTerms::settle(std::size_t kind, std::uint32_t i) {
  std::atomic<std::uint8_t>& st = state_[kind * n_ + i];
  std::uint8_t expected = open;
  if (st.compare_exchange_strong(expected, claimed, std::memory_order_acq_rel)) {
    cyclic::Int term = terms_[kind].Get(i);
    grp_.ExpG(exponents_[kind].Get(i), term);
    st.store(done, std::memory_order_release);
    return;
  }
  // Claimed elsewhere: the other thread is copying its result in.
  while (st.load(std::memory_order_acquire) != done) std::this_thread::yield();
}

cyclic::Int GeneratorTerms::Get(Kind kind, std::uint32_t i) {
  settle(static_cast<std::size_t>(kind), i);
  return terms_[static_cast<std::size_t>(kind)].Get(i);
}

}  // namespace corvane::round
