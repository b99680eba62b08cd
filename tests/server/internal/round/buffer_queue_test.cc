/*
 * Exercises the storage a round keeps for its cryptographic values and the two bounded queues that
 * carry round records. The buffer cases follow one order of calls: NewBuffer fills in neutral
 * values, InitCryptoFields draws the permutation and Z, InitLastNode sizes the extra key lists,
 * and Erase wipes and empties the lot. The queue cases check that a full or empty queue answers
 * with an error instead of blocking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "crypto/cyclic/modp.h"
#include "server/internal/round/buffer.h"
#include "server/internal/round/queue.h"

namespace corvane::round {
namespace {

const cyclic::Group& testGroup() {
  // A function-local static, so the group is built once, on the first call, and the returned
  // reference stays valid for every later test.
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

// The pointers lead into b itself, so the list must not outlive the buffer. The permuted key lists
// are left out because they start empty rather than filled with ones.
std::vector<cyclic::IntBuffer*> elementBuffers(Buffer& b) {
  return {&b.R, &b.S, &b.U, &b.V, &b.Y_R, &b.Y_S, &b.Y_U, &b.Y_V,
          &b.PayloadAPrecomputation, &b.PayloadBPrecomputation};
}

TEST(BufferTest, NewBufferHoldsOnesAndTheIdentity) {
  const auto& g = testGroup();
  auto b = NewBuffer(g, 10, 12);
  EXPECT_EQ(b->GetBatchSize(), 10u);
  EXPECT_EQ(b->GetExpandedBatchSize(), 12u);
  auto one = g.NewInt(1);
  for (auto* eb : elementBuffers(*b)) {
    ASSERT_EQ(eb->Len(), 12u);
    for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(eb->Get(i).Cmp(one), 0);
  }
  auto max = g.NewMaxInt();
  EXPECT_EQ(b->CypherPublicKey.Cmp(max), 0);
  EXPECT_EQ(b->Z.Cmp(max), 0);
  std::vector<std::uint32_t> identity(12);
  std::iota(identity.begin(), identity.end(), 0u);
  EXPECT_EQ(b->Permutations, identity);
  EXPECT_TRUE(b->PermutedPayloadAKeys.empty());
  EXPECT_TRUE(b->PermutedPayloadBKeys.empty());
  // Entries are distinct storage: writing one leaves the others alone.
  auto e = b->R.Get(3);
  g.SetUint64(e, 7);
  EXPECT_EQ(b->S.Get(3).Cmp(one), 0);
  EXPECT_EQ(b->R.Get(4).Cmp(one), 0);
}

TEST(BufferTest, CryptoFieldsShuffleOnlyTheRealSlots) {
  const auto& g = testGroup();
  bool moved = false;
  // The identity is a legal outcome of a shuffle, one in 10! = 3628800, so a single run could not
  // demand a change. The test asks for movement in at least one of five runs.
  for (int rep = 0; rep < 5; ++rep) {
    auto b = NewBuffer(g, 10, 12);
    b->InitCryptoFields(g);
    // Batch 10 is expanded to 12, so slots 0 to 9 are real and 10 and 11 are padding. Sorting a
    // copy shows that no index was lost or doubled while firstTen keeps the drawn order.
    auto firstTen = std::vector<std::uint32_t>(b->Permutations.begin(), b->Permutations.begin() + 10);
    auto sorted = firstTen;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> want(10);
    std::iota(want.begin(), want.end(), 0u);
    EXPECT_EQ(sorted, want) << "a permutation of 0..9";
    EXPECT_EQ(b->Permutations[10], 10u);
    EXPECT_EQ(b->Permutations[11], 11u);
    moved = moved || firstTen != want;
    // Z is redrawn: odd and no longer p - 1.
    EXPECT_NE(b->Z.Cmp(g.NewMaxInt()), 0);
    EXPECT_EQ(b->Z.GetLargeInt().Bit(0), 1u);
  }
  EXPECT_TRUE(moved) << "five identity shuffles of ten slots";
}

TEST(BufferTest, SmallOrOddSizesKeepTheIdentity) {
  const auto& g = testGroup();
  struct tc {
    std::uint32_t batch, expanded;
  };
  // With 1/4 and 1/1 there is a single real slot and so nothing to swap. With 6/4 the batch
  // exceeds the expanded size, and the four entries must stay 0 to 3.
  for (auto c : {tc{1, 4}, tc{1, 1}, tc{6, 4}}) {
    auto b = NewBuffer(g, c.batch, c.expanded);
    b->InitCryptoFields(g);
    std::vector<std::uint32_t> identity(c.expanded);
    std::iota(identity.begin(), identity.end(), 0u);
    EXPECT_EQ(b->Permutations, identity) << c.batch << "/" << c.expanded;
  }
}

TEST(BufferTest, LastNodeListsAndErase) {
  const auto& g = testGroup();
  auto b = NewBuffer(g, 10, 12);
  b->InitCryptoFields(g);
  // The lists are sized by the expanded batch, 12, and not by the 10 real slots.
  b->InitLastNode();
  EXPECT_EQ(b->PermutedPayloadAKeys.size(), 12u);
  EXPECT_EQ(b->PermutedPayloadBKeys.size(), 12u);
  // A view kept elsewhere keeps the storage alive after Erase, and sees
  // it wiped: the keys are secrets.
  auto kept = b->R.GetSubBuffer(0, 12);
  b->Erase();
  EXPECT_EQ(b->GetBatchSize(), 0u);
  EXPECT_EQ(b->GetExpandedBatchSize(), 0u);
  EXPECT_EQ(b->Z.GetLargeInt().BitLen(), 0) << "Z is zero";
  EXPECT_EQ(b->CypherPublicKey.GetLargeInt().BitLen(), 0);
  for (auto* eb : elementBuffers(*b)) EXPECT_EQ(eb->Len(), 0u);
  EXPECT_TRUE(b->Permutations.empty());
  EXPECT_TRUE(b->PermutedPayloadAKeys.empty());
  EXPECT_TRUE(b->PermutedPayloadBKeys.empty());
  EXPECT_EQ(kept.Len(), 12u);
  for (std::uint32_t i = 0; i < kept.Len(); ++i) EXPECT_EQ(kept.Get(i).GetLargeInt().BitLen(), 0) << i;
}

TEST(RoundQueueTest, FullAndEmpty) {
  // With one place, the second Send must be refused at once, and the refused entry must not
  // displace the first: Receive still yields id 3.
  Queue q(1);
  auto empty = q.Receive();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "Round Queue is empty");
  auto info = std::make_shared<mixmessages::RoundInfo>();
  info->set_id(3);
  ASSERT_TRUE(q.Send(info));
  auto full = q.Send(std::make_shared<mixmessages::RoundInfo>());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "Round Queue is full");
  auto got = q.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->id(), 3u);
  EXPECT_FALSE(q.Receive());
}

TEST(CompletedQueueTest, FullQueueDropsTheBatch) {
  CompletedQueue q(2);
  // Rounds 1 and 2 fill both places, so the batch for round 9 is refused and the error names it.
  // What was queued earlier survives and comes out in the order sent.
  for (id::Round r : {1, 2}) {
    auto c = std::make_shared<CompletedRound>();
    c->RoundID = r;
    ASSERT_TRUE(q.Send(c));
  }
  auto dropped = std::make_shared<CompletedRound>();
  dropped->RoundID = 9;
  auto st = q.Send(dropped);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Completed batch queue full at len 2, batch dropped for round 9. Check Gateway");
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ((*q.Receive())->RoundID, 1u);
  EXPECT_EQ((*q.Receive())->RoundID, 2u);
  auto none = q.Receive();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Did not recieve a completed round");
}

}  // namespace
}  // namespace corvane::round
