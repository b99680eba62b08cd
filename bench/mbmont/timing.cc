// A statistical timing check of the eight-lane exponentiations in the
// manner of dudect (Reparaz, Balasch, Verbauwhede 2017): the time of each
// call is measured for two classes of secret exponents, drawn in random
// order (class 0: one fixed exponent in every lane; class 1: fresh random
// exponents), and Welch's t-test compares the two distributions, after
// dropping measurements above a few percentiles (each percentile its own
// test, as dudect does). |t| above 4.5 is evidence that the time depends on
// the exponent; below it, none was found with this many measurements.
//
// Meaningful only on the AVX-512 IFMA build, whose timing is the one the
// node relies on: elsewhere it prints "skipped: CPU lacks AVX512IFMA" and
// exits 0. --emulated runs the same check on the portable emulation (the
// compiler's code for it, which the node does not use for secrets).
//
//   bench_mbmont_timing [--emulated] [--bits 2048|4096] [--samples N]
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmp.h>

#include "crypto/cyclic/modp.h"
#include "crypto/mbmont/mbmont.h"

namespace {

using corvane::mbmont::Kernels;
using corvane::mbmont::kLanes;
using corvane::mbmont::Modulus;

struct Welch {
  double n[2] = {0, 0}, mean[2] = {0, 0}, m2[2] = {0, 0};
  void add(int cls, double x) {
    n[cls] += 1;
    const double d = x - mean[cls];
    mean[cls] += d / n[cls];
    m2[cls] += d * (x - mean[cls]);
  }
  double t() const {
    if (n[0] < 2 || n[1] < 2) return 0;
    const double v0 = m2[0] / (n[0] - 1), v1 = m2[1] / (n[1] - 1);
    return (mean[0] - mean[1]) / std::sqrt(v0 / n[0] + v1 / n[1]);
  }
};

struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  ~Z() { mpz_clear(v); }
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
};

// Times `samples` calls of `run()`, each after `prepare(cls)` (outside the
// clock) with a class drawn at random, and prints the largest |t| over the
// cropping percentiles.
template <class Prepare, class Run>
double check(const char* name, int samples, std::mt19937_64& gen, Prepare prepare, Run run) {
  std::vector<std::pair<int, std::uint64_t>> m;
  m.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const int cls = static_cast<int>(gen() & 1);
    unsigned aux = 0;
    prepare(cls);
    const std::uint64_t t0 = __rdtscp(&aux);
    run();
    const std::uint64_t t1 = __rdtscp(&aux);
    m.emplace_back(cls, t1 - t0);
  }
  std::vector<std::uint64_t> sorted;
  for (const auto& x : m) sorted.push_back(x.second);
  std::sort(sorted.begin(), sorted.end());
  double worst = 0;
  std::string line;
  for (double pct : {1.0, 0.99, 0.95, 0.9, 0.75, 0.5}) {
    const std::uint64_t cut = sorted[static_cast<std::size_t>(pct * static_cast<double>(sorted.size() - 1))];
    Welch w;
    for (const auto& [cls, t] : m) {
      if (t <= cut) w.add(cls, static_cast<double>(t));
    }
    worst = std::max(worst, std::fabs(w.t()));
    char buf[64];
    std::snprintf(buf, sizeof buf, " p%.0f:%.2f", pct * 100, w.t());
    line += buf;
  }
  std::printf("%-34s samples %d, median %llu cycles, max |t| %.2f (%s);%s\n", name, samples,
              static_cast<unsigned long long>(sorted[sorted.size() / 2]), worst,
              worst < 4.5 ? "no dependence found" : "TIME DEPENDS ON THE EXPONENT", line.c_str());
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  bool emulated = false;
  int bits = 4096, samples = 20000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--emulated") == 0) {
      emulated = true;
    } else if (std::strcmp(argv[i], "--bits") == 0 && i + 1 < argc) {
      bits = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      samples = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--emulated] [--bits 2048|4096] [--samples N]\n", argv[0]);
      return 2;
    }
  }
  if (!emulated && !corvane::mbmont::IfmaAvailable()) {
    std::printf("skipped: CPU lacks AVX512IFMA\n");
    return 0;
  }
  const Kernels& k = emulated ? corvane::mbmont::PortableKernels() : corvane::mbmont::IfmaKernels();
  Z p;
  mpz_set_str(p.v,
              std::string(bits == 2048 ? corvane::cyclic::kModp2048PrimeHex : corvane::cyclic::kModp4096PrimeHex)
                  .c_str(),
              16);
  const Modulus m(p.v);
  std::printf("%s, %d bits, %d lanes\n", k.name, bits, kLanes);

  gmp_randstate_t rs;
  gmp_randinit_mt(rs);
  gmp_randseed_ui(rs, 1);
  std::mt19937_64 gen(std::random_device{}());
  Z fixed, base[kLanes], exps[kLanes], out[kLanes];
  mpz_urandomb(fixed.v, rs, 256);
  mpz_setbit(fixed.v, 255);
  for (auto& b : base) mpz_urandomm(b.v, rs, p.v);
  mpz_ptr zs[kLanes];
  mpz_srcptr bs[kLanes], es[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    zs[l] = out[l].v;
    bs[l] = base[l].v;
    es[l] = exps[l].v;
  }
  // The exponents of a call: class 0 the fixed one in every lane, class 1
  // fresh random 256-bit ones (set before the clock starts).
  auto prepare = [&](int cls) {
    for (auto& e : exps) {
      if (cls == 0) {
        mpz_set(e.v, fixed.v);
      } else {
        mpz_urandomb(e.v, rs, 256);
      }
    }
  };

  // A width-6 table of a random base, built as the group builds its
  // tables (64-bit Montgomery form, then converted).
  const int w = 6, rows = (256 + w - 1) / w;
  const std::size_t n64 = mpz_size(p.v);
  std::vector<std::uint64_t> t64((static_cast<std::size_t>(rows) << w) * n64, 0);
  {
    Z r64, x, rowBase, mont;
    mpz_setbit(r64.v, 64 * n64);
    mpz_set(rowBase.v, base[0].v);
    for (int j = 0; j < rows; ++j) {
      mpz_set_ui(x.v, 1);
      for (int d = 0; d < (1 << w); ++d) {
        mpz_mul(mont.v, x.v, r64.v);
        mpz_mod(mont.v, mont.v, p.v);
        mpz_export(t64.data() + ((static_cast<std::size_t>(j) << w) + d) * n64, nullptr, -1, 8, 0, 0, mont.v);
        mpz_mul(x.v, x.v, rowBase.v);
        mpz_mod(x.v, x.v, p.v);
      }
      for (int s = 0; s < w; ++s) mpz_powm_ui(rowBase.v, rowBase.v, 2, p.v);
    }
  }
  std::vector<std::uint64_t> t52((static_cast<std::size_t>(rows) << w) * static_cast<std::size_t>(m.Limbs()));
  m.From64(k, t64.data(), static_cast<std::size_t>(rows) << w, t52.data());

  const int fixedSamples = emulated ? samples / 10 : samples;
  const int varSamples = emulated ? samples / 50 : samples / 4;
  double worst = 0;
  worst = std::max(worst, check("fixed base (width 6), 8 lanes", fixedSamples, gen, prepare,
                               [&] { m.ExpFixed(k, t52.data(), w, rows, zs, es, kLanes); }));
  worst = std::max(worst, check("variable base (window 4), 8 lanes", varSamples, gen, prepare,
                               [&] { m.ExpVar(k, zs, bs, es, kLanes, 256); }));
  gmp_randclear(rs);
  return worst < 4.5 ? 0 : 1;
}
