// The local network run across network namespaces joined by delayed links
// (tools/netns): every node process in a namespace of its own, the
// permissioning, gateway and client stand-ins (this process) in the run's
// host namespace. A node and the stand-ins are one link apart, two nodes
// two links, so each link carries half the delay asked for between nodes.
//
// The calling thread is moved into the host namespace for the run and back
// afterwards; the threads it starts meanwhile (gRPC's among them) live
// there. Call it before anything in the process has started gRPC, whose
// own threads would otherwise stay where they were (a socket one of them
// opened would find the run's addresses unreachable, never another route).
#pragma once

#include <cstdint>
#include <string>

#include "tools/localnet/runner.h"
#include "tools/netns/netns.h"

namespace corvane::wan {

struct Options {
  // One-way delay and jitter between two nodes.
  netns::Link between;
  // Cut this node (an index) off the network once its log shows it
  // beginning PartitionPhase of PartitionRound; -1: none.
  int PartitionNode = -1;
  std::uint64_t PartitionRound = 1;
  std::string PartitionPhase = "RealDecrypt";
  // The port every node listens on (each has its own address).
  int NodePort = 11420;
  std::string Prefix = "cvn";
};

// Runs `run` across namespaces. Its Placement, PermissioningHost and
// partition seam are set here; its WrapCommand, if any, is applied to the
// command line before it is wrapped for the node's namespace. A network
// that cannot be made fails the report with the reason.
localrun::Report Run(localrun::Options run, const Options& wan);

}  // namespace corvane::wan
