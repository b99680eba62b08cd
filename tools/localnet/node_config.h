// The YAML configuration of one node of the local network.
#pragma once

#include <string>

#include "tools/localnet/runner.h"

namespace corvane::localrun {

struct NodeRun;
class PgCluster;

// The hexadecimal prime of the run's group (2048 or 4096 bits).
std::string CmixPrime(int groupBits);

// Node n's configuration: its addresses and files, its gateway, the
// permissioning stand-in at `permissioningAddress`, the run's group, its
// metrics, its database (`pg`'s, or with Faults::DatabaseDown an address
// at `downPort` where nothing listens; else none) and the timing keys.
std::string NodeYaml(const Options& o, const NodeRun& n, const std::string& permissioningAddress, const PgCluster* pg,
                     int downPort);

}  // namespace corvane::localrun
