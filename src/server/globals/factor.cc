#include "server/globals/factor.h"

#include <map>
#include <mutex>
#include <unordered_map>

namespace corvane::globals {
namespace {

// Trial division is enough for 32-bit values: at most 65,536 divisions, and
// each distinct value is factorised once per process.
std::vector<Factorization> compute(std::uint32_t n) {
  std::vector<Factorization> out;
  if (n < 2) return out;
  std::uint64_t rest = n;
  for (std::uint64_t p = 2; p * p <= rest; p += (p == 2 ? 1 : 2)) {
    std::uint32_t power = 0;
    while (rest % p == 0) {
      rest /= p;
      ++power;
    }
    if (power > 0) out.push_back({static_cast<std::uint32_t>(p), power});
  }
  if (rest > 1) out.push_back({static_cast<std::uint32_t>(rest), 1});
  return out;
}

std::mutex cacheLock;
std::unordered_map<std::uint32_t, std::vector<Factorization>>& cache() {
  static std::unordered_map<std::uint32_t, std::vector<Factorization>> c;
  return c;
}

}  // namespace

std::vector<Factorization> Factor(std::uint32_t n) {
  std::lock_guard lock(cacheLock);
  auto& c = cache();
  auto it = c.find(n);
  if (it == c.end()) it = c.emplace(n, compute(n)).first;
  return it->second;
}

std::uint32_t LCM(std::span<const std::uint32_t> values) {
  // Largest power seen per prime; ordered so the product is deterministic
  // (it wraps identically in any order, but this keeps it readable).
  std::map<std::uint32_t, std::uint32_t> powers;
  for (std::uint32_t v : values) {
    for (const Factorization& f : Factor(v)) {
      std::uint32_t& kept = powers[f.Prime];
      if (f.Power > kept) kept = f.Power;
    }
  }
  std::uint32_t result = 1;
  for (const auto& [prime, power] : powers) {
    for (std::uint32_t i = 0; i < power; ++i) result *= prime;
  }
  return result;
}

}  // namespace corvane::globals
