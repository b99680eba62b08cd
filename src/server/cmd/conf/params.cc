/*
 * Fills the parameter record from the configuration, then replaces zeros with defaults and derives
 * the identifiers when none are listed. An identifier depends on the address text alone, so nodes
 * configured with the same address list compute the same identifiers without exchanging them.
 * Describe turns a finished record into one line of text for display. Hashing needs libsodium
 * initialised, so ensureHash runs ahead of it.
 */
#include "server/cmd/conf/params.h"

#include <sodium.h>

#include <limits>

#include "primitives/log/log.h"
#include "primitives/utils/cpu.h"
#include "primitives/utils/duration.h"

namespace corvane::conf {
namespace {

// Printed only in place of a secret that is set; an empty one prints as nothing, which shows that
// it is not configured.
constexpr const char* kMasked = "[redacted]";

// sodium_init returns 0 the first time and 1 when the library is already initialised, so repeated
// calls do no harm and only a negative result is a failure.
void ensureHash() {
  if (sodium_init() < 0) {
    log::Fatalf("Unable to create ID hash {}", "libsodium could not be initialised");
  }
}

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out + "]";
}

std::string mapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string pathsText(const Paths& p) {
  return fmt::format("{{Cert:{} Key:{} Log:{}}}", p.Cert, p.Key, p.Log);
}

std::chrono::nanoseconds millisToDuration(std::uint64_t ms) {
  // Saturates instead of wrapping for values beyond the duration range.
  constexpr std::uint64_t maxMs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000ULL;
  // The limit is 9223372036854 ms, the largest count whose product with 1000000 still fits in a
  // signed 64-bit number of nanoseconds. A wrapped product could turn a very long timeout into a
  // negative one.
  if (ms > maxMs) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

std::string NodeIdFromAddress(const std::string& address) {
  ensureHash();
  unsigned char digest[32];
  // The null key of length 0 selects the plain, unkeyed hash, so the result depends on nothing but
  // the address bytes. Any change in the text, even in how a host is spelled, gives another
  // identifier.
  if (crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(address.data()),
                         address.size(), nullptr, 0) != 0) {
    log::Fatalf("Unable to create ID hash {}", "BLAKE2b-256 failed");
  }
  // 32 bytes encode to 44 characters with padding; the length macro also counts the terminating
  // zero, which the string built below relies on.
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string(b64);
}

Result<Params> NewParams(const Config& c) {
  Params p;
  p.Index = c.GetInt("index");
  p.Node.Id = c.GetString("node.id");
  p.Node.Ids = c.GetStringSlice("node.ids");
  p.Node.Paths.Cert = c.GetString("node.paths.cert");
  p.Node.Paths.Key = c.GetString("node.paths.key");
  p.Node.Paths.Log = c.GetString("node.paths.log");
  p.Node.Addresses = c.GetStringSlice("node.addresses");
  p.Database.Name = c.GetString("database.name");
  p.Database.Username = c.GetString("database.username");
  p.Database.Password = c.GetString("database.password");
  p.Database.Addresses = c.GetStringSlice("database.addresses");
  p.Gateways.Paths.Cert = c.GetString("gateways.paths.cert");
  p.Gateways.Addresses = c.GetStringSlice("gateways.addresses");
  p.Permissioning.Paths.Cert = c.GetString("permissioning.paths.cert");
  p.Permissioning.Address = c.GetString("permissioning.address");
  p.Permissioning.RegistrationCode = c.GetString("permissioning.registrationCode");

  p.GraphGen.defaultNumTh = static_cast<std::uint8_t>(c.GetUint("graphgen.defaultNumTh"));
  // A missing key, a malformed number and a negative one all read as 0, so each of them gets the
  // default. The same rule covers the two sizes and the scaling factor below.
  if (p.GraphGen.defaultNumTh == 0) {
    p.GraphGen.defaultNumTh = static_cast<std::uint8_t>(utils::NumCPU());
  }
  p.GraphGen.minInputSize = static_cast<std::uint32_t>(c.GetUint("graphgen.mininputsize"));
  if (p.GraphGen.minInputSize == 0) p.GraphGen.minInputSize = kDefaultMinInputSize;
  p.GraphGen.outputSize = static_cast<std::uint32_t>(c.GetUint("graphgen.outputsize"));
  if (p.GraphGen.outputSize == 0) p.GraphGen.outputSize = kDefaultOutputSize;
  // No default replaces a zero here: 0 is passed on as the threshold.
  p.GraphGen.outputThreshold = static_cast<float>(c.GetFloat64("graphgen.outputthreshold"));

  p.SkipReg = c.GetBool("skipReg");
  p.Verbose = c.GetBool("verbose");
  p.KeepBuffers = c.GetBool("keepBuffers");
  p.UseGPU = c.GetBool("useGpu");
  p.RngScalingFactor = c.GetUint("rngScalingFactor");
  if (p.RngScalingFactor == 0) p.RngScalingFactor = kDefaultRngScalingFactor;
  std::uint64_t gw = c.GetUint("GatewayConnectionTimeout");
  // The key is in milliseconds, so 1500 becomes 1.5 s. Zero selects the default of about 289
  // years, in effect no timeout.
  p.GWConnTimeout = gw == 0 ? kDefaultGWConnTimeout : millisToDuration(gw);
  p.Groups.CMix = c.GetStringMapString("groups.cmix");
  p.Groups.E2E = c.GetStringMapString("groups.e2e");
  p.Metrics.Log = c.GetString("metrics.log");
  p.ServerCertPath = c.GetString("node.paths.cert");
  p.GatewayCertPath = c.GetString("gateways.paths.cert");

  // Identifiers are derived only when node.ids is empty, one per address and in the same order.
  // With index 1 and two addresses, the second hash also becomes this node's identifier, unless
  // node.id is configured. An index outside the addresses matches nothing and leaves node.id as
  // read; ConvertToDefinition then refuses the index.
  if (p.Node.Ids.empty()) {
    ensureHash();
    log::Warn("No Node IDs found, generating from hash of Node address...");
    for (std::size_t i = 0; i < p.Node.Addresses.size(); ++i) {
      std::string id = NodeIdFromAddress(p.Node.Addresses[i]);
      p.Node.Ids.push_back(id);
      if (static_cast<std::int64_t>(i) == p.Index && p.Node.Id.empty()) p.Node.Id = id;
    }
  }
  return p;
}

std::string Describe(const Params& p) {
  const auto& g = p.GraphGen;
  // The names are plain text inside the format, so the arguments must keep exactly this order. Two
  // swapped strings would still compile and print under the wrong names. Doubled braces print as
  // single ones.
  return fmt::format(
      "{{Index:{} SkipReg:{} Verbose:{} KeepBuffers:{} UseGPU:{} DisableStreaming:{} "
      "Groups:{{CMix:{} E2E:{}}} RngScalingFactor:{} GWConnTimeout:{} ServerCertPath:{} "
      "GatewayCertPath:{} Node:{{Id:{} Ids:{} Paths:{} Addresses:{}}} "
      "Database:{{Name:{} Username:{} Password:{} Addresses:{}}} "
      "Gateways:{{Paths:{} Addresses:{}}} "
      "Permissioning:{{Paths:{} Address:{} RegistrationCode:{}}} Metrics:{{Log:{}}} "
      "GraphGen:{{minInputSize:{} defaultNumTh:{} outputSize:{} outputThreshold:{}}}}}",
      p.Index, p.SkipReg, p.Verbose, p.KeepBuffers, p.UseGPU, p.DisableStreaming,
      mapText(p.Groups.CMix), mapText(p.Groups.E2E), p.RngScalingFactor,
      utils::DurationString(p.GWConnTimeout), p.ServerCertPath, p.GatewayCertPath, p.Node.Id,
      listText(p.Node.Ids), pathsText(p.Node.Paths), listText(p.Node.Addresses), p.Database.Name,
      p.Database.Username, p.Database.Password.empty() ? "" : kMasked,
      listText(p.Database.Addresses), pathsText(p.Gateways.Paths), listText(p.Gateways.Addresses),
      pathsText(p.Permissioning.Paths), p.Permissioning.Address,
      p.Permissioning.RegistrationCode.empty() ? "" : kMasked, p.Metrics.Log, g.minInputSize,
      static_cast<unsigned>(g.defaultNumTh), g.outputSize, g.outputThreshold);
}

}  // namespace corvane::conf
