/*
 * Builds a node's YAML configuration as plain text, one helper per top-level section, and joins
 * the sections in NodeYaml. Values from the run's options and the NodeRun record pass through
 * Quoted, except numbers and timing keys. The file paths match those WriteNodeKeys writes in the
 * node's directory, so the two must change together.
 */
#include "tools/localnet/node_config.h"

#include <fmt/format.h>

#include "crypto/cyclic/modp.h"
#include "tools/localnet/files.h"
#include "tools/localnet/node.h"
#include "tools/localnet/pg.h"

namespace corvane::localrun {

std::string CmixPrime(int groupBits) {
  // Any value other than 4096 selects the 2048-bit prime.
  return std::string(groupBits == 4096 ? cyclic::kModp4096PrimeHex : cyclic::kModp2048PrimeHex);
}

namespace {

// The node's own addresses and files, and its gateway's.
std::string NodeSection(const Options& o, const NodeRun& n) {
  std::string y;
  y += "logLevel: " + std::to_string(o.NodeLogLevel) + "\n";
  y += "node:\n";
  y += "  addresses: [" + Quoted(n.address()) + "]\n";
  y += "  paths:\n";
  y += "    cert: " + Quoted(n.dir + "/node.crt") + "\n";
  y += "    key: " + Quoted(n.dir + "/node.key") + "\n";
  y += "    log: " + Quoted(n.logPath) + "\n";
  y += "gateways:\n";
  y += "  addresses: [" + Quoted(n.place.GatewayHost + ":" + std::to_string(n.place.GatewayPort)) + "]\n";
  y += "  paths:\n";
  y += "    cert: " + Quoted(n.dir + "/gateway.crt") + "\n";
  return y;
}

std::string PermissioningSection(const NodeRun& n, const std::string& address) {
  std::string y;
  y += "permissioning:\n";
  y += "  address: " + Quoted(address) + "\n";
  y += "  registrationCode: " + Quoted(n.code) + "\n";
  y += "  paths:\n";
  y += "    cert: " + Quoted(n.dir + "/permissioning.crt") + "\n";
  return y;
}

// Both groups are the run's group.
std::string GroupsSection(int groupBits) {
  std::string y = "groups:\n";
  for (const char* g : {"cmix", "e2e"}) {
    y += std::string("  ") + g + ":\n";
    y += "    prime: " + Quoted(CmixPrime(groupBits)) + "\n";
    y += "    generator: " + Quoted(std::string(cyclic::kModpGeneratorHex)) + "\n";
  }
  return y;
}

std::string MetricsSection(const NodeRun& n) {
  std::string y;
  y += "metrics:\n";
  y += "  log: " + Quoted(n.metricsDir + "/round-*.json") + "\n";
  y += "  address: " + Quoted(n.metricsAddress()) + "\n";
  return y;
}

// The node's database in the cluster, an address where nothing listens,
// or none (the in-memory registry).
std::string DatabaseSection(const Options& o, const NodeRun& n, const PgCluster* pg, int downPort) {
  std::string y;
  // A cluster takes precedence over DatabaseDown. With neither, the string stays empty and the
  // configuration has no database key.
  if (pg) {
    y += "database:\n";
    // The nodes share the cluster's address and user but not a database: node 2 uses
    // corvane_node2.
    y += "  name: " + Quoted(fmt::format("corvane_node{}", n.index)) + "\n";
    y += "  username: " + Quoted(pg->User()) + "\n";
    y += "  password: " + Quoted(pg->Password()) + "\n";
    y += "  addresses: [" + Quoted(pg->Address()) + "]\n";
  } else if (o.Inject.DatabaseDown) {
    y += "database:\n";
    y += "  name: \"corvane\"\n";
    y += "  username: \"corvane\"\n";
    y += "  password: \"unused\"\n";
    y += "  addresses: [" + Quoted("127.0.0.1:" + std::to_string(downPort)) + "]\n";
  }
  return y;
}

std::string TimingSection(const Options& o) {
  // Without this return an empty map would leave a bare "timing:" key, which YAML reads as null.
  if (o.NodeTiming.empty()) return {};
  std::string y = "timing:\n";
  for (const auto& [k, v] : o.NodeTiming) y += "  " + k + ": " + Quoted(v) + "\n";
  return y;
}

}  // namespace

std::string NodeYaml(const Options& o, const NodeRun& n, const std::string& permissioningAddress, const PgCluster* pg,
                     int downPort) {
  // The sections can be joined in this way because a non-empty one starts at column zero and ends
  // with a newline; a new section must do the same.
  return NodeSection(o, n) + PermissioningSection(n, permissioningAddress) + GroupsSection(o.GroupBits) +
         MetricsSection(n) + DatabaseSection(o, n, pg, downPort) + TimingSection(o);
}

}  // namespace corvane::localrun
