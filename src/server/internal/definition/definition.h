// The node's settings in the form the running node uses: its identifier,
// keys and certificates, listening address, its gateway and the
// permissioning server, the network definition document built from the
// local configuration, the graph generator, and the paths of the files it
// writes. conf::ConvertToDefinition builds it from the parameters; the
// start-up sequence completes it (user registry, resource monitor, metrics
// handler, random stream pool, round-creation timeout) and the server
// instance holds it for the life of the process.
//
// A plain record: not locked. It is written during start-up only, before
// any thread that reads it starts, apart from the certificate fields that
// the instance replaces when it restarts its comms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/signature/rsa/rsa.h"
#include "primitives/id/id.h"
#include "primitives/ndf/ndf.h"
#include "server/services/graph_generator.h"

namespace corvane::globals {
class UserRegistry;
}
namespace corvane::measure {
class ResourceMonitor;
}
namespace corvane::fastRNG {
class StreamGenerator;
}

namespace corvane::internal {

class Instance;

struct Flags {
  bool SkipReg = false;      // skip the registration-signature check of client registration
  bool Verbose = false;      // not read
  bool KeepBuffers = false;  // keep each finished round and its buffers
  bool UseGPU = false;       // ask for the accelerator stream pool
};

// This node's gateway.
struct GW {
  id::Gateway ID;                   // the node's 32 bytes
  std::vector<std::uint8_t> TlsCert;  // PEM text, or empty
  std::string Address;
};

// The permissioning server.
struct Perm {
  std::vector<std::uint8_t> TlsCert;  // PEM text, or empty
  rsa::PublicKey PublicKey;           // of TlsCert; Empty() when there is none
  std::string Address;
  std::string RegistrationCode;
};

// Writes a round's metrics.
using MetricsHandler = std::function<Status(Instance& instance, id::Round round)>;

struct Definition {
  // Every definition has a graph generator (it cannot be made empty).
  explicit Definition(services::GraphGenerator generator) : GraphGenerator(std::move(generator)) {}

  ::corvane::internal::Flags Flags;
  id::Node ID;
  rsa::PublicKey PublicKey;    // of the node's TLS certificate; Empty() when none
  rsa::PrivateKey PrivateKey;  // the node's TLS key; Empty() when none
  std::vector<std::uint8_t> TlsCert;  // PEM text, or empty
  std::vector<std::uint8_t> TlsKey;   // PEM text, or empty
  std::string Address;                // "0.0.0.0:<port>"
  // The node's public address (its entry of node.addresses), which it
  // registers with the permissioning server.
  std::string PublicAddress;
  std::string LogPath;
  std::string MetricLogPath;
  std::string ServerCertPath;   // where the node's certificate from the network definition is kept
  std::string GatewayCertPath;  // where the gateway's certificate from the network definition is kept
  GW Gateway;
  Perm Permissioning;
  ndf::NetworkDefinition FullNDF;     // the local document
  ndf::NetworkDefinition PartialNDF;  // the same document
  std::shared_ptr<globals::UserRegistry> UserRegistry;
  services::GraphGenerator GraphGenerator;
  std::shared_ptr<measure::ResourceMonitor> ResourceMonitor;
  ::corvane::internal::MetricsHandler MetricsHandler;
  std::shared_ptr<fastRNG::StreamGenerator> RngStreamGen;
  std::int64_t RoundCreationTimeout = 0;  // seconds; nothing reads it
  std::chrono::nanoseconds GwConnTimeout{0};
  bool DisableStreaming = false;
};

}  // namespace corvane::internal
