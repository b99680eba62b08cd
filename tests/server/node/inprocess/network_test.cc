// Whole rounds across three local nodes: the batch must come out decrypted
// and mixed.
#include "server/node/inprocess/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "server/globals/user.h"
#include "server/node/inprocess/clients.h"
#include "server/node/round.h"
#include "server/services/graph.h"

namespace corvane::inprocess {
namespace {

const cyclic::Group& Grp() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

std::unique_ptr<Network> NewNet(std::uint32_t nodes) {
  Options opts;
  opts.NumNodes = nodes;
  opts.DefaultNumThreads = 4;
  opts.RoundTimeout = std::chrono::seconds(60);
  opts.NewRegistry = [] { return std::make_unique<globals::UserMap>(); };
  auto net = Network::New(Grp(), opts);
  EXPECT_TRUE(net.has_value());
  return std::move(*net);
}

std::vector<std::uint8_t> Salt() {
  std::vector<std::uint8_t> s(32);
  EXPECT_TRUE(csprng::NewSystemRNG()->Read(s));
  return s;
}

cyclic::Int RandomElement() {
  cyclic::Int x = Grp().NewInt(1);
  Grp().Random(x);
  return x;
}

std::string Full(const cyclic::Int& x) {
  auto b = x.LeftpadBytes(static_cast<std::uint64_t>(Grp().PrimeBytesLen()));
  return std::string(b.begin(), b.end());
}

// Where input slot i ends up: every node's permutation in topology order.
std::vector<std::uint32_t> FinalPositions(Network& net, id::Round rid, std::uint32_t batch) {
  std::vector<std::uint32_t> pos(batch);
  for (std::uint32_t i = 0; i < batch; ++i) {
    std::uint32_t p = i;
    for (int n = 0; n < net.Len(); ++n) p = (*net.GetRound(n, rid))->GetBuffer()->Permutations[p];
    pos[i] = p;
  }
  return pos;
}

struct Sent {
  std::vector<::mixmessages::Slot> batch;
  std::vector<std::string> plainA, plainB;  // full width
};

Sent Messages(const std::vector<Client>& clients) {
  Sent s;
  for (const Client& c : clients) {
    cyclic::Int a = RandomElement(), b = RandomElement();
    s.plainA.push_back(Full(a));
    s.plainB.push_back(Full(b));
    s.batch.push_back(BuildMessage(Grp(), c, Salt(), a, b));
  }
  return s;
}

TEST(InProcessNetworkTest, ThreeNodesMixAPaddedBatchIntoThePlaintexts) {
  constexpr std::uint32_t kBatch = 10;  // expanded to 12 by the minimum input size 4
  auto net = NewNet(3);
  auto clients = RegisterClients(*net, kBatch);

  bool reordered = false;
  for (id::Round rid = 1; rid <= 3 && !reordered; ++rid) {
    ASSERT_TRUE(net->Precompute(rid, kBatch));

    // Only the last node keeps references to its permuted keys.
    for (int n = 0; n < net->Len(); ++n) {
      auto buf = (*net->GetRound(n, rid))->GetBuffer();
      EXPECT_EQ(buf->GetExpandedBatchSize(), 12u);
      if (n == net->Len() - 1) {
        ASSERT_EQ(buf->PermutedPayloadAKeys.size(), 12u);
        for (const auto& k : buf->PermutedPayloadAKeys) EXPECT_TRUE(k.IsView());
        for (const auto& k : buf->PermutedPayloadBKeys) EXPECT_TRUE(k.IsView());
      } else {
        EXPECT_TRUE(buf->PermutedPayloadAKeys.empty());
        EXPECT_TRUE(buf->PermutedPayloadBKeys.empty());
      }
    }

    Sent sent = Messages(clients);
    auto done = net->Realtime(rid, sent.batch);
    ASSERT_TRUE(done.has_value()) << done.error().Full();
    ASSERT_EQ(done->Round.size(), kBatch);

    const auto pos = FinalPositions(*net, rid, kBatch);
    std::vector<std::string> gotA, gotB;
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      const auto& out = done->Round[pos[i]];
      EXPECT_EQ(out.payloada().size(), 256u) << "identify output has the prime's full width";
      EXPECT_EQ(out.payloadb().size(), 256u);
      EXPECT_EQ(out.payloada(), sent.plainA[i]) << "round " << rid << " input slot " << i;
      EXPECT_EQ(out.payloadb(), sent.plainB[i]) << "round " << rid << " input slot " << i;
      gotA.push_back(done->Round[i].payloada());
      gotB.push_back(done->Round[i].payloadb());
      if (pos[i] != i) reordered = true;
    }
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(gotA), sorted(sent.plainA)) << "exactly the plaintexts, as a multiset";
    EXPECT_EQ(sorted(gotB), sorted(sent.plainB));
    net->Release(rid);
  }
  EXPECT_TRUE(reordered) << "the round's permutation never moved a slot";
}

TEST(InProcessNetworkTest, UnknownSenderAndWrongKMACSpoilOnlyTheirOwnSlots) {
  constexpr std::uint32_t kBatch = 8;
  auto net = NewNet(3);
  auto clients = RegisterClients(*net, kBatch, 100);
  ASSERT_TRUE(net->Precompute(7, kBatch));
  Sent sent = Messages(clients);
  // Slot 2: a sender no node knows. Slot 5: the second node's code is wrong.
  sent.batch[2].set_senderid(std::string(32, '\x7f'));
  std::string bad = sent.batch[5].kmacs(1);
  bad[0] = static_cast<char>(bad[0] ^ 1);
  sent.batch[5].set_kmacs(1, bad);

  auto done = net->Realtime(7, sent.batch);
  ASSERT_TRUE(done.has_value()) << done.error().Full();
  const auto pos = FinalPositions(*net, 7, kBatch);
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    const auto& out = done->Round[pos[i]];
    if (i == 2 || i == 5) {
      EXPECT_NE(out.payloada(), sent.plainA[i]) << "slot " << i << " must be unusable";
      EXPECT_NE(out.payloadb(), sent.plainB[i]);
    } else {
      EXPECT_EQ(out.payloada(), sent.plainA[i]) << "slot " << i;
      EXPECT_EQ(out.payloadb(), sent.plainB[i]) << "slot " << i;
    }
  }
}

TEST(InProcessNetworkTest, OneNodeRoundAndUnaryTransmissionAlsoMix) {
  for (bool unary : {false, true}) {
    Options opts;
    opts.NumNodes = unary ? 2 : 1;
    opts.DefaultNumThreads = 2;
    opts.DisableStreaming = unary;
    opts.NewRegistry = [] { return std::make_unique<globals::UserMap>(); };
    auto net = Network::New(Grp(), opts);
    ASSERT_TRUE(net.has_value());
    auto clients = RegisterClients(**net, 5);
    ASSERT_TRUE((*net)->Precompute(1, 5));
    Sent sent = Messages(clients);
    auto done = (*net)->Realtime(1, sent.batch);
    ASSERT_TRUE(done.has_value());
    const auto pos = FinalPositions(**net, 1, 5);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(done->Round[pos[i]].payloada(), sent.plainA[i]);
  }
}

// One malformed client slot in an otherwise valid batch used to leave the
// first node's realtime decrypt phase queued with part of the batch: its
// handler (and the next nodes') waited in Graph::GetOutput until the phase
// time limit stopped the process, or for ever once the network was torn
// down. The refused batch must end the round at once with the slot's error,
// the queues must go on to the next round, and the network must come down.
TEST(InProcessNetworkTest, OneMalformedClientSlotEndsTheRoundAndBlocksNothing) {
  constexpr std::uint32_t kBatch = 8;
  const std::string prime = [] {
    auto b = Grp().GetPBytes();
    return std::string(b.begin(), b.end());
  }();
  struct Case {
    const char* name;
    std::function<void(::mixmessages::Slot&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"33-byte salt", [](::mixmessages::Slot& s) { s.set_salt(std::string(33, '\x05')); },
       "salt of incorrect length, must be 256 bits"},
      {"31-byte sender", [](::mixmessages::Slot& s) { s.set_senderid(std::string(31, '\x05')); },
       "User id length too short"},
      {"payload equal to the prime", [&](::mixmessages::Slot& s) { s.set_payloada(prime); },
       "cyclic int is outside of the prescribed group"},
  };
  for (bool unary : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (unary ? ", unary" : ", streaming"));
      Options opts;
      opts.NumNodes = 3;
      opts.DefaultNumThreads = 2;
      opts.DisableStreaming = unary;
      // A phase left waiting would reach this limit and stop the process.
      // Short, yet with room for the precomputation phases of a loaded
      // sanitizer run (300 ms was too little under ThreadSanitizer, 2 s
      // under AddressSanitizer on a busy machine). A refused batch ends
      // the round at once, so the limit only bounds a failing run.
      opts.PhaseTimeout = std::chrono::seconds(10);
      opts.RoundTimeout = std::chrono::seconds(60);
      opts.NewRegistry = [] { return std::make_unique<globals::UserMap>(); };
      auto net = Network::New(Grp(), opts);
      ASSERT_TRUE(net.has_value());
      auto clients = RegisterClients(**net, kBatch);

      ASSERT_TRUE((*net)->Precompute(1, kBatch));
      Sent bad = Messages(clients);
      c.spoil(bad.batch[5]);
      auto refused = (*net)->Realtime(1, bad.batch);
      ASSERT_FALSE(refused.has_value());
      EXPECT_NE(refused.error().Text().find(c.error), std::string::npos) << refused.error().Text();
      EXPECT_NE(refused.error().Text().find("slot 5"), std::string::npos) << refused.error().Text();
      EXPECT_TRUE((*net)->Ended(1));

      // The next round runs on the same queues and mixes.
      ASSERT_TRUE((*net)->Precompute(2, kBatch));
      Sent good = Messages(clients);
      auto done = (*net)->Realtime(2, good.batch);
      ASSERT_TRUE(done.has_value()) << done.error().Full();
      const auto pos = FinalPositions(**net, 2, kBatch);
      for (std::uint32_t i = 0; i < kBatch; ++i) EXPECT_EQ(done->Round[pos[i]].payloada(), good.plainA[i]);
      // Destroying the network with the ended round still held returns.
    }
  }
}


TEST(InProcessNetworkTest, TransmissionHandlersNameAMissingRound) {
  auto net = NewNet(3);
  struct Case {
    int position;
    std::uint32_t phase;
    const char* text;
  };
  const char* unary = "Received completed batch for round 999 that doesn't exist: ";
  const char* other = "Could not retrieve round 999 from manager  ";
  for (const Case& c : {Case{0, 0, unary}, Case{1, 1, unary}, Case{1, 2, other}, Case{2, 1, other},
                        Case{2, 4, other}, Case{2, 6, other}}) {
    auto [phases, responses] =
        node::NewRoundComponents(net->Generator(), *net->Topology(), net->Node(c.position).GetID(),
                                 std::chrono::seconds(5), nullptr, false, Network::Handlers());
    auto st = phases[c.phase]->GetTransmissionHandler()(
        999, &net->Node(c.position), [] { return std::optional<services::Chunk>(); },
        [](std::uint32_t) { return ::mixmessages::Slot(); });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().rfind(c.text, 0), 0u)
        << "position " << c.position << " phase " << c.phase << ": " << st.error().Text();
  }
}

TEST(InProcessNetworkTest, RefusesBadRequests) {
  auto net = NewNet(2);
  EXPECT_FALSE(net->Precompute(1, 0));
  ASSERT_TRUE(net->Precompute(1, 4));
  EXPECT_FALSE(net->Precompute(1, 4)) << "round id in use";
  auto wrongSize = net->Realtime(1, std::vector<::mixmessages::Slot>(3));
  ASSERT_FALSE(wrongSize.has_value());
  EXPECT_NE(wrongSize.error().Text().find("PostNewBatch ERROR - Gateway sent batch with improper size"),
            std::string::npos);
  EXPECT_FALSE(net->Realtime(99, std::vector<::mixmessages::Slot>(4)).has_value());

  Options none;
  EXPECT_FALSE(Network::New(Grp(), none).has_value()) << "no registry factory";
}

}  // namespace
}  // namespace corvane::inprocess
