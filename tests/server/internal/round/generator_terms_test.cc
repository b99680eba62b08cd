// The background generator terms: every term equals g^Y whoever computes
// it (a background thread after Start, or the caller of Get), the terms of
// slots never scheduled are computed on demand, and Stop ends the
// background at any point without losing a term. Run under
// ThreadSanitizer too.
#include "server/internal/round/generator_terms.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include <gmp.h>

#include "crypto/cyclic/modp.h"
#include "server/internal/round/buffer.h"

namespace corvane::round {
namespace {

const cyclic::Group& Grp() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

// Exponent buffers of n slots: slot i of kind k holds 1000 * k + i + 1
// (slot 0 of kind 0 holds 0, the edge of the table).
std::array<cyclic::IntBuffer, 4> exponents(std::uint32_t n) {
  std::array<cyclic::IntBuffer, 4> out;
  for (std::uint64_t k = 0; k < 4; ++k) {
    out[k] = Grp().NewIntBuffer(n, nullptr);
    for (std::uint32_t i = 0; i < n; ++i) {
      cyclic::Int e = out[k].Get(i);
      Grp().SetUint64(e, k == 0 && i == 0 ? 0 : 1000 * k + i + 1);
    }
  }
  return out;
}

void expectTerm(GeneratorTerms& t, const std::array<cyclic::IntBuffer, 4>& exps, int k, std::uint32_t i) {
  large::Int want;
  mpz_powm(want.BigInt(), Grp().GetG().BigInt(), exps[k].Get(i).Value().BigInt(), Grp().GetP().BigInt());
  EXPECT_EQ(t.Get(static_cast<GeneratorTerms::Kind>(k), i).Value().Cmp(want), 0) << "kind " << k << " slot " << i;
}

TEST(GeneratorTermsTest, EveryTermIsGToTheExponentWhoeverComputesIt) {
  constexpr std::uint32_t n = 24;
  struct Case {
    const char* name;
    bool schedule;
    bool start;
    int readers;
  };
  for (const Case& c : {Case{"nothing scheduled, one reader", false, false, 1},
                        Case{"scheduled, never started", true, false, 1},
                        Case{"background and four readers at once", true, true, 4}}) {
    SCOPED_TRACE(c.name);
    auto exps = exponents(n);
    std::array<cyclic::IntBuffer, 4> views;
    for (int k = 0; k < 4; ++k) views[k] = exps[k].GetSubBuffer(0, n);
    GeneratorTerms terms(Grp(), std::move(views), n, 3);
    if (c.schedule) {
      terms.Schedule(0, n / 2);
      terms.Schedule(n / 2, n + 10);  // clipped to the slots there are
    }
    if (c.start) terms.Start();
    std::vector<std::thread> readers;
    for (int r = 0; r < c.readers; ++r) {
      readers.emplace_back([&, r] {
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint32_t slot = (i + 7 * static_cast<std::uint32_t>(r)) % n;
          for (int k = 0; k < 4; ++k) expectTerm(terms, exps, k, slot);
        }
      });
    }
    for (auto& th : readers) th.join();
  }
}

TEST(GeneratorTermsTest, StopMidwayLeavesEveryTermReachable) {
  constexpr std::uint32_t n = 16;
  auto exps = exponents(n);
  std::array<cyclic::IntBuffer, 4> views;
  for (int k = 0; k < 4; ++k) views[k] = exps[k].GetSubBuffer(0, n);
  GeneratorTerms terms(Grp(), std::move(views), n, 2);
  terms.Schedule(0, n);
  terms.Start();
  terms.Stop();
  terms.Schedule(0, n);  // after Stop: nothing starts
  for (std::uint32_t i = 0; i < n; ++i) {
    for (int k = 0; k < 4; ++k) expectTerm(terms, exps, k, i);
  }
}

TEST(GeneratorTermsTest, PlainHandleRunsNothingInTheBackground) {
  constexpr std::uint32_t n = 4;
  auto exps = exponents(n);
  std::array<cyclic::IntBuffer, 4> views;
  for (int k = 0; k < 4; ++k) views[k] = exps[k].GetSubBuffer(0, n);
  GeneratorTerms terms(Grp().PlainExponentiation(), std::move(views), n, 2);
  terms.Schedule(0, n);
  terms.Start();
  for (std::uint32_t i = 0; i < n; ++i) expectTerm(terms, exps, 1, i);
}

// The round buffer owns terms over its own exponents, and Erase ends them.
TEST(GeneratorTermsTest, RoundBufferOwnsThem) {
  Buffer buf(Grp(), 3, 4);
  ASSERT_NE(buf.Terms, nullptr);
  EXPECT_EQ(buf.Terms->Len(), 4u);
  cyclic::Int e = buf.Y_S.Get(2);
  Grp().SetUint64(e, 12345);
  buf.Terms->Schedule(0, 4);
  buf.Terms->Start();
  large::Int want;
  mpz_powm_ui(want.BigInt(), Grp().GetG().BigInt(), 12345, Grp().GetP().BigInt());
  EXPECT_EQ(buf.Terms->Get(GeneratorTerms::kS, 2).Value().Cmp(want), 0);
  buf.Erase();
  EXPECT_EQ(buf.Terms, nullptr);
}

}  // namespace
}  // namespace corvane::round
