/*
 * Keeps a ring of nodes in two forms, a vector for the order and a map from node to position, both
 * filled by the constructor. Neighbour lookups find the position in the map, step by one modulo
 * the length and read the vector. Hosts sit in a separate vector filled later. NewCircuitChecked
 * screens outside text before it reaches the constructor's fatal checks.
 */
#include "comms/connect/circuit.h"

#include "primitives/log/log.h"

namespace corvane::connect {

Circuit::Circuit(std::vector<id::Node> nodes) : nodes_(std::move(nodes)) {
  if (nodes_.empty()) log::Fatal("Cannot build a Circuit of len 0");
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // emplace leaves an existing entry alone, so a false `inserted` means the node already
    // appeared earlier in the list.
    auto [it, inserted] = nodeIndexes_.emplace(nodes_[i], static_cast<int>(i));
    if (!inserted) {
      log::Fatalf("NodeIDs must be unique for the circuit.Circuit, {} passed multiple times",
                  nodes_[i].String());
    }
  }
}

int Circuit::GetNodeLocation(const id::Node& node) const {
  auto it = nodeIndexes_.find(node);
  return it == nodeIndexes_.end() ? -1 : it->second;
}

id::Node Circuit::GetNodeAtIndex(int index) const {
  if (index < 0 || index >= Len()) {
    log::Fatalf("Cannot get an index {} which is outside the Circut (len={})", index, Len());
  }
  return nodes_[static_cast<std::size_t>(index)];
}

id::Node Circuit::GetLastNode() const { return GetNodeAtIndex(Len() - 1); }

id::Node Circuit::GetNextNode(const id::Node& node) const {
  int i = GetNodeLocation(node);
  if (i == -1) {
    log::Fatalf("Cannot get the next node in the circuit.Circutfor node {} which is not present",
                node.String());
  }
  return nodes_[static_cast<std::size_t>((i + 1) % Len())];
}

id::Node Circuit::GetPrevNode(const id::Node& node) const {
  int i = GetNodeLocation(node);
  if (i == -1) {
    log::Fatalf(
        "Cannot get the previous node in the circuit.Circutfor node {} which is not present",
        node.String());
  }
  // Len() is added first because a C++ remainder keeps the sign: in a circuit of 5, position 0
  // gives (0 + 5 - 1) % 5 = 4, whereas -1 % 5 is -1.
  return nodes_[static_cast<std::size_t>((i + Len() - 1) % Len())];
}

bool Circuit::IsFirstNode(const id::Node& node) const { return GetNodeLocation(node) == 0; }

// A node outside the circuit has location -1, which cannot equal Len() - 1 because the length is
// at least 1.
bool Circuit::IsLastNode(const id::Node& node) const {
  return GetNodeLocation(node) == Len() - 1;
}

std::shared_ptr<Host> Circuit::GetHostAtIndex(int index) const {
  // The bound is the number of hosts appended so far, which stays below Len() until each node's
  // host has been added.
  int n = static_cast<int>(hosts_.size());
  if (index < 0 || index >= n) {
    log::Fatalf("Cannot get an index {} which is outside the Circut (len={})", index, n);
  }
  return hosts_[static_cast<std::size_t>(index)];
}

void Circuit::AddHost(std::shared_ptr<Host> host) { hosts_.push_back(std::move(host)); }

std::vector<std::shared_ptr<Circuit>> Circuit::GetOrdering() const {
  std::vector<std::shared_ptr<Circuit>> out;
  std::size_t n = nodes_.size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<id::Node> rotated;
    rotated.reserve(n);
    // With 3 nodes and i = 1, the source positions are 1, 2, 0.
    for (std::size_t j = 0; j < n; ++j) rotated.push_back(nodes_[(i + j) % n]);
    out.push_back(std::make_shared<Circuit>(std::move(rotated)));
  }
  return out;
}

std::shared_ptr<Circuit> NewCircuit(std::vector<id::Node> nodes) {
  return std::make_shared<Circuit>(std::move(nodes));
}

Result<std::shared_ptr<Circuit>> NewCircuitChecked(const std::vector<std::string>& topology) {
  if (topology.empty()) return Fail(Error::New("Cannot build a Circuit of len 0"));
  std::vector<id::Node> nodes;
  nodes.reserve(topology.size());
  // Repeats are caught here because the constructor would stop the process on one.
  std::unordered_map<id::Node, int> seen;
  for (std::size_t i = 0; i < topology.size(); ++i) {
    auto n = id::NewNodeFromString(topology[i]);
    if (!n) return Fail(Wrapf(n.error(), "Invalid node ID {} in topology", i));
    if (!seen.emplace(*n, static_cast<int>(i)).second) {
      return Fail(Errorf("NodeIDs must be unique for the circuit.Circuit, {} passed multiple times", n->String()));
    }
    nodes.push_back(*n);
  }
  return NewCircuit(std::move(nodes));
}

}  // namespace corvane::connect
