// Coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// clang gives libFuzzer one 8-bit counter per edge and a table of their
// program counters; g++ only calls __sanitizer_cov_trace_pc() at the start
// of every basic block (and __sanitizer_cov_trace_cmp*, which libFuzzer
// handles itself). This shim turns those calls into edge counters: each
// block's address is hashed to 16 bits and combined with the previous
// block's hash, as AFL does, into an index of a 2^16 counter array that is
// handed to libFuzzer as one module of inline 8-bit counters, with a table of
// made-up program counters of the same length (libFuzzer requires one; no
// entry is marked as a function entry, so none is ever symbolised).
//
// Collisions only merge edges; libFuzzer reads the counters after each run
// as it reads clang's. The shim itself is not instrumented.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);
}

#define CORVANE_NO_INSTRUMENT __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined")))

namespace {

constexpr std::size_t kBits = 16;
constexpr std::size_t kSlots = std::size_t{1} << kBits;

alignas(4096) std::uint8_t counters[kSlots];
// Pairs of (program counter, flags), as libFuzzer reads them.
alignas(4096) std::uintptr_t pcTable[2 * kSlots];
// The previous block's hash, per thread: an edge is two blocks of one
// thread. A single variable shared by every thread made the edges of a
// multi-threaded target (a gRPC server, a graph's workers) noise: one
// streaming target lit over 65,000 of the 65,536 counters instead of about
// 6,400. Initial-exec TLS is one %fs-relative access in the executable,
// with no per-access call into the TLS runtime.
__thread std::uintptr_t previous __attribute__((tls_model("initial-exec")));

CORVANE_NO_INSTRUMENT __attribute__((constructor)) void registerCounters() {
  for (std::size_t i = 0; i < kSlots; ++i) pcTable[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kSlots);
}

}  // namespace

extern "C" CORVANE_NO_INSTRUMENT void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t h = (pc * 0x9E3779B97F4A7C15ULL) >> (64 - kBits);
  ++counters[(h ^ previous) & (kSlots - 1)];
  previous = h >> 1;
}

// g++ also reports comparisons of floating-point values; libFuzzer has no
// use for them.
extern "C" CORVANE_NO_INSTRUMENT void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" CORVANE_NO_INSTRUMENT void __sanitizer_cov_trace_cmpd(double, double) {}
