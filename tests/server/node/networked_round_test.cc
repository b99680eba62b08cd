// Whole rounds over real gRPC with TLS on 127.0.0.1: nodes built from YAML
// configurations join the test network through NOT_STARTED with shortened
// timings, the permissioning stand-in schedules rounds (or the test
// announces them by hand), and the nodes' own round handlers carry them
// through every phase. Clients register with every node through the
// gateway stand-ins and send real messages; the last node's gateway
// collects the plaintexts. Bad requests from gateways and peers are
// refused with their texts and leave the registry and the rounds as they
// were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <thread>

#include <map>
#include <set>

#include "server/graphs/slots.h"
#include "server/io/phase.h"
#include "server/io/realtime.h"
#include "server/services/errors.h"
#include "server/node/handlers.h"
#include "testing/grpc_tsan.h"
#include "comms/connect/context.h"
#include "crypto/signature/rsa/rsa.h"
#include "tools/client/registered.h"
#include "server/node/network_fixture.h"

namespace corvane::nettest {
namespace {

// Client keys: real RSA-PSS signatures at half the default size, so that
// key generation stays short under the sanitizers.
constexpr int kClientBits = 1024;

// One parameter set, run by every test of the suite. `name` becomes the test's suffix, so it has
// to be unique and purely alphanumeric for googletest to accept it. `batch` is the slot count the
// scheduler gives a round, and `disableStreaming` is copied into each node's definition before the
// node runs.
struct PrecompCase {
  std::string name;
  int nodes;
  std::uint32_t batch;
  bool disableStreaming;
};

// Holds one small network: the scheduler, the nodes that joined it and the directory their files
// live in. A test first sets `perm_`, then adds nodes, then starts them all together; AddNode
// dereferences `perm_`, so the order cannot be changed.
class NetworkedRoundTest : public ::testing::TestWithParam<PrecompCase> {
 protected:
  void SetUp() override {
    log::SetStdoutThreshold(log::Level::Warn);
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    nodes_.clear();
    perm_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts a scheduler that expects `nodes` registrations and announces at most `rounds` rounds of
  // `batch` slots. A fatal assertion needs a void function, so a failed start is recorded with
  // EXPECT and handed back as null; callers must assert on the pointer before they add a node.
  std::unique_ptr<permissioning_standin::Server> StartScheduler(int nodes, std::uint32_t batch, int rounds = 1) {
    permissioning_standin::Config c;
    c.CertPem = Identity("perm").CertPem;
    c.KeyPem = Identity("perm").KeyPem;
    // The codes run "code0", "code1" and so on, and AddNode builds the same text from its index.
    // If the two spellings drift apart, the nodes hold codes the scheduler was not given.
    for (int i = 0; i < nodes; ++i) c.RegistrationCodes.push_back("code" + std::to_string(i));
    c.Cmix = CmixGroup();
    c.E2E = CmixGroup();
    c.Schedule = true;
    c.MaxRounds = rounds;
    c.BatchSize = batch;
    c.Timing = StandInTiming();
    auto s = permissioning_standin::Server::Start(c);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Full());
    return s ? std::move(*s) : nullptr;
  }

  // A node whose round handlers are the node's own.
  TestNode& AddNode(int index, bool disableStreaming) {
    // The vector holds pointers, so the reference returned below stays valid while later calls
    // make the vector grow.
    nodes_.push_back(std::make_unique<TestNode>(dir_ + "/node" + std::to_string(index), index,
                                                "code" + std::to_string(index), *perm_));
    TestNode& n = *nodes_.back();
    // The state table is filled while the node is being created, so the handlers keep a pointer to
    // the cell and load the instance from it only when the state is entered. Loading it here,
    // outside the handlers, would fix its value too early.
    n.Create([](state::Changes& table, node::InstanceCell& cell) {
      node::InstanceCell* c = &cell;
      table[static_cast<std::size_t>(Activity::PRECOMPUTING)] = [c](Activity) {
        return node::Precomputing(*c->Instance.load(), node::kPhaseTimeout);
      };
      table[static_cast<std::size_t>(Activity::REALTIME)] = [c](Activity) {
        return node::Realtime(*c->Instance.load());
      };
    });
    // A fatal failure inside Create only returns from Create, so the instance is touched only when
    // none was recorded. The flag is set here, ahead of StartAll, so that it is in place before
    // Run and any round.
    if (!::testing::Test::HasFatalFailure()) n.Instance().GetDefinition().DisableStreaming = disableStreaming;
    return n;
  }

  std::string dir_;
  std::unique_ptr<permissioning_standin::Server> perm_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

// Polls the node's state machine every 10 ms, up to 600 times, so it gives up after about 6 s. It
// sees only the state at the moment of each look: a state entered and left between two looks is
// missed, so use it for states the node stays in.
bool WaitFor(internal::Instance& inst, Activity a) {
  for (int i = 0; i < 600; ++i) {
    if (inst.GetStateMachine().Get() == a) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Every node at once: each start-up waits until every node registered.
void StartAll(std::vector<std::unique_ptr<TestNode>>& nodes) {
  // Run blocks until the whole network has registered, so calling it for one node after another on
  // a single thread would hang at the first of several nodes.
  std::vector<std::thread> starts;
  // Sized in full before the first thread starts, so that each thread writes its own element and
  // the vector never reallocates under them. The threads take `i` by value for the same reason:
  // the loop variable moves on while they run.
  std::vector<Status> started(nodes.size(), Ok());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]->Gateway().Start();
    starts.emplace_back([&, i] { started[i] = nodes[i]->Instance().Run(); });
  }
  // All threads are joined before any status is asserted. An ASSERT returns from the function at
  // once, and destroying a thread that is still joinable would end the whole process.
  for (auto& t : starts) t.join();
  for (auto& st : started) ASSERT_TRUE(st.has_value()) << st.error().Full();
}

// Takes one round through precomputation only and then reads the results straight from the nodes'
// round buffers. The scheduler's announcement of REALTIME is the signal that the buffers are ready
// to compare.
TEST_P(NetworkedRoundTest, PrecomputationReachesStandbyOnEveryNode) {
  const PrecompCase& c = GetParam();
  perm_ = StartScheduler(c.nodes, c.batch);
  ASSERT_TRUE(perm_);
  for (int i = 0; i < c.nodes; ++i) ASSERT_NO_FATAL_FAILURE(AddNode(i, c.disableStreaming));
  ASSERT_NO_FATAL_FAILURE(StartAll(nodes_));
  // Every node reported STANDBY, so the scheduler announced REALTIME.
  ASSERT_TRUE(perm_->WaitForRound(1, states::REALTIME, 60000ms)) << perm_->Describe();

  for (auto& n : nodes_) {
    // The history of reports is searched, not the current state, because by now a node may already
    // have moved on from STANDBY to REALTIME.
    auto reports = perm_->Reports(n->ID());
    EXPECT_NE(std::find(reports.begin(), reports.end(), Activity::STANDBY), reports.end()) << perm_->Describe();
    auto r = n->Instance().GetRoundManager().GetRound(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->GetBatchSize(), c.batch);
    // The precomputed values arrived and are the same on every node.
    auto first = nodes_[0]->Instance().GetRoundManager().GetRound(1);
    ASSERT_TRUE(first.has_value());
    // Each node is compared with node 0, so agreement with node 0 means agreement among all. With
    // a single node the comparison is of a buffer with itself, and the check against 1 below is
    // the one that carries weight.
    for (std::uint32_t i = 0; i < c.batch; ++i) {
      const auto& mine = *(*r)->GetBuffer();
      const auto& theirs = *(*first)->GetBuffer();
      EXPECT_EQ(mine.PayloadAPrecomputation.Get(i).Bytes(), theirs.PayloadAPrecomputation.Get(i).Bytes());
      EXPECT_EQ(mine.PayloadBPrecomputation.Get(i).Bytes(), theirs.PayloadBPrecomputation.Get(i).Bytes());
      // Equality alone would also hold if no node had ever written its buffer, so the payload A
      // value must in addition differ from the single byte 1.
      EXPECT_NE(mine.PayloadAPrecomputation.Get(i).Bytes(), std::vector<std::uint8_t>{1});
    }
    EXPECT_EQ((*r)->GetBuffer()->CypherPublicKey.Bytes(), (*first)->GetBuffer()->CypherPublicKey.Bytes());
  }
  // The first node asked its gateway for the realtime batch.
  ASSERT_TRUE(nodes_[0]->Gateway().WaitUntil([](const gateway::Seen& s) { return !s.BatchRequests.empty(); }, 20s));
}

TEST_P(NetworkedRoundTest, RealtimeRoundsDeliverEveryPlaintextAtTheLastGateway) {
  const PrecompCase& c = GetParam();
  constexpr int kRounds = 3;
  perm_ = StartScheduler(c.nodes, c.batch, kRounds);
  ASSERT_TRUE(perm_);
  for (int i = 0; i < c.nodes; ++i) ASSERT_NO_FATAL_FAILURE(AddNode(i, c.disableStreaming));
  ASSERT_NO_FATAL_FAILURE(StartAll(nodes_));
  auto grp = nodes_[0]->Instance().GetCmixGroup();
  ASSERT_TRUE(grp.has_value());

  // One client per slot, registered with every node through the node's
  // gateway (the permissioning stand-in endorses the client keys).
  std::map<std::string, int> indexOf;
  for (int i = 0; i < c.nodes; ++i) indexOf[nodes_[static_cast<std::size_t>(i)]->ID().String()] = i;
  std::vector<client::NodeLink> links;
  for (auto& n : nodes_) links.push_back(client::ThroughGateway(n->Gateway()));
  auto registered = client::RegisterClients(c.batch, *grp, perm_->ClientKeySigner(), links, kClientBits);
  ASSERT_TRUE(registered.has_value()) << registered.error().Full();
  const std::vector<client::Registered>& clients = *registered;
  // Each node holds every client registered, with the base key the client
  // derived for that node.
  for (auto& n : nodes_) {
    for (const auto& cl : clients) {
      auto user = n->Instance().GetDefinition().UserRegistry->GetUser(cl.ID());
      ASSERT_TRUE(user.has_value()) << user.error().Text();
      EXPECT_TRUE((*user)->IsRegistered);
      ASSERT_NE(cl.BaseKey(n->ID()), nullptr);
      EXPECT_EQ((*user)->BaseKey.Bytes(), cl.BaseKey(n->ID())->Bytes());
    }
  }

  std::size_t completedBefore = 0;
  for (std::uint64_t round = 1; round <= kRounds; ++round) {
    // The first node of the round asks its gateway for the batch.
    mixmessages::RoundInfo request;
    int firstGateway = -1;
    auto asked = [&](const gateway::Seen& s) {
      for (const auto& r : s.BatchRequests) {
        if (r.id() == round) {
          request = r;
          return true;
        }
      }
      return false;
    };
    for (int wait = 0; wait < 600 && firstGateway < 0; ++wait) {
      for (int i = 0; i < c.nodes && firstGateway < 0; ++i) {
        if (nodes_[static_cast<std::size_t>(i)]->Gateway().WaitUntil(asked, 50ms)) firstGateway = i;
      }
    }
    ASSERT_GE(firstGateway, 0) << "round " << round << ": " << perm_->Describe();
    ASSERT_EQ(request.topology_size(), c.nodes);
    EXPECT_EQ(indexOf[request.topology(0)], static_cast<int>((round - 1) % c.nodes)) << "rotated topology";
    const int lastNode = indexOf[request.topology(c.nodes - 1)];

    mixmessages::Batch batch;
    *batch.mutable_round() = request;
    std::multiset<std::pair<std::string, std::string>> sent, spoiled;
    for (std::uint32_t k = 0; k < c.batch; ++k) {
      std::vector<std::uint8_t> salt(32, static_cast<std::uint8_t>(round * 16 + k));
      cyclic::Int a = grp->NewInt(1), b = grp->NewInt(1);
      grp->Random(a);
      grp->Random(b);
      auto slot = clients[k].BuildMessage(*grp, request, salt, a, b);
      ASSERT_TRUE(slot.has_value()) << slot.error().Text();
      // Round 2: slot 0 from a sender no node knows, slot 1 with the last
      // node's code wrong; each spoils only its own slot.
      if (round == 2 && k < 2) spoiled.insert({graphs::ElementField(a), graphs::ElementField(b)});
      if (round == 2 && k == 0) {
        slot->set_senderid(std::string(32, '\x7f'));
      } else if (round == 2 && k == 1) {
        std::string code = slot->kmacs(c.nodes - 1);
        code[0] = static_cast<char>(code[0] ^ 1);
        slot->set_kmacs(c.nodes - 1, code);
      } else {
        sent.insert({graphs::ElementField(a), graphs::ElementField(b)});
      }
      *batch.add_slots() = std::move(*slot);
    }
    ASSERT_TRUE(nodes_[static_cast<std::size_t>(firstGateway)]->Gateway().PostNewBatch(batch, *grp).has_value());

    gateway::Gateway& out = nodes_[static_cast<std::size_t>(lastNode)]->Gateway();
    const std::size_t before = out.Snapshot().CompletedBatches.size();
    ASSERT_TRUE(out.WaitUntil([&](const gateway::Seen& s) { return s.CompletedBatches.size() > before; }, 30s))
        << "round " << round << ": " << perm_->Describe();
    const auto done = out.Snapshot().CompletedBatches.back();
    ASSERT_EQ(done.size(), c.batch);
    std::multiset<std::pair<std::string, std::string>> received;
    // Compared as numbers: the output may carry leading zero bytes.
    auto number = [](const std::string& f) { return f.substr(std::min(f.find_first_not_of('\0'), f.size())); };
    for (const auto& slot : done) received.insert({number(slot.payloada()), number(slot.payloadb())});
    if (round == 2) {
      // Every good plaintext and two others.
      std::multiset<std::pair<std::string, std::string>> rest = received;
      for (const auto& p : sent) {
        auto it = rest.find(p);
        ASSERT_NE(it, rest.end()) << "round 2: a good slot was lost";
        rest.erase(it);
      }
      EXPECT_EQ(rest.size(), 2u);
      for (const auto& p : rest) EXPECT_EQ(spoiled.count(p), 0u) << "a spoiled slot came out as sent";
    } else {
      EXPECT_EQ(received, sent) << "round " << round;
    }
    ASSERT_TRUE(perm_->WaitForRoundCompleted(round, 30000ms)) << perm_->Describe();
    // Every node frees the round after the (shortened) release delay.
    for (auto& n : nodes_) {
      bool freed = false;
      for (int wait = 0; wait < 400 && !freed; ++wait) {
        freed = !n->Instance().GetRoundManager().GetRound(round).has_value();
        if (!freed) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(freed) << "round " << round << " still held";
    }
    ++completedBefore;
  }
  EXPECT_EQ(completedBefore, static_cast<std::size_t>(kRounds));
}

// Requests a node must refuse while round 1 waits for its realtime batch:
// each fails with its text, and the round then still completes.
TEST_P(NetworkedRoundTest, BadRequestsAreRefusedAndSpoilNothing) {
  const PrecompCase& c = GetParam();
  if (c.nodes < 3) GTEST_SKIP() << "needs a previous, a middle and a last node";
  perm_ = StartScheduler(c.nodes, c.batch, 1);
  ASSERT_TRUE(perm_);
  for (int i = 0; i < c.nodes; ++i) ASSERT_NO_FATAL_FAILURE(AddNode(i, c.disableStreaming));
  ASSERT_NO_FATAL_FAILURE(StartAll(nodes_));
  // Round 1 runs nodes 0, 1, 2 in order; the first node's request for the
  // batch means every node holds the round at its realtime decrypt phase.
  mixmessages::RoundInfo request;
  ASSERT_TRUE(nodes_[0]->Gateway().WaitUntil(
      [&](const gateway::Seen& s) {
        if (s.BatchRequests.empty()) return false;
        request = s.BatchRequests.front();
        return true;
      },
      30s))
      << perm_->Describe();
  ASSERT_TRUE(WaitFor(nodes_[1]->Instance(), Activity::REALTIME));
  ASSERT_TRUE(WaitFor(nodes_[2]->Instance(), Activity::REALTIME));
  auto grp = nodes_[0]->Instance().GetCmixGroup();
  ASSERT_TRUE(grp.has_value());

  internal::Instance& first = nodes_[0]->Instance();
  internal::Instance& middle = nodes_[1]->Instance();
  auto hostOn = [](internal::Instance& on, const std::string& id) {
    auto h = on.GetNetwork()->GetHost(id);
    EXPECT_TRUE(h) << id;
    return h;
  };
  auto as = [&](internal::Instance& on, const std::string& id, bool authenticated = true) {
    return connect::Auth{authenticated, hostOn(on, id)};
  };
  const std::string n0 = nodes_[0]->ID().String(), n2 = nodes_[2]->ID().String();
  const std::string gw0 = first.GetGatewayIdText();

  auto batchFor = [&](std::uint64_t round, std::int32_t from) {
    mixmessages::Batch b;
    b.mutable_round()->set_id(round);
    b.set_fromphase(from);
    for (std::uint32_t i = 0; i < c.batch; ++i) b.add_slots();
    return b;
  };
  auto newBatch = [&](std::vector<std::string> topology) {
    mixmessages::Batch b = batchFor(1, 0);
    b.mutable_round()->clear_topology();
    for (auto& t : topology) b.mutable_round()->add_topology(t);
    return b;
  };
  mixmessages::RoundInfo finish;
  finish.set_id(1);
  nodecomms::Slots precomp;
  for (std::uint32_t i = 0; i < c.batch; ++i) precomp.Add()->set_encryptedpayloadakeys(std::string(1, '\x02'));

  const std::int32_t realDecrypt = static_cast<std::int32_t>(phase::Number(phase::RealDecrypt));
  struct BadCase {
    std::string name;
    std::function<Status()> call;
    std::string want;
  };
  const std::vector<BadCase> cases{
      {"phase batch from a node that is not the previous one",
       [&] { return io::ReceivePostPhase(batchFor(1, realDecrypt), middle, as(middle, n2)); },
       "Failed to authenticate id: " + n2},
      {"phase batch from an unauthenticated previous node",
       [&] { return io::ReceivePostPhase(batchFor(1, realDecrypt), middle, as(middle, n0, false)); },
       "Failed to authenticate id: " + n0},
      {"phase batch for an unknown round",
       [&] { return io::ReceivePostPhase(batchFor(99, realDecrypt), middle, as(middle, n0)); },
       "Failed to get round 99"},
      {"phase batch with an unknown phase",
       [&] { return io::ReceivePostPhase(batchFor(1, 9), middle, as(middle, n0)); }, "is not a phase of a round"},
      {"phase batch with a negative phase",
       [&] { return io::ReceivePostPhase(batchFor(1, -1), middle, as(middle, n0)); }, "is not a phase of a round"},
      {"precomputed values outside PRECOMPUTING",
       [&] { return io::ReceivePostPrecompResult(middle, 1, precomp, as(middle, n2)); }, "PRECOMPUTING"},
      {"round key outside PRECOMPUTING",
       [&] {
         mixmessages::RoundPublicKey k;
         k.mutable_round()->set_id(1);
         k.set_key(std::string(1, '\x02'));
         return io::ReceivePostRoundPublicKey(middle, k, as(middle, n2));
       },
       "PRECOMPUTING"},
      {"end of realtime from a node that is not the last",
       [&] { return io::ReceiveFinishRealtime(middle, finish, as(middle, n0)); }, "Failed to authenticate id: " + n0},
      {"end of realtime for an unknown round",
       [&] {
         mixmessages::RoundInfo other;
         other.set_id(98);
         return io::ReceiveFinishRealtime(middle, other, as(middle, n2));
       },
       "Failed to get round"},
      {"new batch from a host that is not the gateway",
       [&] {
         std::vector<std::string> t(request.topology().begin(), request.topology().end());
         return io::ReceivePostNewBatch(first, newBatch(t), io::PostPhase, as(first, n2));
       },
       "Failed to authenticate id: " + n2},
      {"new batch whose topology is not the round's",
       [&] {
         std::vector<std::string> t(request.topology().rbegin(), request.topology().rend());
         return io::ReceivePostNewBatch(first, newBatch(t), io::PostPhase, as(first, gw0));
       },
       "the batch's topology is not the round's"},
      {"new batch with an empty topology",
       [&] { return io::ReceivePostNewBatch(first, newBatch({}), io::PostPhase, as(first, gw0)); },
       "Unable to convert topology into a node list"},
      {"new batch with a repeated topology",
       [&] { return io::ReceivePostNewBatch(first, newBatch({n0, n0, n2}), io::PostPhase, as(first, gw0)); },
       "Unable to convert topology into a node list"},
  };
  for (const auto& bc : cases) {
    auto st = bc.call();
    ASSERT_FALSE(st.has_value()) << bc.name;
    EXPECT_NE(st.error().Text().find(bc.want), std::string::npos) << bc.name << ": " << st.error().Text();
  }
  // Nothing moved: the round still waits for its batch on every node.
  for (auto& n : nodes_) {
    auto r = n->Instance().GetRoundManager().GetRound(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->GetCurrentPhaseType(), phase::RealDecrypt);
    EXPECT_EQ(n->Instance().GetStateMachine().Get(), Activity::REALTIME);
  }
  // The last node's completed-batch queue full (its gateway no longer
  // polls): the final transmission fails and tells no node.
  {
    internal::Instance& last = nodes_[2]->Instance();
    nodes_[2]->Gateway().Stop();
    round::CompletedQueue& q = last.GetQueues().CompletedBatch;
    std::size_t filled = 0;
    for (; filled < internal::RoundQueues::kCompletedBatchCapacity + 1; ++filled) {
      auto done = std::make_shared<round::CompletedRound>();
      done->RoundID = 1000 + filled;
      if (!q.Send(done)) break;
    }
    ASSERT_EQ(filled, internal::RoundQueues::kCompletedBatchCapacity);
    bool given = false;
    auto chunk = [&]() -> std::optional<services::Chunk> {
      if (given) return std::nullopt;
      given = true;
      return services::Chunk(0, c.batch);
    };
    auto message = [](std::uint32_t) { return mixmessages::Slot(); };
    auto st = io::TransmitFinishRealtime(1, &last, chunk, message);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("Failed to send to CompletedBatch: Completed batch queue full at len 100, batch "
                                     "dropped for round 1. Check Gateway"),
              std::string::npos)
        << st.error().Text();
    // The batch was dropped, and no node ended its realtime.
    std::size_t queued = 0;
    while (q.Receive().has_value()) ++queued;
    EXPECT_EQ(queued, internal::RoundQueues::kCompletedBatchCapacity);
    for (auto& n : nodes_) {
      auto r = n->Instance().GetRoundManager().GetRound(1);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((*r)->GetCurrentPhaseType(), phase::RealDecrypt);
      EXPECT_EQ(n->Instance().GetStateMachine().Get(), Activity::REALTIME);
    }
  }
  // A gateway stand-in never posts a malformed slot.
  {
    mixmessages::Batch bad = newBatch(std::vector<std::string>(request.topology().begin(), request.topology().end()));
    const std::vector<std::uint8_t> prime = grp->GetP().Bytes();
    const std::string p(prime.begin(), prime.end());
    for (auto& s : *bad.mutable_slots()) {
      s.set_senderid(std::string(32, '\x01'));
      s.set_salt(std::string(32, '\x02'));
      s.set_payloada(std::string(1, '\x05'));
      s.set_payloadb(std::string(1, '\x05'));
    }
    bad.mutable_slots(0)->set_payloada(p);
    auto st = nodes_[0]->Gateway().PostNewBatch(bad, *grp);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("outside the group"), std::string::npos) << st.error().Text();
  }
}

// Registration requests relayed by a gateway stand-in over TLS: refused
// with the node's texts reaching the caller, and nothing stored.
class NetworkedRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetStdoutThreshold(log::Level::Warn);
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    nodes_.clear();
    perm_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<permissioning_standin::Server> perm_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Hashes the data and signs the digest, giving the signature as a string ready for a message
// field. On failure the test is marked failed and an empty string is returned, because a function
// with a result cannot use a fatal assertion.
std::string SignSHA256(const rsa::PrivateKey& key, std::span<const std::uint8_t> data) {
  csprng::SystemRNG rng;
  auto sig = rsa::Sign(rng, key, rsa::Hash::SHA256, rsa::Digest(rsa::Hash::SHA256, data));
  EXPECT_TRUE(sig.has_value());
  return sig ? Text(*sig) : std::string();
}

TEST_F(NetworkedRegistrationTest, BadRequestsThroughTheGatewayAreRefusedAndStoreNothing) {
  perm_ = StartPermissioning(2, false);
  ASSERT_TRUE(perm_);
  // Node 0's nonces live 60 s on a clock the test moves.
  auto skew = std::make_shared<std::atomic<std::int64_t>>(0);
  for (int i = 0; i < 2; ++i) {
    nodes_.push_back(std::make_unique<TestNode>(dir_ + "/node" + std::to_string(i), i, "code" + std::to_string(i),
                                                *perm_));
  }
  nodes_[0]->NextTiming().NonceTTLSeconds = 60;
  nodes_[0]->NextTiming().Now = [skew] {
    return std::chrono::system_clock::now() + std::chrono::seconds(skew->load());
  };
  for (auto& n : nodes_) ASSERT_NO_FATAL_FAILURE(n->Create());
  ASSERT_NO_FATAL_FAILURE(StartAll(nodes_));
  for (auto& n : nodes_) ASSERT_TRUE(perm_->WaitForActivity(n->ID(), Activity::WAITING, 30000ms)) << perm_->Describe();

  internal::Instance& node = nodes_[0]->Instance();
  globals::UserRegistry& registry = *node.GetDefinition().UserRegistry;
  auto grp = node.GetCmixGroup();
  ASSERT_TRUE(grp.has_value());
  // Node 1, a host node 0 knows and authenticates, relaying as if it were
  // the gateway.
  std::shared_ptr<nodecomms::Comms> strangerComms = nodes_[1]->Instance().GetNetwork();
  ASSERT_TRUE(strangerComms);
  std::shared_ptr<connect::Host> toNode0 = strangerComms->GetHost(nodes_[0]->ID().String());
  ASSERT_TRUE(toNode0);
  const std::string strangerID = nodes_[1]->ID().String();
  struct Via {
    std::function<Result<mixmessages::Nonce>(const mixmessages::NonceRequest&)> nonce;
    std::function<Result<mixmessages::RegistrationConfirmation>(const mixmessages::RequestRegistrationConfirmation&)>
        confirm;
  };
  const Via gw{[&](const auto& r) { return nodes_[0]->Gateway().RequestNonce(r); },
               [&](const auto& r) { return nodes_[0]->Gateway().ConfirmRegistration(r); }};
  const Via stranger{
      [&](const mixmessages::NonceRequest& r) {
        return gateway::CallNode<mixmessages::Nonce>(*strangerComms, toNode0, r,
                                                     &mixmessages::Node::Stub::RequestNonce);
      },
      [&](const mixmessages::RequestRegistrationConfirmation& r) {
        return gateway::CallNode<mixmessages::RegistrationConfirmation>(*strangerComms, toNode0, r,
                                                            &mixmessages::Node::Stub::ConfirmRegistration);
      }};
  ASSERT_NE(strangerID, node.GetGatewayIdText());

  auto cl = client::Client::New(kClientBits);
  ASSERT_TRUE(cl.has_value()) << cl.error().Full();
  const client::KeySigner endorse = perm_->ClientKeySigner();
  auto other = client::Client::New(kClientBits);
  ASSERT_TRUE(other.has_value());
  const client::KeySigner wrongEndorser = client::NewPermissioningSigner(other->Key());

  const std::vector<std::uint8_t> p = grp->GetPBytes();
  std::vector<std::uint8_t> pPlus1 = p;
  for (auto it = pPlus1.rbegin(); it != pPlus1.rend() && ++*it == 0; ++it) {
  }
  // A request whose DH value is `y`, signed by the client.
  auto withDH = [&](std::vector<std::uint8_t> y) {
    auto pending = cl->NewNonceRequest(*grp, endorse);
    EXPECT_TRUE(pending.has_value());
    mixmessages::NonceRequest r = pending->Request;
    r.set_clientdhpubkey(Text(y));
    r.mutable_requestsignature()->set_signature(SignSHA256(cl->Key(), y));
    return r;
  };
  struct NonceCase {
    std::string name;
    std::function<mixmessages::NonceRequest()> request;
    const Via* via;
    std::string want;
  };
  const std::string notInGroup = "Client DH public key is not in the cMix group";
  const std::vector<NonceCase> nonceCases{
      {"client key endorsed by another key",
       [&] { return cl->NewNonceRequest(*grp, wrongEndorser)->Request; }, &gw,
       "verification of public key signature from registration failed: "},
      {"client key not endorsed",
       [&] {
         auto r = cl->NewNonceRequest(*grp, endorse)->Request;
         r.clear_clientsignedbyserver();
         return r;
       },
       &gw, "verification of public key signature from registration failed: "},
      {"DH value signed by another key",
       [&] {
         auto r = cl->NewNonceRequest(*grp, endorse)->Request;
         r.mutable_requestsignature()->set_signature(
             SignSHA256(other->Key(), std::span<const std::uint8_t>(
                                          reinterpret_cast<const std::uint8_t*>(r.clientdhpubkey().data()),
                                          r.clientdhpubkey().size())));
         return r;
       },
       &gw, "Client signature on DH key could not be verified: "},
      {"DH value 00", [&] { return withDH({0}); }, &gw, notInGroup},
      {"DH value 00 00", [&] { return withDH({0, 0}); }, &gw, notInGroup},
      {"DH value p", [&] { return withDH(p); }, &gw, notInGroup},
      {"DH value p + 1", [&] { return withDH(pPlus1); }, &gw, notInGroup},
      {"from a host that is not the node's gateway",
       [&] { return cl->NewNonceRequest(*grp, endorse)->Request; }, &stranger,
       "Failed to authenticate id: " + strangerID},
  };
  for (const auto& nc : nonceCases) {
    auto r = nc.via->nonce(nc.request());
    ASSERT_FALSE(r.has_value()) << nc.name;
    EXPECT_NE(r.error().Text().find(nc.want), std::string::npos) << nc.name << ": " << r.error().Text();
    EXPECT_FALSE(registry.GetUser(cl->ID()).has_value()) << nc.name << ": a user was stored";
    EXPECT_EQ(registry.CountUsers(), 0) << nc.name;
  }

  // A nonce issued; the confirmations below are refused and leave the user
  // as it was: unregistered, with the same nonce and base key.
  auto pending = cl->NewNonceRequest(*grp, endorse);
  ASSERT_TRUE(pending.has_value());
  auto reply = gw.nonce(pending->Request);
  ASSERT_TRUE(reply.has_value()) << reply.error().Full();
  auto base = cl->DeriveBaseKey(*grp, *pending, *reply);
  ASSERT_TRUE(base.has_value()) << base.error().Full();
  const std::vector<std::uint8_t> nonce(reply->nonce().begin(), reply->nonce().end());
  auto good = cl->NewConfirmation(nonce);
  ASSERT_TRUE(good.has_value());
  auto unchanged = [&](const std::string& name) {
    auto u = registry.GetUser(cl->ID());
    ASSERT_TRUE(u.has_value()) << name;
    EXPECT_FALSE((*u)->IsRegistered) << name;
    EXPECT_EQ((*u)->Nonce.Bytes(), nonce) << name;
    EXPECT_EQ((*u)->BaseKey.Bytes(), base->Bytes()) << name;
    EXPECT_EQ(registry.CountUsers(), 1) << name;
  };
  ASSERT_NO_FATAL_FAILURE(unchanged("after the nonce"));

  struct ConfirmCase {
    std::string name;
    std::function<mixmessages::RequestRegistrationConfirmation()> request;
    const Via* via;
    std::int64_t skewSeconds;
    std::string want;
  };
  const std::vector<ConfirmCase> confirmCases{
      {"nonce signed by another key",
       [&] {
         auto c = *other->NewConfirmation(nonce);
         c.set_userid(good->userid());
         return c;
       },
       &gw, 0,
       "Unable to confirm registration, signature invalid"},
      {"other bytes signed",
       [&] {
         std::vector<std::uint8_t> flipped = nonce;
         flipped[0] ^= 1;
         auto c = *cl->NewConfirmation(flipped);
         return c;
       },
       &gw, 0, "Unable to confirm registration, signature invalid"},
      {"31-byte identifier",
       [&] {
         auto c = *good;
         c.set_userid(c.userid().substr(0, 31));
         return c;
       },
       &gw, 0, "Unable to confirm registration, could not find a user"},
      {"nonce expired", [&] { return *good; }, &gw, 61, "Unable to confirm registration, Nonce is expired"},
      {"from a host that is not the node's gateway", [&] { return *good; }, &stranger, 0,
       "Failed to authenticate id: " + strangerID},
  };
  for (const auto& cc : confirmCases) {
    skew->store(cc.skewSeconds);
    auto r = cc.via->confirm(cc.request());
    skew->store(0);
    ASSERT_FALSE(r.has_value()) << cc.name;
    EXPECT_NE(r.error().Text().find(cc.want), std::string::npos) << cc.name << ": " << r.error().Text();
    ASSERT_NO_FATAL_FAILURE(unchanged(cc.name));
  }

  // Within its lifetime the right confirmation still registers the client
  // with the base key both derived.
  auto ok = gw.confirm(*good);
  ASSERT_TRUE(ok.has_value()) << ok.error().Full();
  EXPECT_TRUE(ok->error().empty());
  auto u = registry.GetUser(cl->ID());
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE((*u)->IsRegistered);
  EXPECT_EQ((*u)->BaseKey.Bytes(), base->Bytes());
}

// Phase inputs from peers over TLS in a round the test drives by hand
// (three nodes, streaming): bad precomputation results while the last node
// broadcasts the real ones, and bad streams while every node waits in
// STANDBY, are refused with their texts and store nothing; the round then
// runs on and every plaintext comes out.
class NetworkedPeerInputTest : public NetworkedRegistrationTest {
 protected:
  static constexpr std::uint32_t kBatch = 8;
  void TwoNodesInStandby(std::chrono::nanoseconds activityWait);
  // Announces round 1 of kBatch over every node, in order, and waits until
  // each reports STANDBY; the announcement in `announced` when given.
  void AnnounceRound1ToStandby(mixmessages::RoundInfo* announced = nullptr) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    mixmessages::RoundInfo info;
    info.set_id(1);
    info.set_batchsize(kBatch);
    for (auto& n : nodes_) info.add_topology(n->ID().String());
    info.set_state(static_cast<std::uint32_t>(states::PRECOMPUTING));
    info.add_timestamps(now);
    info.add_timestamps(now);
    ASSERT_TRUE(perm_->AddUpdate(info).has_value());
    for (auto& n : nodes_) {
      ASSERT_TRUE(perm_->WaitForActivity(n->ID(), Activity::STANDBY, 60000ms)) << perm_->Describe();
    }
    if (announced != nullptr) *announced = info;
  }
};

TEST_F(NetworkedPeerInputTest, BadPhaseInputsAreRefusedAndSpoilNothing) {
  constexpr int kNodes = 3;
  perm_ = StartPermissioning(kNodes, false);
  ASSERT_TRUE(perm_);

  // What the last node's precomputation-result wrapper saw: each bad
  // broadcast's answer, and whether the receivers' values stayed as they
  // were.
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> answers;  // case, text ("" when accepted)
    bool valuesKept = true;
    bool ran = false;
  };
  auto seen = std::make_shared<Seen>();
  std::vector<internal::Instance*> instances(kNodes, nullptr);

  for (int i = 0; i < kNodes; ++i) {
    nodes_.push_back(std::make_unique<TestNode>(dir_ + "/node" + std::to_string(i), i, "code" + std::to_string(i),
                                                *perm_));
    // A stream's wait for REALTIME gives up quickly while the node is in
    // STANDBY.
    nodes_.back()->NextTiming().PhaseActivityWait = 1s;
  }
  auto* inst = &instances;
  phase::TransmissionHandlers handlers = io::Handlers();
  handlers.TransmitPrecompResult = [seen, inst](id::Round roundID, phase::GenericInstance* gi,
                                                const phase::GetChunk& getChunk,
                                                const phase::GetMessage& getMessage) -> Status {
    auto* me = dynamic_cast<internal::Instance*>(gi);
    if (me == nullptr) return Fail("not a server instance");
    auto r = me->GetRoundManager().GetRound(roundID);
    if (!r) return Fail(r.error());
    auto grp = me->GetCmixGroup();
    const std::vector<std::uint8_t> pb = grp->GetPBytes();
    const std::string p(pb.begin(), pb.end());
    auto slots = [](std::uint32_t n) {
      nodecomms::Slots out;
      for (std::uint32_t i = 0; i < n; ++i) {
        auto* s = out.Add();
        s->set_encryptedpayloadakeys(std::string(1, '\x02'));
        s->set_encryptedpayloadbkeys(std::string(1, '\x03'));
      }
      return out;
    };
    std::vector<std::pair<std::string, nodecomms::Slots>> bad;
    bad.emplace_back("one slot short", slots(kBatch - 1));
    bad.emplace_back("a payload A key of p", slots(kBatch));
    bad.back().second[3].set_encryptedpayloadakeys(p);
    bad.emplace_back("a payload B key of 00 00", slots(kBatch));
    bad.back().second[5].set_encryptedpayloadbkeys(std::string(2, '\0'));
    auto comms = me->GetNetwork();
    const connect::Circuit& c = *(*r)->GetTopology();
    for (int i = 0; i + 1 < c.Len(); ++i) {
      internal::Instance* to = nullptr;
      for (auto* x : *inst) {
        if (x != nullptr && x->GetID() == c.GetNodeAtIndex(i)) to = x;
      }
      auto theirs = to ? to->GetRoundManager().GetRound(roundID) : Result<std::shared_ptr<round::Round>>(Fail("?"));
      auto values = [&] {
        std::vector<std::vector<std::uint8_t>> v;
        for (std::uint32_t k = 0; k < kBatch && theirs; ++k) {
          v.push_back((*theirs)->GetBuffer()->PayloadAPrecomputation.Get(k).Bytes());
          v.push_back((*theirs)->GetBuffer()->PayloadBPrecomputation.Get(k).Bytes());
        }
        return v;
      };
      const auto before = values();
      for (const auto& [name, body] : bad) {
        auto ack = comms->SendPostPrecompResult(c.GetHostAtIndex(i), roundID, body);
        const std::string text = ack ? ack->error() : ack.error().Text();
        std::lock_guard lock(seen->mu);
        seen->answers.emplace_back(name, text);
      }
      std::lock_guard lock(seen->mu);
      if (!theirs || values() != before) seen->valuesKept = false;
    }
    {
      std::lock_guard lock(seen->mu);
      seen->ran = true;
    }
    return io::TransmitPrecompResult(roundID, gi, getChunk, getMessage);
  };
  for (auto& n : nodes_) {
    ASSERT_NO_FATAL_FAILURE(n->Create([handlers](state::Changes& table, node::InstanceCell& cell) {
      node::InstanceCell* c = &cell;
      table[static_cast<std::size_t>(Activity::PRECOMPUTING)] = [c, handlers](Activity) {
        return node::Precomputing(*c->Instance.load(), node::kPhaseTimeout, handlers);
      };
      table[static_cast<std::size_t>(Activity::REALTIME)] = [c](Activity) {
        return node::Realtime(*c->Instance.load());
      };
    }));
  }
  for (int i = 0; i < kNodes; ++i) instances[static_cast<std::size_t>(i)] = &nodes_[static_cast<std::size_t>(i)]->Instance();
  ASSERT_NO_FATAL_FAILURE(StartAll(nodes_));
  for (auto& n : nodes_) ASSERT_TRUE(perm_->WaitForActivity(n->ID(), Activity::WAITING, 30000ms)) << perm_->Describe();
  auto grp = nodes_[0]->Instance().GetCmixGroup();
  ASSERT_TRUE(grp.has_value());
  std::vector<client::NodeLink> links;
  for (auto& n : nodes_) links.push_back(client::ThroughGateway(n->Gateway()));
  auto clients = client::RegisterClients(kBatch, *grp, perm_->ClientKeySigner(), links, kClientBits);
  ASSERT_TRUE(clients.has_value()) << clients.error().Full();

  // Round 1 over nodes 0, 1, 2 to STANDBY.
  mixmessages::RoundInfo info;
  ASSERT_NO_FATAL_FAILURE(AnnounceRound1ToStandby(&info));
  const std::uint64_t now = info.timestamps(0);
  {
    std::lock_guard lock(seen->mu);
    ASSERT_TRUE(seen->ran);
    EXPECT_TRUE(seen->valuesKept) << "a refused result changed a node's precomputed values";
    ASSERT_EQ(seen->answers.size(), 6u);
    const std::string outside = "PostPrecompResult: slot ";
    for (const auto& [name, text] : seen->answers) {
      const std::string want = name == "one slot short"
                                   ? "The number of slots we got wasn't equal to the number of slots in the buffer"
                                   : outside + (name == "a payload A key of p" ? "3: " : "5: ") +
                                         services::ErrIntOutsideGroup.Text();
      EXPECT_NE(text.find("Couldn't post precomp result for round 1"), std::string::npos) << name << ": " << text;
      EXPECT_NE(text.find(want), std::string::npos) << name << ": " << text;
    }
  }

  // Streams into node 1's realtime decrypt phase while it waits in STANDBY.
  // Each stream's phase lookup waits for REALTIME for 1 s and gives up, so
  // no phase is queued or fed; the short stream waits for its lookup, and
  // comes after the streams refused at once, so that every lookup has
  // ended before realtime is announced.
  internal::Instance& middle = nodes_[1]->Instance();
  auto fromNode = [&](int from) {
    auto comms = nodes_[static_cast<std::size_t>(from)]->Instance().GetNetwork();
    return std::make_pair(comms, comms->GetHost(nodes_[1]->ID().String()));
  };
  auto slotAt = [](std::uint32_t index) {
    mixmessages::Slot s;
    s.set_index(index);
    s.set_senderid(std::string(32, '\x01'));
    s.set_salt(std::string(32, '\x02'));
    s.set_payloada(std::string(1, '\x05'));
    s.set_payloadb(std::string(1, '\x05'));
    return s;
  };
  struct StreamCase {
    std::string name;
    int from;
    std::uint32_t announced;
    std::vector<std::uint32_t> indexes;
    std::string want;
  };
  const std::vector<StreamCase> streamCases{
      {"a repeated index", 0, kBatch, {0, 1, 2, 2, 4, 5, 6, 7}, "RID 1: slot index 2 received twice"},
      {"an index outside the batch", 0, kBatch, {0, 1, 2, 3, 4, 5, 6, 8}, "RID 1: slot index 8 outside the batch of 8"},
      {"a batch size that is not the round's", 0, kBatch - 1, {0, 1, 2, 3, 4, 5, 6},
       "stream of round 1 announces 7 slots, the round has 8"},
      // Refused by the phase lookup before the count is checked: the node
      // is not in REALTIME.
      {"one slot short", 0, kBatch, {0, 1, 2, 3, 4, 5, 6}, "Waiting for RealDecrypt failed"},
      {"from a node that is not the previous one", 2, kBatch, {0, 1, 2, 3, 4, 5, 6, 7},
       "Reception of StreamPostPhase comm failed authentication"},
  };
  const std::int32_t realDecrypt = static_cast<std::int32_t>(phase::Number(phase::RealDecrypt));
  for (const auto& sc : streamCases) {
    auto [comms, host] = fromNode(sc.from);
    ASSERT_TRUE(host) << sc.name;
    mixmessages::BatchInfo header;
    header.mutable_round()->set_id(1);
    header.set_fromphase(realDecrypt);
    header.set_batchsize(sc.announced);
    auto stream = comms->GetPostPhaseStreamClient(host, header);
    ASSERT_TRUE(stream.has_value()) << sc.name << ": " << stream.error().Full();
    for (auto i : sc.indexes) {
      if (!(*stream)->Send(slotAt(i))) break;
    }
    auto ack = (*stream)->Close();
    const std::string text = ack ? ack->error() : ack.error().Text();
    EXPECT_NE(text.find(sc.want), std::string::npos) << sc.name << ": " << text;
    EXPECT_EQ(middle.GetStateMachine().Get(), Activity::STANDBY) << sc.name;
    auto r = middle.GetRoundManager().GetRound(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->GetCurrentPhaseType(), phase::RealDecrypt) << sc.name;
    EXPECT_EQ((*r)->GetCurrentPhase()->GetState(), phase::Active) << sc.name;
  }

  // Realtime: every plaintext comes out at the last node's gateway.
  info.set_state(static_cast<std::uint32_t>(states::REALTIME));
  info.add_timestamps(now);
  info.add_timestamps(0);
  ASSERT_TRUE(perm_->AddUpdate(info).has_value());
  mixmessages::RoundInfo request;
  ASSERT_TRUE(nodes_[0]->Gateway().WaitUntil(
      [&](const gateway::Seen& s) {
        if (s.BatchRequests.empty()) return false;
        request = s.BatchRequests.front();
        return true;
      },
      30s))
      << perm_->Describe();
  mixmessages::Batch batch;
  *batch.mutable_round() = request;
  std::multiset<std::pair<std::string, std::string>> sent, received;
  for (std::uint32_t k = 0; k < kBatch; ++k) {
    std::vector<std::uint8_t> salt(32, static_cast<std::uint8_t>(0x40 + k));
    cyclic::Int a = grp->NewInt(1), b = grp->NewInt(1);
    grp->Random(a);
    grp->Random(b);
    sent.insert({graphs::ElementField(a), graphs::ElementField(b)});
    auto slot = (*clients)[k].BuildMessage(*grp, request, salt, a, b);
    ASSERT_TRUE(slot.has_value()) << slot.error().Text();
    *batch.add_slots() = std::move(*slot);
  }
  ASSERT_TRUE(nodes_[0]->Gateway().PostNewBatch(batch, *grp).has_value());
  gateway::Gateway& out = nodes_[kNodes - 1]->Gateway();
  ASSERT_TRUE(out.WaitUntil([](const gateway::Seen& s) { return !s.CompletedBatches.empty(); }, 30s))
      << perm_->Describe();
  auto number = [](const std::string& f) { return f.substr(std::min(f.find_first_not_of('\0'), f.size())); };
  const gateway::Seen got = out.Snapshot();
  ASSERT_EQ(got.CompletedBatches.front().size(), kBatch);
  for (const auto& slot : got.CompletedBatches.front()) {
    received.insert({number(slot.payloada()), number(slot.payloadb())});
  }
  EXPECT_EQ(received, sent);
  for (auto& n : nodes_) EXPECT_TRUE(perm_->WaitForActivity(n->ID(), Activity::COMPLETED, 30000ms)) << perm_->Describe();
}

// A stream refused after its phase lookup started must end that lookup:
// before, the lookup went on waiting for REALTIME and then queued the phase
// of a round released meanwhile, which stopped the node ("Error on
// reception of StreamPostPhase comm ... Could not find Round ID"). And the
// node-to-node receivers answer an unauthenticated caller at once, before
// any of their waits.
// Two nodes with the node's own handlers in STANDBY for round 1 of batch
// kBatch (REALTIME is entered by hand; its handler does nothing); a
// stream's or a message's wait for REALTIME gives up after `activityWait`.
void NetworkedPeerInputTest::TwoNodesInStandby(std::chrono::nanoseconds activityWait) {
  constexpr int kNodes = 2;
  perm_ = StartPermissioning(kNodes, false);
  ASSERT_TRUE(perm_);
  for (int i = 0; i < kNodes; ++i) {
    nodes_.push_back(std::make_unique<TestNode>(dir_ + "/node" + std::to_string(i), i, "code" + std::to_string(i),
                                                *perm_));
    nodes_.back()->NextTiming().PhaseActivityWait = activityWait;
  }
  // REALTIME is entered by hand below; its handler does nothing.
  for (auto& n : nodes_) {
    ASSERT_NO_FATAL_FAILURE(n->Create([](state::Changes& table, node::InstanceCell& cell) {
      node::InstanceCell* c = &cell;
      table[static_cast<std::size_t>(Activity::PRECOMPUTING)] = [c](Activity) {
        return node::Precomputing(*c->Instance.load(), node::kPhaseTimeout, io::Handlers());
      };
      table[static_cast<std::size_t>(Activity::REALTIME)] = [](Activity) -> Status { return Ok(); };
    }));
  }
  ASSERT_NO_FATAL_FAILURE(StartAll(nodes_));
  for (auto& n : nodes_) ASSERT_TRUE(perm_->WaitForActivity(n->ID(), Activity::WAITING, 30000ms)) << perm_->Describe();
  ASSERT_NO_FATAL_FAILURE(AnnounceRound1ToStandby());

}

TEST_F(NetworkedPeerInputTest, RefusedStreamEndsItsLookupAndNonPeersAreRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(TwoNodesInStandby(2s));
  internal::Instance& second = nodes_[1]->Instance();
  auto firstHost = second.GetNetwork()->GetHost(nodes_[0]->ID().String());
  ASSERT_NE(firstHost, nullptr);

  // Unauthenticated callers of the receivers that wait (for the activity,
  // the round, the broadcast window) are refused before any wait: well
  // inside the shortest of those waits, and with the full check's text.
  {
    const internal::Timing& t = second.GetTiming();
    const auto shortest = std::min({t.BroadcastWait, t.PhaseActivityWait, t.PhaseWaitingWait});
    const connect::Auth stranger{false, firstHost};
    mixmessages::Batch batch;
    batch.mutable_round()->set_id(1);
    batch.set_fromphase(static_cast<std::int32_t>(phase::Number(phase::RealDecrypt)));
    mixmessages::RoundPublicKey key;
    key.mutable_round()->set_id(1);
    const nodecomms::Slots none;
    struct Case {
      const char* name;
      std::function<Status()> call;
    };
    const std::vector<Case> cases{
        {"PostPhase", [&] { return io::ReceivePostPhase(batch, second, stranger); }},
        {"PostRoundPublicKey", [&] { return io::ReceivePostRoundPublicKey(second, key, stranger); }},
        {"PostPrecompResult", [&] { return io::ReceivePostPrecompResult(second, 1, none, stranger); }},
    };
    for (const auto& c : cases) {
      const auto start = std::chrono::steady_clock::now();
      auto st = c.call();
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), "Failed to authenticate id: " + nodes_[0]->ID().String()) << c.name;
      EXPECT_LT(took, shortest) << c.name;
      std::printf("unauthenticated %s refused in %.3f ms\n", c.name,
                  std::chrono::duration<double, std::milli>(took).count());
    }
  }

  // One slot at index 9 from the previous node: refused at once, while its
  // lookup waits for REALTIME.
  auto comms = nodes_[0]->Instance().GetNetwork();
  auto host = comms->GetHost(nodes_[1]->ID().String());
  mixmessages::BatchInfo header;
  header.mutable_round()->set_id(1);
  header.set_fromphase(static_cast<std::int32_t>(phase::Number(phase::RealDecrypt)));
  header.set_batchsize(kBatch);
  auto stream = comms->GetPostPhaseStreamClient(host, header);
  ASSERT_TRUE(stream.has_value()) << stream.error().Full();
  mixmessages::Slot slot;
  slot.set_index(9);
  (*stream)->Send(slot);
  auto ack = (*stream)->Close();
  const std::string text = ack ? ack->error() : ack.error().Text();
  EXPECT_NE(text.find("RID 1: slot index 9 outside the batch of 8"), std::string::npos) << text;

  // The round goes and the node reaches REALTIME inside the lookup's wait:
  // a lookup still running would now stop the process.
  second.GetRoundManager().DeleteRound(1);
  auto moved = second.GetStateMachine().Update(Activity::REALTIME);
  ASSERT_TRUE(moved.has_value() && *moved);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(second.GetStateMachine().Get(), Activity::REALTIME);
  EXPECT_FALSE(second.GetRoundManager().GetRound(1).has_value());
}

// A node asked to stop while peers' calls wait in it (for an activity, for
// a phase's input) ends those calls at once rather than after their
// limits, so its stop is short; and a phase the stop ended is never passed
// on to the next node as if complete.
TEST_F(NetworkedPeerInputTest, StoppingNodeEndsWaitingCallsAndPassesOnNoEndedPhase) {
  ASSERT_NO_FATAL_FAILURE(TwoNodesInStandby(60s));
  internal::Instance& first = nodes_[0]->Instance();
  internal::Instance& second = nodes_[1]->Instance();
  auto toSecond = first.GetNetwork()->GetHost(nodes_[1]->ID().String());
  ASSERT_NE(toSecond, nullptr);

  // A whole RealDecrypt stream: the second node's lookup of its phase waits
  // for REALTIME (60 s), and the call with it.
  mixmessages::BatchInfo header;
  header.mutable_round()->set_id(1);
  header.set_fromphase(static_cast<std::int32_t>(phase::Number(phase::RealDecrypt)));
  header.set_batchsize(kBatch);
  auto stream = first.GetNetwork()->GetPostPhaseStreamClient(toSecond, header);
  ASSERT_TRUE(stream.has_value()) << stream.error().Full();
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    mixmessages::Slot slot;
    slot.set_index(i);
    ASSERT_TRUE((*stream)->Send(slot));
  }
  Result<mixmessages::Ack> streamed = Fail("not closed");
  std::thread closer([&] { streamed = (*stream)->Close(); });
  // A whole RealDecrypt batch waits for REALTIME as well.
  mixmessages::Batch batch;
  batch.mutable_round()->set_id(1);
  batch.set_fromphase(static_cast<std::int32_t>(phase::Number(phase::RealDecrypt)));
  for (std::uint32_t i = 0; i < kBatch; ++i) batch.add_slots()->set_index(i);
  Result<mixmessages::Ack> posted = Fail("not sent");
  std::thread poster([&] { posted = first.GetNetwork()->SendPostPhase(toSecond, batch); });
  std::this_thread::sleep_for(300ms);

  nodes_[1]->Gateway().Stop();
  const auto start = std::chrono::steady_clock::now();
  second.Stop();
  const auto stopped = std::chrono::steady_clock::now() - start;
  poster.join();
  closer.join();
  std::printf("stop with two calls waiting took %.0f ms\n", std::chrono::duration<double, std::milli>(stopped).count());
  // The server's own stop waits ShutdownWait (500 ms) after its calls end.
  EXPECT_LT(stopped, 5s);
  const std::string postText = posted ? posted->error() : posted.error().Text();
  EXPECT_NE(postText.find("the node is stopping"), std::string::npos) << postText;
  const std::string streamText = streamed ? streamed->error() : streamed.error().Text();
  EXPECT_NE(streamText.find("the node is stopping"), std::string::npos) << streamText;

  // The first node's round ended under its transmitters: neither the
  // whole-batch nor the streamed transmission sends its cut-off output.
  first.GetRoundManager().EndAll();
  phase::GetChunk nothing = []() -> std::optional<services::Chunk> { return std::nullopt; };
  phase::GetMessage empty = [](std::uint32_t) { return mixmessages::Slot(); };
  auto r = first.GetRoundManager().GetRound(1);
  ASSERT_TRUE(r.has_value());
  const std::string current = phase::String((*r)->GetCurrentPhaseType());
  for (auto* transmit : {&io::TransmitPhase, &io::StreamTransmitPhase}) {
    auto st = (*transmit)(1, &first, nothing, empty);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "round 1 was ended before phase \"" + current + "\" completed");
  }
}

// Three parameter sets for three tests. The one-node set goes through the first two, where the
// same node is first and last in every round, and skips the test of bad requests.
INSTANTIATE_TEST_SUITE_P(
    Rounds, NetworkedRoundTest,
    ::testing::Values(PrecompCase{"ThreeNodesStreaming", 3, 8, false},
                      PrecompCase{"ThreeNodesUnary", 3, 8, true},
                      PrecompCase{"OneNodeStreamingToItself", 1, 8, false}),
    [](const ::testing::TestParamInfo<PrecompCase>& i) { return i.param.name; });

}  // namespace
}  // namespace corvane::nettest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Set after InitGoogleTest, so it overrides a value given on the command line. In this style a
  // death test runs the program anew instead of continuing in a forked copy, which matters in a
  // process that has other threads, as gRPC starts them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
