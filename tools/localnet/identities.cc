/*
 * Generates the network's self-signed identities in parallel and writes them out as PEM files.
 * MakeIdentities fills one flat vector from several threads, then sorts it into permissioning,
 * node and gateway identities; the two writers put the results where the configurations look for
 * them.
 */
#include "tools/localnet/identities.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "tools/localnet/files.h"
#include "tools/localnet/node.h"

namespace corvane::localrun {

Result<Identities> MakeIdentities(int nodes) {
  const auto n = static_cast<std::size_t>(nodes);
  // Slot 0 is permissioning, 2i+1 is node i and 2i+2 is gateway i, so 3 nodes take 7 slots.
  std::vector<Result<tls::Identity>> ids(2 * n + 1, Fail("not made"));
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min<std::size_t>(ids.size(), 8);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // The atomic counter hands each index to one worker, so no two threads write the same slot
      // and the vector needs no lock. Index 4 is even and gives (4-1)/2 = 1, gateway1.
      for (std::size_t k = next++; k < ids.size(); k = next++) {
        std::string name = k == 0 ? "permissioning" : fmt::format("{}{}", k % 2 ? "node" : "gateway", (k - 1) / 2);
        ids[k] = tls::NewSelfSigned(name + ".corvane.localnet");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Checked before the slots are dereferenced below; the error with the lowest index is returned.
  for (auto& r : ids) {
    if (!r) return Fail(r.error());
  }
  Identities out;
  out.Permissioning = *ids[0];
  for (std::size_t i = 0; i < n; ++i) {
    out.Nodes.push_back(*ids[2 * i + 1]);
    out.Gateways.push_back(*ids[2 * i + 2]);
  }
  return out;
}

Status WriteNodeKeys(const NodeRun& n, const tls::Identity& permissioning) {
  bool ok = WriteFile(n.dir + "/node.crt", n.nodeIdentity.CertPem, 0644) &&
            WriteFile(n.dir + "/node.key", n.nodeIdentity.KeyPem, 0600) &&
            WriteFile(n.dir + "/gateway.crt", n.gatewayIdentity.CertPem, 0644) &&
            WriteFile(n.dir + "/gateway.key", n.gatewayIdentity.KeyPem, 0600) &&
            WriteFile(n.dir + "/permissioning.crt", permissioning.CertPem, 0644);
  if (!ok) return Fail(Errorf("cannot write the keys and certificates of node {} under {}", n.index, n.dir));
  return Ok();
}

Status WritePermissioningKeys(const std::string& dir, const tls::Identity& permissioning) {
  if (!WriteFile(dir + "/permissioning.crt", permissioning.CertPem, 0644) ||
      !WriteFile(dir + "/permissioning.key", permissioning.KeyPem, 0600)) {
    return Fail(Errorf("cannot write the permissioning key under {}", dir));
  }
  return Ok();
}

}  // namespace corvane::localrun
