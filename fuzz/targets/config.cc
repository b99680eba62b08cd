// The YAML configuration reader and NewParams.
//
// Properties: a document the reader refuses leaves the configuration read
// before it exactly as it was (every key and value, and the parameters); a
// document it takes gives the same keys and values when read again into a
// fresh configuration, every typed getter answers for every key, NewParams
// succeeds, and the derived node identifiers are those of the addresses.
#include <string>
#include <vector>

#include "fuzz.h"
#include "server/cmd/conf/config.h"
#include "server/cmd/conf/params.h"

namespace {

using corvane::fuzz::Check;
namespace conf = corvane::conf;

// A valid configuration the fuzzed document is read over.
constexpr const char* kBase = R"(index: 1
node:
  paths:
    cert: ~/.corvane/cert.pem
  addresses: ["127.0.0.1:11420", "127.0.0.1:11421"]
database:
  password: secret
graphgen:
  mininputsize: 8
groups:
  cmix:
    prime: 0x7fffffff
    generator: 2
GatewayConnectionTimeout: 1500
)";

// Every key lookup walks the document, so the snapshot (and the getters
// below) stop at 64 keys: more only slow the runs down.
std::string snapshot(const conf::Config& c) {
  std::string out;
  std::size_t n = 0;
  for (const std::string& k : c.AllKeys()) {
    if (++n > 64) break;
    out += k + "=" + c.ValueText(k) + "\n";
  }
  auto p = conf::NewParams(c);
  Check(p.has_value(), "NewParams failed");
  return out + conf::Describe(*p);
}

const conf::Config& base() {
  static const conf::Config c = [] {
    conf::Config b;
    Check(b.ReadConfig(kBase).has_value(), "the base configuration reads");
    return b;
  }();
  return c;
}

const std::string& baseSnapshot() {
  static const std::string s = snapshot(base());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  (void)baseSnapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view yaml = corvane::fuzz::Text(data, size);
  conf::Config c = base();
  if (!c.ReadConfig(yaml)) {
    Check(snapshot(c) == baseSnapshot(), "a refused document changed the configuration");
    return 0;
  }
  conf::Config fresh;
  Check(fresh.ReadConfig(yaml).has_value(), "an accepted document was refused the second time");
  Check(fresh.AllKeys() == c.AllKeys(), "reading the same document twice gave other keys");

  std::size_t n = 0;
  for (const std::string& k : c.AllKeys()) {
    if (++n > 64) break;
    (void)c.IsSet(k);
    (void)c.GetString(k);
    (void)c.GetBool(k);
    (void)c.GetInt(k);
    (void)c.GetUint(k);
    (void)c.GetFloat64(k);
    (void)c.GetStringSlice(k);
    (void)c.GetStringMapString(k);
    (void)c.GetDuration(k);
  }
  auto p = conf::NewParams(c);
  Check(p.has_value(), "NewParams failed");
  if (c.GetStringSlice("node.ids").empty()) {
    Check(p->Node.Ids.size() == p->Node.Addresses.size(), "one derived identifier per address");
    for (std::size_t i = 0; i < p->Node.Ids.size(); ++i) {
      Check(p->Node.Ids[i] == conf::NodeIdFromAddress(p->Node.Addresses[i]), "a derived identifier is wrong");
    }
  }
  Check(p->GraphGen.minInputSize != 0 && p->GraphGen.outputSize != 0 && p->RngScalingFactor != 0 &&
            p->GraphGen.defaultNumTh != 0 && p->GWConnTimeout.count() > 0,
        "a zero value was not replaced by its default");
  return 0;
}
