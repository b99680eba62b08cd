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
  // The decrypt phase needs the R and U terms, the permute phase the S and
  // V terms later, and both phases' workers go through the slots from the
  // lowest: so R and U come first, and the ranges are taken from the last
  // queued and each from its highest slot down, meeting the workers (who
  // compute what is still open themselves) as late as possible.
  static constexpr std::size_t kinds[2][2] = {{kR, kU}, {kS, kV}};
  // On the eight-lane arithmetic terms are computed eight at a time (one
  // call), aside, and each is then claimed; otherwise one at a time.
  const std::size_t group = grp_.LaneArithmetic() ? 8 : 1;
  std::vector<cyclic::Int> scratch;
  for (std::size_t j = 0; j < group; ++j) scratch.push_back(grp_.NewInt(1));
  std::vector<std::pair<std::size_t, std::uint32_t>> pending;
  auto flush = [&] {
    std::vector<cyclic::Int> ys;
    std::vector<const cyclic::Int*> y;
    std::vector<cyclic::Int*> z;
    for (std::size_t j = 0; j < pending.size(); ++j) {
      ys.push_back(exponents_[pending[j].first].Get(pending[j].second));
      z.push_back(&scratch[j]);
    }
    for (const auto& e : ys) y.push_back(&e);
    grp_.ExpGEach(y, z);
    for (std::size_t j = 0; j < pending.size(); ++j) {
      std::atomic<std::uint8_t>& st = state_[pending[j].first * n_ + pending[j].second];
      std::uint8_t expected = open;
      if (st.compare_exchange_strong(expected, claimed, std::memory_order_acq_rel)) {
        cyclic::Int term = terms_[pending[j].first].Get(pending[j].second);
        grp_.Set(term, scratch[j]);
        st.store(done, std::memory_order_release);
      }
    }
    pending.clear();
  };
  while (true) {
    std::pair<std::uint32_t, std::uint32_t> range;
    std::size_t pass = 0;
    {
      std::unique_lock lock(mu_);
      // Threads end once nothing is queued: the generation of a round
      // schedules its slots before the share phase starts them.
      if (stopping_ || (queue_[0].empty() && queue_[1].empty())) {
        --active_;
        for (auto& x : scratch) x.Erase();  // g^Y of secret exponents
        return;
      }
      pass = queue_[0].empty() ? 1 : 0;
      range = queue_[pass].back();
      queue_[pass].pop_back();
    }
    for (std::uint32_t i = range.second; i-- > range.first;) {
      for (std::size_t k : kinds[pass]) {
        if (state_[k * n_ + i].load(std::memory_order_acquire) != open) continue;
        pending.emplace_back(k, i);
        if (pending.size() < group) continue;
        {
          std::lock_guard lock(mu_);
          if (stopping_) {
            --active_;
            for (auto& x : scratch) x.Erase();
            return;
          }
        }
        // Computed aside and only then claimed, so that a graph worker
        // never waits for a background thread's exponentiation, only (at
        // worst) for its copy of the result.
        flush();
      }
    }
    if (!pending.empty()) flush();
  }
}

void GeneratorTerms::GetEach(Kind kind, std::uint32_t begin, std::uint32_t end, std::vector<cyclic::Int>& out) {
  const auto k = static_cast<std::size_t>(kind);
  std::vector<std::uint32_t> mine;
  std::vector<cyclic::Int> ys, zs;
  for (std::uint32_t i = begin; i < end; ++i) {
    std::uint8_t expected = open;
    if (state_[k * n_ + i].compare_exchange_strong(expected, claimed, std::memory_order_acq_rel)) {
      mine.push_back(i);
      ys.push_back(exponents_[k].Get(i));
      zs.push_back(terms_[k].Get(i));
    }
  }
  if (!mine.empty()) {
    std::vector<const cyclic::Int*> y;
    std::vector<cyclic::Int*> z;
    for (std::size_t j = 0; j < mine.size(); ++j) {
      y.push_back(&ys[j]);
      z.push_back(&zs[j]);
    }
    grp_.ExpGEach(y, z);
    for (std::uint32_t i : mine) state_[k * n_ + i].store(done, std::memory_order_release);
  }
  out.reserve(out.size() + (end - begin));
  for (std::uint32_t i = begin; i < end; ++i) {
    // Claimed elsewhere: the other thread is copying its result in.
    while (state_[k * n_ + i].load(std::memory_order_acquire) != done) std::this_thread::yield();
    out.push_back(terms_[k].Get(i));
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
