// Whole precomputations over real gRPC with TLS on 127.0.0.1: nodes built
// from YAML configurations join the test network through NOT_STARTED with
// shortened timings, the permissioning stand-in schedules a round, and the
// nodes' own PRECOMPUTING handlers carry it through every phase (batches,
// streams, the round key and the precomputed values) to STANDBY.
#include <gtest/gtest.h>

#include <thread>

#include "server/io/phase.h"
#include "server/node/handlers.h"
#include "testing/grpc_tsan.h"
#include "server/node/network_fixture.h"

namespace corvane::nettest {
namespace {

struct PrecompCase {
  std::string name;
  int nodes;
  std::uint32_t batch;
  bool disableStreaming;
};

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

  std::unique_ptr<permissioning_standin::Server> StartScheduler(int nodes, std::uint32_t batch) {
    permissioning_standin::Config c;
    c.CertPem = Identity("perm").CertPem;
    c.KeyPem = Identity("perm").KeyPem;
    for (int i = 0; i < nodes; ++i) c.RegistrationCodes.push_back("code" + std::to_string(i));
    c.Cmix = CmixGroup();
    c.E2E = CmixGroup();
    c.Schedule = true;
    c.MaxRounds = 1;
    c.BatchSize = batch;
    c.Timing = StandInTiming();
    auto s = permissioning_standin::Server::Start(c);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Full());
    return s ? std::move(*s) : nullptr;
  }

  // A node whose round handlers are the node's own.
  TestNode& AddNode(int index, bool disableStreaming) {
    nodes_.push_back(std::make_unique<TestNode>(dir_ + "/node" + std::to_string(index), index,
                                                "code" + std::to_string(index), *perm_));
    TestNode& n = *nodes_.back();
    n.Create([](state::Changes& table, node::InstanceCell& cell) {
      node::InstanceCell* c = &cell;
      table[static_cast<std::size_t>(Activity::PRECOMPUTING)] = [c](Activity) {
        return node::Precomputing(*c->Instance.load(), node::kPhaseTimeout);
      };
      table[static_cast<std::size_t>(Activity::REALTIME)] = [c](Activity) {
        return node::Realtime(*c->Instance.load());
      };
    });
    if (!::testing::Test::HasFatalFailure()) n.Instance().GetDefinition().DisableStreaming = disableStreaming;
    return n;
  }

  std::string dir_;
  std::unique_ptr<permissioning_standin::Server> perm_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

TEST_P(NetworkedRoundTest, PrecomputationReachesStandbyOnEveryNode) {
  const PrecompCase& c = GetParam();
  perm_ = StartScheduler(c.nodes, c.batch);
  ASSERT_TRUE(perm_);
  for (int i = 0; i < c.nodes; ++i) ASSERT_NO_FATAL_FAILURE(AddNode(i, c.disableStreaming));
  // Each node's start-up waits until every node registered: all at once.
  std::vector<std::thread> starts;
  std::vector<Status> started(nodes_.size(), Ok());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i]->Gateway().Start();
    starts.emplace_back([&, i] { started[i] = nodes_[i]->Instance().Run(); });
  }
  for (auto& t : starts) t.join();
  for (auto& st : started) ASSERT_TRUE(st.has_value()) << st.error().Full();
  // Every node reported STANDBY, so the scheduler announced REALTIME.
  ASSERT_TRUE(perm_->WaitForRound(1, states::REALTIME, 60000ms)) << perm_->Describe();

  for (auto& n : nodes_) {
    auto reports = perm_->Reports(n->ID());
    EXPECT_NE(std::find(reports.begin(), reports.end(), Activity::STANDBY), reports.end()) << perm_->Describe();
    auto r = n->Instance().GetRoundManager().GetRound(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->GetBatchSize(), c.batch);
    // The precomputed values arrived and are the same on every node.
    auto first = nodes_[0]->Instance().GetRoundManager().GetRound(1);
    ASSERT_TRUE(first.has_value());
    for (std::uint32_t i = 0; i < c.batch; ++i) {
      const auto& mine = *(*r)->GetBuffer();
      const auto& theirs = *(*first)->GetBuffer();
      EXPECT_EQ(mine.PayloadAPrecomputation.Get(i).Bytes(), theirs.PayloadAPrecomputation.Get(i).Bytes());
      EXPECT_EQ(mine.PayloadBPrecomputation.Get(i).Bytes(), theirs.PayloadBPrecomputation.Get(i).Bytes());
      EXPECT_NE(mine.PayloadAPrecomputation.Get(i).Bytes(), std::vector<std::uint8_t>{1});
    }
    EXPECT_EQ((*r)->GetBuffer()->CypherPublicKey.Bytes(), (*first)->GetBuffer()->CypherPublicKey.Bytes());
  }
  // The first node asked its gateway for the realtime batch.
  ASSERT_TRUE(nodes_[0]->Gateway().WaitUntil([](const gateway::Seen& s) { return !s.BatchRequests.empty(); }, 20s));
}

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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
