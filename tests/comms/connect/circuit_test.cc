/*
 * Checks a ring of node IDs that also carries a list of hosts. The nodes are fixed when NewCircuit
 * builds the ring, while hosts are appended later with AddHost and looked up by position. Next and
 * previous lookups wrap at the ends, and GetOrdering yields one rotated ring per node. Bad
 * indexes, unknown nodes in neighbour lookups and empty or repeated node lists end the process, so
 * those cases run as death tests, whereas GetNodeLocation answers -1 for an absent node.
 */
#include "comms/connect/circuit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::connect {
namespace {

// Builds an ID from one small number: byte 0 is b and byte 31 is b * 7 cut to eight bits, so
// nodeOf(9) holds 9 and 63. Different values of b give different IDs because byte 0 differs.
id::Node nodeOf(std::uint8_t b) {
  std::array<std::uint8_t, id::ArrIDLen> bytes{};
  bytes[0] = b;
  bytes[31] = static_cast<std::uint8_t>(b * 7);
  return id::Node(bytes);
}

std::vector<id::Node> nodes(std::initializer_list<std::uint8_t> bs) {
  std::vector<id::Node> out;
  for (auto b : bs) out.push_back(nodeOf(b));
  return out;
}

TEST(CircuitTest, PositionsAndNeighboursWrapAround) {
  auto c = NewCircuit(nodes({1, 2, 3}));
  ASSERT_EQ(c->Len(), 3);
  EXPECT_EQ(c->GetNodeLocation(nodeOf(2)), 1);
  EXPECT_EQ(c->GetNodeAtIndex(0), nodeOf(1));
  EXPECT_EQ(c->GetLastNode(), nodeOf(3));
  EXPECT_EQ(c->GetNextNode(nodeOf(1)), nodeOf(2));
  EXPECT_EQ(c->GetNextNode(nodeOf(3)), nodeOf(1));
  EXPECT_EQ(c->GetPrevNode(nodeOf(1)), nodeOf(3));
  EXPECT_EQ(c->GetPrevNode(nodeOf(2)), nodeOf(1));
  EXPECT_TRUE(c->IsFirstNode(nodeOf(1)));
  EXPECT_FALSE(c->IsFirstNode(nodeOf(2)));
  EXPECT_TRUE(c->IsLastNode(nodeOf(3)));
  EXPECT_FALSE(c->IsLastNode(nodeOf(2)));
}

TEST(CircuitTest, AbsentNodeIsNeitherFirstNorLast) {
  auto c = NewCircuit(nodes({1, 2}));
  EXPECT_EQ(c->GetNodeLocation(nodeOf(9)), -1);
  EXPECT_FALSE(c->IsFirstNode(nodeOf(9)));
  EXPECT_FALSE(c->IsLastNode(nodeOf(9)));
}

TEST(CircuitTest, OneNodeIsItsOwnNeighbour) {
  auto c = NewCircuit(nodes({5}));
  // In a ring of length 1, stepping forward and stepping back from position 0 must both wrap to 0.
  EXPECT_EQ(c->GetNextNode(nodeOf(5)), nodeOf(5));
  EXPECT_EQ(c->GetPrevNode(nodeOf(5)), nodeOf(5));
  EXPECT_TRUE(c->IsFirstNode(nodeOf(5)));
  EXPECT_TRUE(c->IsLastNode(nodeOf(5)));
}

TEST(CircuitTest, OrderingRotatesLeftWithoutHosts) {
  auto c = NewCircuit(nodes({1, 2, 3}));
  c->AddHost(std::make_shared<Host>("a"));
  auto orders = c->GetOrdering();
  ASSERT_EQ(orders.size(), 3u);
  // Ordering i starts at node i and wraps, so ordering 1 of {1, 2, 3} is {2, 3, 1}.
  std::vector<std::vector<std::uint8_t>> want = {{1, 2, 3}, {2, 3, 1}, {3, 1, 2}};
  for (std::size_t i = 0; i < orders.size(); ++i) {
    ASSERT_EQ(orders[i]->Len(), 3);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(orders[i]->GetNodeAtIndex(j), nodeOf(want[i][static_cast<std::size_t>(j)]))
          << "ordering " << i << " position " << j;
    }
    // The rotated circuit has its own index table.
    EXPECT_EQ(orders[i]->GetNodeLocation(nodeOf(want[i][0])), 0);
  }
  // The source circuit holds host "a", but the rotated circuit has no hosts, so even index 0 is
  // out of range.
  EXPECT_DEATH(orders[0]->GetHostAtIndex(0), "outside the Circut \\(len=0\\)");
}

TEST(CircuitTest, HostsFollowNodeOrder) {
  auto c = NewCircuit(nodes({1, 2}));
  c->AddHost(std::make_shared<Host>("first"));
  c->AddHost(std::make_shared<Host>("second"));
  EXPECT_EQ(c->GetHostAtIndex(0)->GetId(), "first");
  EXPECT_EQ(c->GetHostAtIndex(1)->GetId(), "second");
}

TEST(CircuitTest, CircuitKeepsItsOwnCopyOfTheNodes) {
  auto list = nodes({1, 2});
  auto c = NewCircuit(list);
  list[0] = nodeOf(9);
  EXPECT_EQ(c->GetNodeAtIndex(0), nodeOf(1));
}

TEST(CircuitDeathTest, MisuseStopsTheProcess) {
  auto c = NewCircuit(nodes({1, 2}));
  // The neighbour errors quote the first ten characters of the ID text, hence the substr(0, 10) in
  // the patterns below.
  std::string absent = nodeOf(9).String();
  EXPECT_DEATH(NewCircuit({}), "FATAL .*Cannot build a Circuit of len 0");
  EXPECT_DEATH(NewCircuit(nodes({1, 2, 1})),
               "NodeIDs must be unique for the circuit.Circuit, " + nodeOf(1).String() +
                   " passed multiple times");
  EXPECT_DEATH(c->GetNodeAtIndex(2), "Cannot get an index 2 which is outside the Circut \\(len=2\\)");
  EXPECT_DEATH(c->GetNodeAtIndex(-1), "Cannot get an index -1 which is outside the Circut \\(len=2\\)");
  // Hosts are counted apart from nodes: with two nodes and one host, index 1 is valid for a node
  // but fatal for a host.
  c->AddHost(std::make_shared<Host>("only"));
  EXPECT_DEATH(c->GetHostAtIndex(1), "Cannot get an index 1 which is outside the Circut \\(len=1\\)");
  EXPECT_DEATH(c->GetNextNode(nodeOf(9)),
               "Cannot get the next node in the circuit.Circutfor node " + absent.substr(0, 10));
  EXPECT_DEATH(c->GetPrevNode(nodeOf(9)),
               "Cannot get the previous node in the circuit.Circutfor node " + absent.substr(0, 10));
}

}  // namespace
}  // namespace corvane::connect
