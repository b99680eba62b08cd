// The permissioning client's pure parts: address splitting, the
// registration message and finding the node in a definition.
#include "server/permissioning/permissioning.h"

#include <gtest/gtest.h>

#include "server/services/graph_generator.h"

namespace corvane::permissioning {
namespace {

TEST(SplitAddressTest, Table) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    std::uint32_t port;
  };
  for (const Case& c : {
           Case{"1.2.3.4:11420", true, "1.2.3.4", 11420},
           Case{"node.example:1", true, "node.example", 1},
           Case{"[::1]:8443", true, "[::1]", 8443},
           Case{"0.0.0.0:65535", true, "0.0.0.0", 65535},
           Case{"1.2.3.4", false, "", 0},
           Case{"1.2.3.4:", false, "", 0},
           Case{"1.2.3.4:port", false, "", 0},
           Case{"1.2.3.4:80x", false, "", 0},
           Case{"1.2.3.4:-1", false, "", 0},
           Case{"1.2.3.4:65536", false, "", 0},
           Case{"1.2.3.4:99999999999", false, "", 0},
       }) {
    auto r = SplitAddress(c.address);
    ASSERT_EQ(r.has_value(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.host) << c.address;
    EXPECT_EQ(r->second, c.port) << c.address;
  }
}

internal::Definition definition() {
  internal::Definition d(services::NewGraphGenerator(4, services::FatalGraphErrorHandler, 1, 4, 0.5f));
  std::array<std::uint8_t, 32> b{};
  b[0] = 7;
  d.ID = id::NewNodeFromBytes(b);
  d.Address = "0.0.0.0:11420";
  d.PublicAddress = "10.1.2.3:11420";
  d.Gateway.Address = "10.1.2.4:8440";
  d.TlsCert = {'n'};
  d.Gateway.TlsCert = {'g'};
  d.Permissioning.RegistrationCode = "code";
  return d;
}

TEST(RegisterNodeTest, RegistersThePublicAddressNotTheListeningOne) {
  auto d = definition();
  auto reg = BuildNodeRegistration(d);
  ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  EXPECT_EQ(reg->serveraddress(), "10.1.2.3");
  EXPECT_EQ(reg->serverport(), 11420u);
  EXPECT_EQ(reg->gatewayaddress(), "10.1.2.4");
  EXPECT_EQ(reg->gatewayport(), 8440u);
  EXPECT_EQ(reg->id(), std::string(reinterpret_cast<const char*>(d.ID.Bytes().data()), 32));
  EXPECT_EQ(reg->servertlscert(), "n");
  EXPECT_EQ(reg->gatewaytlscert(), "g");
  EXPECT_EQ(reg->registrationcode(), "code");
}

TEST(RegisterNodeTest, BadAddressesAreErrors) {
  for (auto [node, gw] : {std::pair{"10.1.2.3", "10.1.2.4:1"}, std::pair{"10.1.2.3:1", "10.1.2.4:x"},
                          std::pair{"10.1.2.3:", "10.1.2.4:1"}}) {
    auto d = definition();
    d.PublicAddress = node;
    d.Gateway.Address = gw;
    EXPECT_FALSE(BuildNodeRegistration(d).has_value()) << node << " " << gw;
  }
}

ndf::NetworkDefinition withNodes(int n, int gateways, const id::Node& self, int selfAt) {
  ndf::NetworkDefinition f;
  f.Nodes.emplace();
  f.Gateways.emplace();
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> b(32, 0);
    b[1] = static_cast<std::uint8_t>(i + 1);
    if (i == selfAt) b = self.Bytes();
    f.Nodes->push_back(ndf::Node{b, "127.0.0.1:1", "node cert " + std::to_string(i)});
  }
  for (int i = 0; i < gateways; ++i) f.Gateways->push_back(ndf::Gateway{"127.0.0.1:2", "gw cert " + std::to_string(i)});
  return f;
}

TEST(FindSelfInNdfTest, Table) {
  auto d = definition();
  struct Case {
    int nodes, gateways, selfAt;
    bool ok;
    std::string nodeCert, gwCert;
  };
  for (const Case& c : {Case{3, 3, 2, true, "node cert 2", "gw cert 2"}, Case{3, 3, 0, true, "node cert 0", "gw cert 0"},
                        Case{3, 3, -1, false, "", ""}, Case{3, 2, 2, false, "", ""}, Case{0, 0, -1, false, "", ""}}) {
    auto r = FindSelfInNdf(d, withNodes(c.nodes, c.gateways, d.ID, c.selfAt));
    ASSERT_EQ(r.has_value(), c.ok) << c.nodes << "/" << c.gateways << "/" << c.selfAt;
    if (!c.ok) continue;
    EXPECT_EQ(r->NodeCert, c.nodeCert);
    EXPECT_EQ(r->GatewayCert, c.gwCert);
  }
  auto missing = FindSelfInNdf(d, withNodes(2, 2, d.ID, -1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "Failed to find node in ndf, maybe node registration failed?");
  ndf::NetworkDefinition absent;
  EXPECT_FALSE(FindSelfInNdf(d, absent).has_value());
}

// A poll reports one buffered change at a time. When a move to COMPLETED
// lands between its buffer read and its read of the current activity, the
// poll reports COMPLETED and moves the node to WAITING; the buffered
// COMPLETED reaches a later poll while the node is already WAITING and
// must not move it again (a second move is refused and stopped the node).
TEST(ActivityToReportTest, ABufferedCompletedOnlyMovesACompletedNode) {
  using current::Activity;
  state::Machine m{state::Changes{}};
  ASSERT_TRUE(m.Start().has_value());
  for (Activity a : {Activity::WAITING, Activity::PRECOMPUTING, Activity::STANDBY, Activity::REALTIME,
                     Activity::COMPLETED}) {
    ASSERT_TRUE(m.Update(a).has_value()) << current::String(a);
  }
  // The earlier poll's move, made from the current activity.
  ASSERT_TRUE(m.Update(Activity::WAITING).has_value());

  std::vector<Activity> reported;
  for (int i = 0; i < 8; ++i) {
    auto a = ActivityToReport(m);
    ASSERT_TRUE(a.has_value()) << i << ": " << a.error().Text();
    reported.push_back(*a);
    EXPECT_EQ(m.Get(), Activity::WAITING) << i;
  }
  EXPECT_EQ(reported, (std::vector<Activity>{Activity::NOT_STARTED, Activity::WAITING, Activity::PRECOMPUTING,
                                             Activity::STANDBY, Activity::REALTIME, Activity::COMPLETED,
                                             Activity::WAITING, Activity::WAITING}));

  // A node still COMPLETED is moved to WAITING by the poll that reports it.
  for (Activity a : {Activity::PRECOMPUTING, Activity::STANDBY, Activity::REALTIME, Activity::COMPLETED}) {
    ASSERT_TRUE(m.Update(a).has_value());
  }
  Activity last = Activity::WAITING;
  for (int i = 0; i < 4; ++i) {
    auto a = ActivityToReport(m);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    last = *a;
  }
  EXPECT_EQ(last, Activity::COMPLETED);
  EXPECT_EQ(m.Get(), Activity::WAITING);
}

}  // namespace
}  // namespace corvane::permissioning

namespace corvane::permissioning {
namespace {

using current::Activity;

// A machine at `a` through the allowed changes, its change buffer drained.
void Reach(state::Machine& m, std::initializer_list<Activity> path) {
  for (Activity a : path) ASSERT_TRUE(m.Update(a).value_or(false)) << current::String(a);
  while (m.GetBuffer()->TryReceive()) {
  }
}

TEST(ActivityToReportTest, CompletedMovesOnToWaitingOnceAndAStaleEntryIsOnlyReported) {
  state::Machine m;
  Reach(m, {Activity::WAITING, Activity::PRECOMPUTING, Activity::STANDBY, Activity::REALTIME});
  // The usual order: the change to COMPLETED is buffered, the next poll
  // reports it and moves the node to WAITING, the one after reports that.
  ASSERT_TRUE(m.Update(Activity::COMPLETED).value_or(false));
  auto r = ActivityToReport(m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Activity::COMPLETED);
  EXPECT_EQ(m.Get(), Activity::WAITING);
  r = ActivityToReport(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Activity::WAITING);
  EXPECT_EQ(m.Get(), Activity::WAITING);

  // A poll that found the buffer empty just before the change to COMPLETED
  // was buffered reads COMPLETED from the machine and moves on to WAITING;
  // the COMPLETED entry is still buffered. The next poll reports it and
  // leaves the node WAITING: moving again was refused and stopped the node.
  Reach(m, {Activity::PRECOMPUTING, Activity::STANDBY, Activity::REALTIME});
  ASSERT_TRUE(m.Update(Activity::COMPLETED).value_or(false));
  ASSERT_TRUE(m.Update(Activity::WAITING).value_or(false));  // that poll's move
  r = ActivityToReport(m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Activity::COMPLETED);
  EXPECT_EQ(m.Get(), Activity::WAITING);
  r = ActivityToReport(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Activity::WAITING);
  EXPECT_FALSE(m.GetBuffer()->TryReceive().has_value());

  // With nothing buffered the current activity is reported; a machine at
  // COMPLETED is moved on.
  Reach(m, {Activity::PRECOMPUTING, Activity::STANDBY, Activity::REALTIME, Activity::COMPLETED});
  r = ActivityToReport(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Activity::COMPLETED);
  EXPECT_EQ(m.Get(), Activity::WAITING);
}

}  // namespace
}  // namespace corvane::permissioning
