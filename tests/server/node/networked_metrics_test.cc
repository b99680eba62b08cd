// Measurements and the round-trip ping over real gRPC with TLS on
// 127.0.0.1: three nodes built from YAML configurations run rounds with
// rotated topologies; the first node of each round pings around the
// circuit when precomputation starts and, once realtime ends, asks every
// node for its record and writes the round's metrics file with the metrics
// handler start-up installs. Requests a node must refuse are sent while a
// round waits for its realtime batch.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "comms/connect/circuit.h"
#include "crypto/registration/registration.h"
#include "crypto/signature/rsa/rsa.h"
#include "server/internal/measure/measure.h"
#include "server/internal/round/round.h"
#include "server/io/metrics.h"
#include "server/io/ping.h"
#include "server/node/handlers.h"
#include "server/node/metrics_handler.h"
#include "server/node/network_fixture.h"
#include "testing/grpc_tsan.h"

namespace corvane::nettest {
namespace {

constexpr int kNodes = 3;
constexpr std::uint32_t kBatch = 2;

// Node i's resource sample: distinct per node, so each record shows whose
// monitor it read.
measure::ResourceMetric SampleOf(int i) {
  measure::ResourceMetric m;
  m.SystemStartTime = measure::Time{std::chrono::seconds(1700000000 + i)};
  m.Time = measure::Time{std::chrono::seconds(1700000100) + std::chrono::nanoseconds(123456789 + i)};
  m.MemAllocBytes = 1000000u + static_cast<std::uint64_t>(i);
  m.MemAvailable = 2000000u + static_cast<std::uint64_t>(i);
  m.NumThreads = 10 + i;
  m.CPUPercentage = 12.5 + i;
  return m;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class NetworkedMetricsTest : public ::testing::Test {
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

  void StartScheduler(int rounds) {
    permissioning_standin::Config c;
    c.CertPem = Identity("perm").CertPem;
    c.KeyPem = Identity("perm").KeyPem;
    for (int i = 0; i < kNodes; ++i) c.RegistrationCodes.push_back("code" + std::to_string(i));
    c.Cmix = CmixGroup();
    c.E2E = CmixGroup();
    c.Schedule = true;
    c.MaxRounds = rounds;
    c.BatchSize = kBatch;
    c.Timing = StandInTiming();
    auto s = permissioning_standin::Server::Start(c);
    ASSERT_TRUE(s.has_value()) << s.error().Full();
    perm_ = std::move(*s);
  }

  // Three nodes with the node's own round handlers and the given
  // measurement wait; each has a resource monitor holding SampleOf(i).
  // Finished rounds stay held for the whole test (the release delay is
  // cut short when the instance stops).
  void StartNodes(std::chrono::nanoseconds measureWait) {
    for (int i = 0; i < kNodes; ++i) {
      nodes_.push_back(std::make_unique<TestNode>(dir_ + "/node" + std::to_string(i), i, "code" + std::to_string(i),
                                                  *perm_));
      TestNode& n = *nodes_.back();
      n.NextTiming().GetMeasureWait = measureWait;
      n.NextTiming().BufferRelease = std::chrono::minutes(10);
      ASSERT_NO_FATAL_FAILURE(n.Create([](state::Changes& table, node::InstanceCell& cell) {
        node::InstanceCell* c = &cell;
        table[static_cast<std::size_t>(Activity::PRECOMPUTING)] = [c](Activity) {
          return node::Precomputing(*c->Instance.load(), node::kPhaseTimeout);
        };
        table[static_cast<std::size_t>(Activity::REALTIME)] = [c](Activity) {
          return node::Realtime(*c->Instance.load());
        };
      }));
      n.Instance().GetDefinition().ResourceMonitor = std::make_shared<measure::ResourceMonitor>(SampleOf(i));
      indexOf_[n.ID().String()] = i;
    }
    std::vector<std::thread> starts;
    std::vector<Status> started(nodes_.size(), Ok());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i]->Gateway().Start();
      starts.emplace_back([&, i] { started[i] = nodes_[i]->Instance().Run(); });
    }
    for (auto& t : starts) t.join();
    for (auto& st : started) ASSERT_TRUE(st.has_value()) << st.error().Full();
  }

  // The first node's batch request for `round`; `first` is that node.
  mixmessages::RoundInfo WaitForBatchRequest(std::uint64_t round, int& first) {
    mixmessages::RoundInfo request;
    first = -1;
    auto asked = [&](const gateway::Seen& s) {
      for (const auto& r : s.BatchRequests) {
        if (r.id() == round) {
          request = r;
          return true;
        }
      }
      return false;
    };
    for (int wait = 0; wait < 600 && first < 0; ++wait) {
      for (int i = 0; i < kNodes && first < 0; ++i) {
        if (nodes_[static_cast<std::size_t>(i)]->Gateway().WaitUntil(asked, 50ms)) first = i;
      }
    }
    return request;
  }

  // Slots whose senders no node knows: they pass through realtime
  // unchanged, which is all a round needs to finish.
  mixmessages::Batch BatchFor(const mixmessages::RoundInfo& request) {
    mixmessages::Batch b;
    *b.mutable_round() = request;
    for (std::uint32_t k = 0; k < kBatch; ++k) {
      auto* s = b.add_slots();
      s->set_senderid(std::string(32, static_cast<char>(0x40 + k)));
      s->set_salt(std::string(32, '\x02'));
      s->set_payloada(std::string(1, '\x05'));
      s->set_payloadb(std::string(1, '\x07'));
    }
    return b;
  }

  // The records of a metrics file once it is complete (bounded wait).
  std::vector<measure::RoundMetrics> ReadMetricsFile(const std::string& path) {
    for (int wait = 0; wait < 1500; ++wait) {
      if (std::filesystem::exists(path)) {
        auto list = measure::RoundMetricsListFromJSON(ReadText(path));
        if (list && list->size() == static_cast<std::size_t>(kNodes)) return *list;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no complete metrics file " << path;
    return {};
  }

  std::string MetricsFile(int node, std::uint64_t round) const {
    return node::MetricsFilePath(nodes_[static_cast<std::size_t>(node)]->Dir() + "/metrics/round-*.json", round);
  }

  connect::Auth As(internal::Instance& on, const std::string& id, bool authenticated = true) {
    auto h = on.GetNetwork()->GetHost(id);
    EXPECT_TRUE(h) << id;
    return connect::Auth{authenticated, h};
  }

  std::string dir_;
  std::unique_ptr<permissioning_standin::Server> perm_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
  std::map<std::string, int> indexOf_;
};

TEST_F(NetworkedMetricsTest, FirstNodeWritesOneRecordPerNodeForEveryRound) {
  constexpr int kRounds = 3;
  ASSERT_NO_FATAL_FAILURE(StartScheduler(kRounds));
  // A node answers once its own end of realtime is through; the wait leaves
  // slow (sanitizer) builds room for that.
  ASSERT_NO_FATAL_FAILURE(StartNodes(5s));
  auto grp = nodes_[0]->Instance().GetCmixGroup();
  ASSERT_TRUE(grp.has_value());

  for (std::uint64_t round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int first = -1;
    const mixmessages::RoundInfo request = WaitForBatchRequest(round, first);
    ASSERT_GE(first, 0) << perm_->Describe();
    ASSERT_EQ(request.topology_size(), kNodes);
    // Rotated topologies: each node is first once.
    ASSERT_EQ(first, static_cast<int>((round - 1) % kNodes));
    ASSERT_TRUE(nodes_[static_cast<std::size_t>(first)]->Gateway().PostNewBatch(BatchFor(request), *grp).has_value());

    const auto records = ReadMetricsFile(MetricsFile(first, round));
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kNodes));
    for (int k = 0; k < kNodes; ++k) {
      const measure::RoundMetrics& m = records[static_cast<std::size_t>(k)];
      const int node = indexOf_[request.topology(k)];
      EXPECT_EQ(m.NodeID, request.topology(k)) << k;
      EXPECT_EQ(m.Index, k);
      EXPECT_EQ(m.NumNodes, kNodes);
      EXPECT_EQ(m.RoundID, round);
      EXPECT_EQ(m.BatchSize, kBatch);
      EXPECT_EQ(m.IP, "127.0.0.1:" + std::to_string(nodes_[static_cast<std::size_t>(node)]->Port()));
      EXPECT_EQ(m.ResourceMetric, SampleOf(node)) << k;
      ASSERT_TRUE(m.PhaseMetrics.has_value());
      EXPECT_EQ(m.PhaseMetrics->size(), 7u);
      EXPECT_LE(m.StartTime, m.EndTime);
      if (k == 0) {
        // The ping went first -> second -> third -> first.
        EXPECT_EQ(m.RTPayload, "EMPTY/ACK");
        EXPECT_GT(m.RTDurationMilli, 0.0);
      } else {
        EXPECT_EQ(m.RTPayload, "");
        EXPECT_EQ(m.RTDurationMilli, 0.0);
      }
    }
    // Only the first node writes the round's file.
    for (int i = 0; i < kNodes; ++i) {
      if (i != first) {
        EXPECT_FALSE(std::filesystem::exists(MetricsFile(i, round))) << i;
      }
    }
    ASSERT_TRUE(perm_->WaitForRoundCompleted(round, 30000ms)) << perm_->Describe();

    // The first node's requests took every node's signal: a second
    // request for the round would time out.
    for (auto& n : nodes_) {
      auto r = n->Instance().GetRoundManager().GetRound(round);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((*r)->GetMeasurementsReadyChan().Len(), 0u);
    }
  }
}

// Round 1 (nodes 0, 1, 2 in order) waits for its realtime batch, which
// never comes: its realtime has not finished on any node.
class RefusedRequestsTest : public NetworkedMetricsTest {
 protected:
  static constexpr auto kWait = std::chrono::milliseconds(100);

  void SetUp() override {
    NetworkedMetricsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartScheduler(1));
    ASSERT_NO_FATAL_FAILURE(StartNodes(kWait));
    int first = -1;
    request_ = WaitForBatchRequest(1, first);
    ASSERT_EQ(first, 0) << perm_->Describe();
    for (auto& n : nodes_) {
      bool realtime = false;
      for (int i = 0; i < 600 && !realtime; ++i) {
        realtime = n->Instance().GetStateMachine().Get() == Activity::REALTIME;
        if (!realtime) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(realtime);
    }
    for (int i = 0; i < kNodes; ++i) ids_.push_back(nodes_[static_cast<std::size_t>(i)]->ID().String());
  }

  internal::Instance& Node(int i) { return nodes_[static_cast<std::size_t>(i)]->Instance(); }
  std::shared_ptr<round::Round> Round1(int i) {
    auto r = Node(i).GetRoundManager().GetRound(1);
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }

  // Every node still holds round 1 waiting for its batch.
  void ExpectRoundUntouched() {
    for (int i = 0; i < kNodes; ++i) {
      auto r = Round1(i);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->GetCurrentPhaseType(), phase::RealDecrypt) << i;
      EXPECT_EQ(Node(i).GetStateMachine().Get(), Activity::REALTIME) << i;
    }
  }

  mixmessages::RoundInfo request_;
  std::vector<std::string> ids_;
};

struct RefusedCase {
  std::string name;
  std::function<std::string()> call;  // the error text, or "" on success
  std::string want;
};

void ExpectRefused(const std::vector<RefusedCase>& cases) {
  for (const auto& c : cases) {
    const std::string got = c.call();
    EXPECT_NE(got, "") << c.name << ": accepted";
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

template <typename R>
std::string ErrorText(const R& r) {
  return r ? std::string() : r.error().Text();
}

TEST_F(RefusedRequestsTest, MeasurementRequests) {
  internal::Instance& middle = Node(1);
  auto info = [](std::uint64_t round) {
    mixmessages::RoundInfo i;
    i.set_id(round);
    return i;
  };
  auto comms0 = Node(0).GetNetwork();
  const std::string gw1 = middle.GetGatewayIdText();
  const std::vector<RefusedCase> cases{
      {"before realtime ends, over the wire",
       [&] {
         const auto start = std::chrono::steady_clock::now();
         auto r = comms0->SendGetMeasure(comms0->GetHost(ids_[1]), info(1));
         // It waited for the signal before it gave up.
         EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);
         return ErrorText(r);
       },
       "Timer expired, could not receive measurement"},
      {"unknown round", [&] { return ErrorText(io::ReceiveGetMeasure(middle, info(99), As(middle, ids_[0]))); },
       "Could not find Round ID: 99"},
      {"sender not in the round's circuit",
       [&] { return ErrorText(io::ReceiveGetMeasure(middle, info(1), As(middle, gw1))); },
       "Failed to authenticate id: " + gw1},
      {"unauthenticated node of the round",
       [&] { return ErrorText(io::ReceiveGetMeasure(middle, info(1), As(middle, ids_[0], false))); },
       "Failed to authenticate id: " + ids_[0]},
      {"no sender at all",
       [&] { return ErrorText(io::ReceiveGetMeasure(middle, info(1), connect::Auth{true, nullptr})); },
       "Failed to authenticate id: "},
  };
  ExpectRefused(cases);

  // Once the signal is given, one request is answered with the node's
  // record; the signal is taken, so the next request times out.
  Round1(1)->GetMeasurementsReadyChan().TrySend(std::monostate{});
  auto answer = comms0->SendGetMeasure(comms0->GetHost(ids_[1]), info(1));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->roundmetricjson().find('\n'), std::string::npos) << "one line";
  auto record = measure::RoundMetricsFromJSON(answer->roundmetricjson());
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_EQ(record->NodeID, ids_[1]);
  EXPECT_EQ(record->Index, 1);
  EXPECT_EQ(record->NumNodes, kNodes);
  EXPECT_EQ(record->RoundID, 1u);
  EXPECT_EQ(record->ResourceMetric, SampleOf(1));
  auto second = comms0->SendGetMeasure(comms0->GetHost(ids_[1]), info(1));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("Timer expired, could not receive measurement"), std::string::npos)
      << second.error().Text();
  ExpectRoundUntouched();
}

TEST_F(RefusedRequestsTest, GatheringWithAnUnreachableNode) {
  // The second node's host points at a port nobody listens on.
  connect::Timing quick;
  quick.DialUnit = 1ms;
  auto dead = connect::NewHost(ids_[1], "127.0.0.1:" + std::to_string(FreePort()), Identity("node1").CertPem, false,
                               true, quick);
  ASSERT_TRUE(dead.has_value()) << dead.error().Text();
  auto comms0 = Node(0).GetNetwork();
  auto circuit = connect::NewCircuit({Node(0).GetID(), Node(1).GetID(), Node(2).GetID()});
  circuit->AddHost(comms0->GetHost(ids_[0]));
  circuit->AddHost(*dead);
  circuit->AddHost(comms0->GetHost(ids_[2]));
  Round1(0)->GetMeasurementsReadyChan().TrySend(std::monostate{});
  Round1(2)->GetMeasurementsReadyChan().TrySend(std::monostate{});

  auto [records, st] = io::TransmitGetMeasure(*comms0, *circuit, 1);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].NodeID, ids_[0]);
  EXPECT_EQ(records[0].Index, 0);
  EXPECT_EQ(records[0].ResourceMetric, SampleOf(0));
  EXPECT_EQ(records[1], measure::RoundMetrics{});
  EXPECT_EQ(records[2].NodeID, ids_[2]);
  EXPECT_EQ(records[2].Index, 2);
  ASSERT_FALSE(st.has_value());
  const std::string text = st.error().Text();
  EXPECT_EQ(Count(text, "Could not contact cMix node"), 1u) << text;
  EXPECT_NE(text.find("Could not contact cMix node " + ids_[1] + " on round 1 (2/3): "), std::string::npos) << text;

  ExpectRoundUntouched();
}

TEST_F(RefusedRequestsTest, Pings) {
  internal::Instance& first = Node(0);
  internal::Instance& middle = Node(1);
  // The first node's own trip of round 1 came back during precomputation.
  {
    const auto m = Round1(0)->GetMeasurements(ids_[0], kNodes, 0, {});
    EXPECT_EQ(m.RTPayload, "EMPTY/ACK");
  }
  auto ping = [](std::uint64_t round, std::vector<std::string> topology) {
    mixmessages::RoundTripPing p;
    p.mutable_round()->set_id(round);
    for (auto& t : topology) p.mutable_round()->add_topology(t);
    auto any = mixmessages::PackAny(mixmessages::Ack());
    EXPECT_TRUE(any.has_value());
    if (any) *p.mutable_payload() = *any;
    return p;
  };
  const std::string& n0 = ids_[0];
  const std::string& n1 = ids_[1];
  const std::string& n2 = ids_[2];
  const std::string unknown = id::Node(std::array<std::uint8_t, 32>{7, 7, 7}).String();
  auto comms0 = first.GetNetwork();
  const std::string kTopology = "Unable to convert topology into a node list";

  // A client that authenticates dynamically with a key of its own: its
  // identifier (the Base64 of 32 bytes) parses as a node identifier.
  const auto& clientKey = Identity("dynamic-client");
  const std::string salt(32, 's');
  auto clientPub = rsa::LoadPrivateKeyFromPem(clientKey.KeyPem).value().GetPublic();
  const std::string attacker =
      registration::GenUserID(clientPub, std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()))
          ->String();
  nodecomms::Comms client(nodecomms::NewImplementation());
  ASSERT_TRUE(client.Start(attacker, "127.0.0.1:0", clientKey.CertPem, clientKey.KeyPem).has_value());
  auto pem = rsa::CreatePublicKeyPem(clientPub);
  client.SetDynamicIdentity(std::string(pem.begin(), pem.end()), salt);
  auto middleHost = client.AddHost(n1, middle.GetNetwork()->String(), Identity("node1").CertPem, false, true);
  ASSERT_TRUE(middleHost.has_value());
  // Its first call authenticates it: the middle node now has a dynamic host
  // of that identifier.
  auto asPrevious = client.RoundTripPing(*middleHost, ping(99, {attacker, n1, n2}));
  ASSERT_FALSE(asPrevious.has_value());
  EXPECT_NE(asPrevious.error().Text().find("Failed to authenticate id: " + attacker), std::string::npos)
      << asPrevious.error().Text();
  auto dynamicHost = middle.GetNetwork()->GetHost(attacker);
  ASSERT_NE(dynamicHost, nullptr);
  ASSERT_TRUE(dynamicHost->IsDynamicHost());
  const connect::Auth asClient{true, dynamicHost};

  const std::vector<RefusedCase> cases{
      {"empty topology", [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(99, {}), As(middle, n0))); },
       kTopology},
      {"repeated topology",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(99, {n0, n1, n1}), As(middle, n0))); },
       kTopology},
      {"topology entry that is not Base64",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(99, {n0, "no*base64", n2}), As(middle, n0))); },
       kTopology},
      {"empty topology, over the wire",
       [&] { return ErrorText(comms0->RoundTripPing(comms0->GetHost(n1), ping(99, {}))); }, kTopology},
      {"repeated topology, over the wire",
       [&] { return ErrorText(comms0->RoundTripPing(comms0->GetHost(n1), ping(99, {n0, n0}))); }, kTopology},
      {"from a node that is not the previous one",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(1, {n0, n1, n2}), As(middle, n2))); },
       "Failed to authenticate id: " + n2},
      {"from the unauthenticated previous node",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(1, {n0, n1, n2}), As(middle, n0, false))); },
       "Failed to authenticate id: " + n0},
      {"for a held round, from the node its own topology puts before this one",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(1, {n2, n1, n0}), As(middle, n2))); },
       "Failed to authenticate id: " + n2},
      {"for a circuit the node is not in",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(99, {n0, n2}), As(middle, n0))); },
       "Failed to authenticate id: " + n0},
      {"to forward to a node without a host",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(99, {n0, n1, unknown}), As(middle, n0))); },
       "Could not find next node [" + unknown + "]:"},
      {"from a dynamically authenticated client as the previous node",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(99, {attacker, n1, n2}), asClient)); },
       "Failed to authenticate id: " + attacker},
      {"from a dynamically authenticated client, for a held round",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(1, {attacker, n1, n2}), asClient)); },
       "Failed to authenticate id: " + attacker},
      {"to forward to a dynamically authenticated client",
       [&] { return ErrorText(io::ReceiveRoundTripPing(middle, ping(99, {n0, n1, attacker}), As(middle, n0))); },
       "Could not find next node [" + attacker + "]:"},
      {"back at the first node for an unknown round",
       [&] { return ErrorText(io::ReceiveRoundTripPing(first, ping(99, {n0, n1, n2}), As(first, n2))); },
       "ReceiveRoundTripPing could not get round: Could not find Round ID: 99"},
  };
  ExpectRefused(cases);

  // A forwarded ping that fails further on fails at the sender: the third
  // node is asked for round 99's trip back at the first node.
  auto st = comms0->RoundTripPing(comms0->GetHost(n1), ping(99, {n0, n1, n2}));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("ReceiveRoundTripPing failed to send ping to next node"), std::string::npos)
      << st.error().Text();
  EXPECT_NE(st.error().Text().find("ReceiveRoundTripPing could not get round"), std::string::npos)
      << st.error().Text();

  // A whole trip of round 1 sent by the first node comes back and is
  // timed again.
  ASSERT_TRUE(io::DoRoundTripPing(Round1(0), first, request_).has_value());
  const auto m = Round1(0)->GetMeasurements(ids_[0], kNodes, 0, {});
  EXPECT_EQ(m.RTPayload, "EMPTY/ACK");
  EXPECT_GT(m.RTDurationMilli, 0.0);
  ExpectRoundUntouched();
}

}  // namespace
}  // namespace corvane::nettest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
