#include "server/cmd/conf/definition.h"

#include <string>
#include <string_view>
#include <utility>

#include "crypto/cyclic/text.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/tls/tls.h"
#include "primitives/log/log.h"
#include "primitives/ndf/ndf.h"
#include "primitives/utils/file.h"
#include "server/services/graph_generator.h"

namespace corvane::conf {

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Host and port of "host:port" or "[host]:port". The port is the text after
// the colon, not checked further (the listener refuses a bad one).
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hostport, why)); };
  // The last colon separates the port, so a bracketed IPv6 host keeps its own colons: in
  // "[::1]:80" the bracket closes at 4, this colon is at 5, and the host becomes "::1".
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hostport.size()) return bad("missing port in address");
    // The bracket must close right before the last colon. "[::1]:80:90" has another colon after
    // the bracket and is refused for too many; "[::1]x:80" is refused for a missing port. The size
    // test above makes end + 1 a valid position.
    if (end + 1 != colon) return bad(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    // An IPv6 address without brackets is ambiguous: "::1:80" would split into "::1" and "80", so
    // a colon left in the host is an error.
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected '[' in address");
  }
  std::string_view port = hostport.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return bad("unexpected ']' in address");
  // Either part may be empty: ":80" gives an empty host and "80". The parts are copied because the
  // views point into the caller's text.
  return std::pair{std::string(host), std::string(port)};
}

// Entry `index` of a configured list, or an error naming the key.
Result<std::string> entryAt(const std::vector<std::string>& list, std::int64_t index, std::string_view key) {
  // With two entries, 0 and 1 pass while -1 and 2 are refused; an empty list refuses every index.
  if (index < 0 || static_cast<std::uint64_t>(index) >= list.size()) {
    return Fail(Errorf("index {} is outside {} ({} entries)", index, key, list.size()));
  }
  return list[static_cast<std::size_t>(index)];
}

// A certificate that is in its validity now and names a DNS host. A text
// that does not parse is left to the decoding steps, which name it.
Status usableCertificate(std::string_view pem) {
  auto cert = tls::LoadCertificate(pem);
  if (!cert) return Ok();
  return cert->CheckUsable();
}

// Takes the presence of both texts, so that the message shows which of them is missing.
Error invalidGroup(bool hasPrime, bool hasGenerator) {
  return Errorf("Invalid Group Config (prime: {}, generator: {}", hasPrime, hasGenerator);
}

// The group of a mapping with its texts exactly as configured.
Result<ndf::Group> toNdfGroup(const std::map<std::string, std::string>& mapping) {
  auto p = mapping.find("prime");
  auto g = mapping.find("generator");
  // Only presence is checked here; the texts are not parsed until ndf::NewCyclicGroup. The lookup
  // uses lower-case names, which is how Config::GetStringMapString delivers its keys.
  if (p == mapping.end() || g == mapping.end()) return Fail(invalidGroup(p != mapping.end(), g != mapping.end()));
  return ndf::Group{p->second, "", g->second};
}

Result<cyclic::Group> toGroup(const std::map<std::string, std::string>& mapping) {
  auto texts = toNdfGroup(mapping);
  if (!texts) return Fail(texts.error());
  return cyclic::NewGroupFromText(texts->Prime, texts->Generator);
}

// A definition with the graph generator and the switches of the
// parameters, and nothing else set yet.
internal::Definition newDefinition(const Params& params) {
  internal::Definition def(services::NewGraphGenerator(params.GraphGen.minInputSize,
                                                       services::FatalGraphErrorHandler,
                                                       params.GraphGen.defaultNumTh, params.GraphGen.outputSize,
                                                       params.GraphGen.outputThreshold));
  def.Flags.KeepBuffers = params.KeepBuffers;
  def.Flags.SkipReg = params.SkipReg;
  def.Flags.Verbose = params.Verbose;
  def.Flags.UseGPU = params.UseGPU;
  def.GwConnTimeout = params.GWConnTimeout;
  return def;
}

// The text of the file at `path`, or an empty text when no path is set.
Result<std::string> readIfSet(const std::string& path, std::string_view failure) {
  if (path.empty()) return std::string();
  auto r = utils::ReadFile(path);
  if (!r) return Fail(Wrap(r.error(), std::string(failure)));
  return std::move(*r);
}

// Every listed identifier must decode, and each needs its address. Each
// identifier is logged, and each that does not decode too; the first
// failure is the one returned.
Status checkNodeIds(const Node& node) {
  std::optional<Error> badID;
  for (std::size_t i = 0; i < node.Ids.size(); ++i) {
    log::Infof("Creating Def for Node ID: {}", node.Ids[i]);
    if (auto decoded = id::DecodeBase64(node.Ids[i]); !decoded) {
      Error e = Wrapf(decoded.error(), "Node ID at index {} failed to decode", i);
      log::Errorf("{}", e.Text());
      if (!badID) badID = e;
    }
  }
  if (badID) return Fail(Wrap(*badID, "One or more node IDs didn't base64 decode correctly"));
  if (node.Ids.size() > node.Addresses.size()) {
    return Fail(Errorf("node.ids has {} entries but node.addresses only {}: every node ID needs its address",
                       node.Ids.size(), node.Addresses.size()));
  }
  return Ok();
}

// This node's identifier. A text that does not decode, or no text at all,
// would leave the node running under an identifier of zero bytes.
Result<id::Node> decodeNodeID(const std::string& text) {
  auto idBytes = id::DecodeBase64(text);
  if (!idBytes) {
    Error e = Wrap(idBytes.error(), "Node ID failed to decode");
    log::Errorf("{}", e.Text());
    return Fail(e);
  }
  if (idBytes->empty()) return Fail(Wrap(Error::New("node.id is empty"), "Node ID failed to decode"));
  return id::NewNodeFromBytes(*idBytes);
}

// The address the node listens on and the one it gives out. The node
// listens on every interface; a node whose public address is a loopback
// one can only be reached there, so it listens on that address alone (a
// test network never opens a port to the outside).
Status setAddresses(internal::Definition& def, const std::string& nodeAddress) {
  auto hostPort = splitHostPort(nodeAddress);
  if (!hostPort) return Fail(Wrap(hostPort.error(), "Unable to obtain port from address"));
  const std::string& host = hostPort->first;
  if (host.starts_with("127.") || host == "localhost" || host == "::1") {
    def.Address = (host == "::1" ? "[::1]" : host) + ":" + hostPort->second;
  } else {
    def.Address = "0.0.0.0:" + hostPort->second;
  }
  def.PublicAddress = nodeAddress;
  return Ok();
}

// This node's gateway: its address, its certificate when one is
// configured (it must be usable), and its identifier, derived from the
// node's.
Status setGateway(internal::Definition& def, const Params& params) {
  auto gatewayAddress = entryAt(params.Gateways.Addresses, params.Index, "gateways.addresses");
  if (!gatewayAddress) return Fail(gatewayAddress.error());
  def.Gateway.Address = *gatewayAddress;
  if (!params.Gateways.Paths.Cert.empty()) {
    auto r = utils::ReadFile(params.Gateways.Paths.Cert);
    if (!r) return Fail(Wrap(r.error(), "Could not load gateway TLS Cert"));
    if (auto st = usableCertificate(*r); !st) {
      return Fail(Wrapf(st.error(), "gateway TLS certificate {}", params.Gateways.Paths.Cert));
    }
    def.Gateway.TlsCert = bytesOf(*r);
  }
  def.Gateway.ID = def.ID.NewGateway();
  return Ok();
}

// The node's key pair, from its TLS certificate and key, when either path
// is set (then both files must be read).
Status setNodeKeys(internal::Definition& def, const Paths& paths) {
  if (paths.Cert.empty() && paths.Key.empty()) return Ok();
  auto cert = utils::ReadFile(paths.Cert);
  if (!cert) return Fail(Wrap(cert.error(), "Could not read tls cert file"));
  auto pub = tls::NewPublicKeyFromPEM(*cert);
  if (!pub) return Fail(Wrap(pub.error(), "Could not decode tls cert file into a tls cert"));
  def.PublicKey = *pub;
  auto key = utils::ReadFile(paths.Key);
  if (!key) return Fail(Wrap(key.error(), "Could not read tls key file"));
  auto priv = rsa::LoadPrivateKeyFromPem(*key);
  if (!priv) return Fail(Wrap(priv.error(), "Could not decode tls key from file"));
  def.PrivateKey = *priv;
  // A node serving with this pair must be reachable by it: peers dial
  // by the certificate's DNS name, and refuse a certificate out of its
  // validity or a key the TLS library will not serve with.
  if (auto st = tls::CheckKeyPair(*cert, *key); !st) {
    return Fail(Wrapf(st.error(), "TLS key {} with certificate {}", paths.Key, paths.Cert));
  }
  if (auto st = usableCertificate(*cert); !st) return Fail(Wrapf(st.error(), "TLS certificate {}", paths.Cert));
  return Ok();
}

// The permissioning server: its address, registration code and, when its
// certificate was given (`cert`, read from its path), its public key.
Status setPermissioning(internal::Definition& def, const Permissioning& perm, const std::string& cert) {
  def.Permissioning.TlsCert = bytesOf(cert);
  def.Permissioning.Address = perm.Address;
  def.Permissioning.RegistrationCode = perm.RegistrationCode;
  if (cert.empty()) return Ok();
  auto pub = tls::NewPublicKeyFromPEM(cert);
  if (!pub) return Fail(Wrap(pub.error(), "Could not decode permissioning tls cert file into a tls cert"));
  def.Permissioning.PublicKey = *pub;
  if (auto st = usableCertificate(cert); !st) {
    return Fail(Wrapf(st.error(), "permissioning TLS certificate {}", perm.Paths.Cert));
  }
  return Ok();
}

// The local one-node document: no timestamp, this node, its gateway, the
// permissioning server, no notification server or user discovery entry,
// and the two groups with their texts as configured. groups.cmix must be a
// usable group; groups.e2e may be left out (its texts are then empty) but,
// when given, must be one too.
Result<ndf::NetworkDefinition> createNdf(const internal::Definition& def, const Params& params) {
  ndf::NetworkDefinition d;
  // The list must exist before an entry can be pushed through the arrow; the same holds for the
  // nodes below.
  d.Gateways.emplace();
  d.Gateways->push_back(ndf::Gateway{def.Gateway.Address, std::string(def.Gateway.TlsCert.begin(),
                                                                       def.Gateway.TlsCert.end())});
  d.Nodes.emplace();
  d.Nodes->push_back(
      ndf::Node{def.ID.Bytes(), def.Address, std::string(def.TlsCert.begin(), def.TlsCert.end())});
  d.Registration = ndf::Registration{
      def.Permissioning.Address,
      std::string(def.Permissioning.TlsCert.begin(), def.Permissioning.TlsCert.end())};

  auto cmix = toNdfGroup(params.Groups.CMix);
  if (!cmix) return Fail(Wrap(cmix.error(), "groups.cmix"));
  // This group is built only as a test and then dropped: a malformed number stops start-up, while
  // the document keeps the configured text.
  if (auto g = params.Groups.GetCMix(); !g) return Fail(Wrap(g.error(), "groups.cmix"));
  d.CMIX = std::move(*cmix);
  // Only a wholly empty mapping counts as left out. One with just "prime" enters here and fails in
  // toNdfGroup.
  if (!params.Groups.E2E.empty()) {
    auto e2e = toNdfGroup(params.Groups.E2E);
    if (!e2e) return Fail(Wrap(e2e.error(), "groups.e2e"));
    if (auto g = params.Groups.GetE2E(); !g) return Fail(Wrap(g.error(), "groups.e2e"));
    d.E2E = std::move(*e2e);
  }
  return d;
}

}  // namespace

Result<cyclic::Group> Groups::GetCMix() const { return toGroup(CMix); }
Result<cyclic::Group> Groups::GetE2E() const { return toGroup(E2E); }

Result<internal::Definition> ConvertToDefinition(const Params& params) {
  internal::Definition def = newDefinition(params);

  auto tlsCert = readIfSet(params.Node.Paths.Cert, "Could not load TLS Cert");
  if (!tlsCert) return Fail(tlsCert.error());
  auto tlsKey = readIfSet(params.Node.Paths.Key, "Could not load TLS Key");
  if (!tlsKey) return Fail(tlsKey.error());

  if (auto st = checkNodeIds(params.Node); !st) return Fail(st.error());
  auto nodeAddress = entryAt(params.Node.Addresses, params.Index, "node.addresses");
  if (!nodeAddress) return Fail(nodeAddress.error());
  // (The index is checked first: past the addresses, no identifier is
  // derived either.)
  auto nodeID = decodeNodeID(params.Node.Id);
  if (!nodeID) return Fail(nodeID.error());
  def.ID = *nodeID;
  if (auto st = setAddresses(def, *nodeAddress); !st) return Fail(st.error());

  def.TlsCert = bytesOf(*tlsCert);
  def.TlsKey = bytesOf(*tlsKey);
  def.LogPath = params.Node.Paths.Log;
  def.MetricLogPath = params.Metrics.Log;
  def.ServerCertPath = params.ServerCertPath + "-definition";
  def.GatewayCertPath = params.GatewayCertPath + "-definition";

  if (auto st = setGateway(def, params); !st) return Fail(st.error());

  auto permCert = readIfSet(params.Permissioning.Paths.Cert, "Could not load permissioning TLS Cert");
  if (!permCert) return Fail(permCert.error());

  def.DisableStreaming = params.DisableStreaming;

  if (auto st = setNodeKeys(def, params.Node.Paths); !st) return Fail(st.error());
  if (auto st = setPermissioning(def, params.Permissioning, *permCert); !st) return Fail(st.error());

  auto local = createNdf(def, params);
  if (!local) return Fail(local.error());
  def.FullNDF = *local;
  def.PartialNDF = std::move(*local);
  return def;
}

Result<std::optional<std::string>> DatabaseAddress(const Params& params) {
  // Tested before entryAt, which would refuse every index of an empty list. Success can carry an
  // empty optional, so a caller has to check the result first and then the optional.
  if (params.Database.Addresses.empty()) {
    log::Warn("No database addresses configured: users are kept in memory");
    return std::optional<std::string>{};
  }
  auto address = entryAt(params.Database.Addresses, params.Index, "database.addresses");
  if (!address) return Fail(address.error());
  return std::optional<std::string>(std::move(*address));
}

}  // namespace corvane::conf
