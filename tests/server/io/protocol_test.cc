// The round protocol a receiving node runs, whatever carried the message:
// the networked receivers and the in-process network both call it, so its
// cases run here once, on a round of two nodes composed as the node does.
#include "server/io/protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/fastrng/fastrng.h"
#include "server/globals/user.h"
#include "server/internal/round/manager.h"
#include "server/node/round.h"
#include "server/services/graph_generator.h"

namespace corvane::io {
namespace {

constexpr std::uint32_t kBatch = 4;
// The error texts expected below spell this number out, so they have to change with it.
constexpr id::Round kRound = 7;

// Gives each position its own id: position 0 has 1 in byte 31 and position 1 has 2.
id::Node NodeAt(std::uint8_t i) {
  std::array<std::uint8_t, id::ArrIDLen> b{};
  b[31] = static_cast<std::uint8_t>(i + 1);
  return id::Node(b);
}

// Built once and handed out by reference, so all nodes and checks in these tests use the same
// group.
const cyclic::Group& Grp() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

// Turns a number into a string, so that it can be put in a message field or compared with a
// literal such as "\x05".
template <class Number>
std::string Bytes(const Number& x) {
  auto b = x.Bytes();
  return std::string(b.begin(), b.end());
}

// One node of a two-node round: its round manager, an idle resource queue
// (whatever is offered to it stays in its phase queue) and the round.
class Node final : public internal::ResourceQueueInstance {
 public:
  explicit Node(int position) : id_(NodeAt(static_cast<std::uint8_t>(position))) {
    // Stands in for all five transmission handlers and sends nothing, so a phase that finishes
    // here never needs the other node to be reachable.
    auto none = [](id::Round, phase::GenericInstance*, const phase::GetChunk&, const phase::GetMessage&) -> Status {
      return Ok();
    };
    const phase::TransmissionHandlers handlers{none, none, none, none, none};
    // Every node is built on the same two-node circuit; only id_ tells the round whether it is
    // first or last in it.
    auto topology = connect::NewCircuit({NodeAt(0), NodeAt(1)});
    auto gen = services::NewGraphGenerator(
        4, [](const std::string&, const std::string&, const Error&) {}, 1, 4, 0.0f);
    auto [phases, responses] =
        node::NewRoundComponents(gen, *topology, id_, std::chrono::seconds(5), nullptr, false, handlers);
    auto r = round::New(Grp(), &users_, kRound, std::move(phases), std::move(responses), topology, id_, kBatch,
                        rng_.get(), nullptr, "127.0.0.1");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    round_ = *r;
    manager_.AddRound(round_);
  }

  std::string String() const override { return id_.String() + ":0"; }
  id::Node GetID() const override { return id_; }
  round::Manager& GetRoundManager() override { return manager_; }

  // Bundles what the protocol functions need from the receiving node: the node itself, its
  // resource queue and the group.
  Receiver Self() { return Receiver{*this, queue_, Grp()}; }
  round::Round& Round() { return *round_; }
  internal::ResourceQueue& Queue() { return queue_; }

  // Moves the round's phases on until `type` is current and, for a phase
  // with verification, Computed (its output done, its verification due).
  void AdvanceTo(phase::Type type) {
    while (round_->GetCurrentPhaseType() != type) round_->GetCurrentPhase()->UpdateFinalStates();
    round_->GetCurrentPhase()->UpdateFinalStates();
  }

 private:
  id::Node id_;
  // The round is given raw pointers to this map and to the generator below. Members are destroyed
  // in reverse order, so both have to stay declared before round_.
  globals::UserMap users_;
  std::unique_ptr<fastRNG::StreamGenerator> rng_ = fastRNG::NewStreamGenerator(10000, 2, csprng::NewSystemRNG);
  round::Manager manager_;
  internal::ResourceQueue queue_;
  std::shared_ptr<round::Round> round_;
};

// Pairs a[i] with b[i] in slot i. The loop runs over a, so b needs at least as many entries.
google::protobuf::RepeatedPtrField<mixmessages::Slot> Results(const std::vector<std::string>& a,
                                                               const std::vector<std::string>& b) {
  google::protobuf::RepeatedPtrField<mixmessages::Slot> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto* s = out.Add();
    s->set_encryptedpayloadakeys(a[i]);
    s->set_encryptedpayloadbkeys(b[i]);
  }
  return out;
}

TEST(RoundProtocolTest, PrecomputedValuesAreAllCheckedBeforeAnyIsStored) {
  Node node(0);
  node.AdvanceTo(phase::PrecompReveal);
  const std::string p = Bytes(Grp().GetP());
  // The length is given because a string built from the bare literal would stop at its first zero
  // byte.
  const std::string zero2("\x00\x00", 2);
  const std::vector<std::string> good{"\x02", "\x03", "\x04", "\x05"};
  struct Case {
    const char* name;
    std::vector<std::string> a, b;
  };
  // The bad values sit behind good ones on purpose. With the prime in slot 3, slots 0 to 2 are
  // acceptable, and code that stored while it checked would leave 2, 3 and 4 in them. The first
  // case sends three slots for a batch of four.
  for (const Case& c : {Case{"one slot short", {"\x02", "\x03", "\x04"}, {"\x02", "\x03", "\x04"}},
                        Case{"the prime as the last A key", {"\x02", "\x03", "\x04", p}, good},
                        Case{"zero in two bytes as a B key", good, {"\x02", zero2, "\x04", "\x05"}},
                        Case{"an empty A key", {"\x02", "\x03", "", "\x05"}, good}}) {
    auto st = AcceptPrecompResult(node.Self(), node.Round(), Results(c.a, c.b));
    ASSERT_FALSE(st.has_value()) << c.name;
    // rfind with position 0 can match only at the start, so this compares the prefix and leaves
    // the detail behind it open.
    EXPECT_EQ(st.error().Text().rfind("Couldn't post precomp result for round 7: ", 0), 0u)
        << c.name << ": " << st.error().Text();
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      // 1 is the value each slot holds before a result is accepted, so any other value means that
      // something was stored.
      EXPECT_EQ(node.Round().GetBuffer()->PayloadAPrecomputation.Get(i).Cmp(Grp().NewInt(1)), 0) << c.name;
    }
    // A refused result must leave the phase waiting for verification; otherwise the valid result
    // sent to the same node below could not be accepted.
    EXPECT_EQ(node.Round().GetCurrentPhase()->GetState(), phase::Computed) << c.name;
  }

  ASSERT_TRUE(AcceptPrecompResult(node.Self(), node.Round(), Results(good, good)));
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    EXPECT_EQ(Bytes(node.Round().GetBuffer()->PayloadAPrecomputation.Get(i)), good[i]);
    EXPECT_EQ(Bytes(node.Round().GetBuffer()->PayloadBPrecomputation.Get(i)), good[i]);
  }
  // Looked up by type, so the check does not depend on which phase is current after the result was
  // accepted.
  auto reveal = node.Round().GetPhase(phase::PrecompReveal);
  ASSERT_TRUE(reveal.has_value());
  EXPECT_EQ((*reveal)->GetState(), phase::Verified);
}

// The round public key completes the share phase on every node; only the
// first node then starts its decrypt phase, fed with identity elements.
TEST(RoundProtocolTest, RoundPublicKeyStartsDecryptOnTheFirstNodeOnly) {
  for (int position : {0, 1}) {
    Node node(position);
    node.AdvanceTo(phase::PrecompShare);
    ASSERT_TRUE(AcceptRoundPublicKey(node.Self(), node.Round(), "\x05")) << position;
    EXPECT_EQ(Bytes(node.Round().GetBuffer()->CypherPublicKey), "\x05");
    auto share = node.Round().GetPhase(phase::PrecompShare);
    ASSERT_TRUE(share.has_value());
    EXPECT_EQ((*share)->GetState(), phase::Verified);
    // Nothing in this fixture works the queue off, so a phase that was started is still there to
    // be taken out.
    auto queued = node.Queue().GetPhaseQueue().TryReceive();
    if (position == 0) {
      ASSERT_TRUE(queued.has_value());
      EXPECT_EQ((*queued)->GetType(), phase::PrecompDecrypt);
    } else {
      EXPECT_FALSE(queued.has_value()) << "only the first node starts decrypt";
    }
  }
}

TEST(RoundProtocolTest, ARefusedSlotNamesTheRoundThePhaseAndTheSlot) {
  Node node(1);
  node.AdvanceTo(phase::PrecompDecrypt);
  auto decrypt = node.Round().GetPhase(phase::PrecompDecrypt);
  ASSERT_TRUE(decrypt.has_value());
  mixmessages::Batch batch;
  batch.mutable_round()->set_id(kRound);
  batch.set_fromphase(static_cast<std::int32_t>(phase::Number(phase::PrecompDecrypt)));
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    auto* s = batch.add_slots();
    // Only slot 2 carries the prime, which is outside the group; the others hold 1. Slots 0 and 1
    // pass first, so the index in the error has to be that of the failing slot and not simply 0.
    const std::string v = i == 2 ? Bytes(Grp().GetP()) : std::string("\x01");
    s->set_encryptedpayloadakeys(v);
    s->set_encryptedpayloadbkeys("\x01");
    s->set_partialpayloadacyphertext("\x01");
    s->set_partialpayloadbcyphertext("\x01");
  }
  auto st = PostPhase(**decrypt, batch);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("Error on Round 7, phase \"PrecompDecrypt\" slot 2, contents: ", 0), 0u)
      << st.error().Text();
}

TEST(RoundProtocolTest, AMessageForAnEndedRoundIsAnErrorNotAStop) {
  Node node(1);
  // Ended before any message arrives. Each of the three calls below must then come back with an
  // error value, so that a late message cannot bring the node down.
  node.Round().End();
  mixmessages::Batch batch;
  batch.mutable_round()->set_id(kRound);
  batch.set_fromphase(static_cast<std::int32_t>(phase::Number(phase::PrecompGeneration)));
  batch.add_slots();
  EXPECT_FALSE(AcceptBatch(node.Self(), node.Round(), batch).has_value());
  EXPECT_FALSE(AcceptRoundPublicKey(node.Self(), node.Round(), "\x05").has_value());
  EXPECT_FALSE(AcceptFinishRealtime(node.Self(), node.Round()).has_value());
}

TEST(RoundProtocolTest, OnlyTheSevenPhasesAreFromPhases) {
  // The nearest numbers on both sides of the range and one far beyond it; the field is signed, so
  // a negative value can arrive too.
  for (std::int32_t v : {-1, 7, 1 << 30}) EXPECT_FALSE(PhaseOf(v).has_value()) << v;
  for (std::int32_t v = 0; v < 7; ++v) {
    auto t = PhaseOf(v);
    ASSERT_TRUE(t.has_value());
    // Converting back must give the same number, so two numbers cannot map to one phase unnoticed.
    EXPECT_EQ(phase::Number(*t), static_cast<std::uint32_t>(v));
  }
}

}  // namespace
}  // namespace corvane::io
