// Keys and certificates of a local network: a self-signed RSA identity for
// the permissioning server, every node and every gateway, and the files
// each node's configuration names.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/tls/identity.h"

namespace corvane::localrun {

struct NodeRun;

struct Identities {
  tls::Identity Permissioning;
  std::vector<tls::Identity> Nodes, Gateways;  // by node index
};

// Made on a few threads ("permissioning.corvane.localnet",
// "nodeI.corvane.localnet", "gatewayI.corvane.localnet").
Result<Identities> MakeIdentities(int nodes);

// node.crt, node.key, gateway.crt, gateway.key and permissioning.crt in
// the node's directory (keys 0600).
Status WriteNodeKeys(const NodeRun& n, const tls::Identity& permissioning);

// permissioning.crt and permissioning.key in `dir`.
Status WritePermissioningKeys(const std::string& dir, const tls::Identity& permissioning);

}  // namespace corvane::localrun
