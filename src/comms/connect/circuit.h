// The ordered list of nodes that run one round, with the host of each node.
//
// Tells the protocol handlers which node comes before and which after a
// given node; positions are 0-based and wrap around at both ends. Misuse
// (an empty or repeating node list, a position or node outside the circuit)
// is a programming error: it is logged at FATAL and stops the process.
//
// A circuit is built once per round; its hosts are appended by the round's
// creator before the round starts. After that it is only read, by any number
// of threads, without locking: it must not change once the round has started.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "comms/connect/host.h"
#include "primitives/id/id.h"

namespace corvane::connect {

class Circuit {
 public:
  // Stops the process on an empty list or a node named twice.
  explicit Circuit(std::vector<id::Node> nodes);

  // Number of nodes.
  int Len() const { return static_cast<int>(nodes_.size()); }
  // The node's position, or -1 if it is not in the circuit.
  int GetNodeLocation(const id::Node& node) const;
  // A copy of the node at position `index`.
  id::Node GetNodeAtIndex(int index) const;
  id::Node GetLastNode() const;
  // The node after `node`; the node after the last is the first.
  id::Node GetNextNode(const id::Node& node) const;
  // The node before `node`; the node before the first is the last.
  id::Node GetPrevNode(const id::Node& node) const;
  bool IsFirstNode(const id::Node& node) const;
  bool IsLastNode(const id::Node& node) const;

  // The host of the node at position `index` (hosts are appended in node
  // order).
  std::shared_ptr<Host> GetHostAtIndex(int index) const;
  void AddHost(std::shared_ptr<Host> host);

  // Len() circuits; circuit i holds the nodes rotated left by i positions.
  // Hosts are not carried over.
  std::vector<std::shared_ptr<Circuit>> GetOrdering() const;

 private:
  std::vector<id::Node> nodes_;
  std::unordered_map<id::Node, int> nodeIndexes_;
  std::vector<std::shared_ptr<Host>> hosts_;
};

std::shared_ptr<Circuit> NewCircuit(std::vector<id::Node> nodes);

// A circuit from node identifier texts that come from outside (a round's
// topology in a peer's message): an empty list fails with "Cannot build a
// Circuit of len 0", a text that is not a node identifier with "Invalid
// node ID <i> in topology: <cause>", a node named twice with "NodeIDs must
// be unique for the circuit.Circuit, <id> passed multiple times". Nothing
// stops the process.
Result<std::shared_ptr<Circuit>> NewCircuitChecked(const std::vector<std::string>& topology);

}  // namespace corvane::connect
