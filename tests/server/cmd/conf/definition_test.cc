// The server definition from a configuration: the local network definition
// document against the known answers of local_ndf.py, the keys and paths,
// and every configuration fault stopping start-up with an error.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "comms/network/dataStructures/ndf.h"
#include "crypto/tls/tls.h"
#include "server/cmd/conf/config.h"
#include "server/cmd/conf/definition.h"
#include "server/cmd/conf/params.h"
#include "testing/vectors.h"

namespace corvane::conf {
namespace {

using testing::Hex;
using testing::Unhex;

std::string Testdata(const std::string& name) {
  return std::string(CORVANE_SOURCE_DIR) + "/tests/crypto/signature/testdata/" + name;
}

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened
// yields an empty string, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A configuration as dotted keys and their YAML values; tests change or
// drop entries. The values match local_ndf.py.
using Settings = std::map<std::string, std::string>;

// Values are YAML source, so paths carry their own double quotes. In the raw string for the cMix
// prime, \n stays as two characters until YAML turns it into a line break. The stored known
// answers depend on these values: changing one that enters the network definition means
// regenerating the vectors too.
Settings ConfigForLocalDocument() {
  return {
      {"index", "1"},
      {"node.addresses", R"(["10.1.2.3:11420", "10.1.2.4:11421"])"},
      {"node.paths.cert", '"' + Testdata("rsa_cert.pem") + '"'},
      {"node.paths.key", '"' + Testdata("rsa_pkcs1.pem") + '"'},
      {"node.paths.log", "/var/log/node.log"},
      {"gateways.addresses", R"(["gw0.example:22840", "gw1.example:22841"])"},
      {"gateways.paths.cert", '"' + Testdata("other_cert.pem") + '"'},
      {"permissioning.paths.cert", '"' + Testdata("two_certs.pem") + '"'},
      {"permissioning.address", "perm.example:18000"},
      {"permissioning.registrationCode", "regcode"},
      {"groups.cmix",
       R"({prime: "0xFFFFFFFFFFFFFFFFC90FDAA22168C234\n  C4C6628B80DC1CD129024E088A67CC74\n", generator: "0x02"})"},
      {"groups.e2e", R"({prime: "FF:FF:FF:FF:FF:FF:FF:C5", generator: "3"})"},
      {"metrics.log", "/tmp/metrics-*.json"},
      {"keepBuffers", "true"},
      {"GatewayConnectionTimeout", "1500"},
      {"graphgen.defaultNumTh", "3"},
      {"graphgen.outputthreshold", "0.5"},
  };
}

// Writes one "key: value" line per entry, for example "index: 1", and relies on dotted top-level
// keys reading like nested ones. A document that fails to parse comes back as an error, not as a
// test failure.
Result<Params> ParamsOf(const Settings& s) {
  std::string yaml;
  for (const auto& [k, v] : s) yaml += k + ": " + v + "\n";
  Config c;
  if (auto st = c.ReadConfig(yaml); !st) return Fail(st.error());
  return NewParams(c);
}

// Settings passed here must get through NewParams, because its result is dereferenced whether or
// not the expectation holds. Faults under test therefore have to surface in ConvertToDefinition.
Result<internal::Definition> Convert(const Settings& s) {
  auto p = ParamsOf(s);
  EXPECT_TRUE(p.has_value());
  return ConvertToDefinition(*p);
}

TEST(ConvertToDefinition, FromAFullConfiguration) {
  auto def = Convert(ConfigForLocalDocument());
  ASSERT_TRUE(def.has_value()) << def.error().Text();
  const internal::Definition& d = *def;

  // The identifier derived from this node's address; its gateway shares
  // the bytes.
  EXPECT_EQ(d.ID.String(), NodeIdFromAddress("10.1.2.4:11421"));
  // Node and gateway identifiers have equal bytes and differ in their text form, so comparing the
  // arrays alone cannot tell them apart.
  EXPECT_EQ(d.Gateway.ID.Array(), d.ID.Array());
  EXPECT_EQ(d.Gateway.ID.String(), d.ID.String() + "-Gateway");
  EXPECT_EQ(d.Address, "0.0.0.0:11421");
  EXPECT_EQ(d.Gateway.Address, "gw1.example:22841");

  const std::string cert = ReadText(Testdata("rsa_cert.pem"));
  EXPECT_EQ(std::string(d.TlsCert.begin(), d.TlsCert.end()), cert);
  EXPECT_EQ(std::string(d.TlsKey.begin(), d.TlsKey.end()), ReadText(Testdata("rsa_pkcs1.pem")));
  ASSERT_FALSE(d.PublicKey.Empty());
  ASSERT_FALSE(d.PrivateKey.Empty());
  // Cmp returns 0 for equal numbers. The public key is checked against both the private key and a
  // separate parse of the certificate, which ties the two configured files together.
  EXPECT_EQ(d.PublicKey.GetN().Cmp(d.PrivateKey.GetPublic().GetN()), 0);
  EXPECT_EQ(d.PublicKey.GetN().Cmp(tls::NewPublicKeyFromPEM(cert)->GetN()), 0);
  EXPECT_EQ(std::string(d.Gateway.TlsCert.begin(), d.Gateway.TlsCert.end()), ReadText(Testdata("other_cert.pem")));

  EXPECT_EQ(d.Permissioning.Address, "perm.example:18000");
  EXPECT_EQ(d.Permissioning.RegistrationCode, "regcode");
  ASSERT_FALSE(d.Permissioning.PublicKey.Empty());
  EXPECT_EQ(d.Permissioning.PublicKey.GetN().Cmp(tls::NewPublicKeyFromPEM(ReadText(Testdata("two_certs.pem")))->GetN()),
            0);

  // The suffix keeps these paths distinct from the configured certificate files.
  EXPECT_EQ(d.ServerCertPath, Testdata("rsa_cert.pem") + "-definition");
  EXPECT_EQ(d.GatewayCertPath, Testdata("other_cert.pem") + "-definition");
  EXPECT_EQ(d.LogPath, "/var/log/node.log");
  EXPECT_EQ(d.MetricLogPath, "/tmp/metrics-*.json");
  EXPECT_TRUE(d.Flags.KeepBuffers);
  EXPECT_FALSE(d.Flags.SkipReg);
  EXPECT_FALSE(d.DisableStreaming);
  EXPECT_EQ(d.GwConnTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(d.GraphGenerator.GetDefaultNumTh(), 3);
  // Not configured above, so this is the default that NewParams fills in, carried through to the
  // generator.
  EXPECT_EQ(d.GraphGenerator.GetMinInputSize(), 4u);
  EXPECT_FLOAT_EQ(d.GraphGenerator.GetOutputThreshold(), 0.5f);
  // Module failures stop the node through the one shared handler.
  using Handler = void (*)(const std::string&, const std::string&, const Error&);
  // std::function::target returns a pointer only when the stored callable has exactly this type.
  // Wrapping the handler in a lambda would give null here, even if it behaved the same.
  const Handler* handler = d.GraphGenerator.GetErrorHandler().target<Handler>();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(*handler, &services::FatalGraphErrorHandler);

  // The local document keeps the group texts as configured ("0x", line
  // breaks, colons) and matches the independent known answers byte for
  // byte; full and partial are the same document.
  EXPECT_EQ(d.FullNDF.CMIX.Prime, "0xFFFFFFFFFFFFFFFFC90FDAA22168C234\n  C4C6628B80DC1CD129024E088A67CC74\n");
  EXPECT_EQ(d.FullNDF.E2E.Prime, "FF:FF:FF:FF:FF:FF:FF:C5");
  EXPECT_EQ(d.FullNDF, d.PartialNDF);
  // The row holds three hexadecimal columns: the JSON text, the document's hash and its serialized
  // form. at(0) throws if no "local" vector exists, instead of reading past the end.
  const auto row = testing::Vectors("tests/server/cmd/conf/local_ndf.txt", "local").at(0);
  auto json = d.FullNDF.Marshal();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(Hex(std::vector<std::uint8_t>(json->begin(), json->end())), row[0]);
  EXPECT_EQ(Hex(*dataStructures::GenerateNDFHash(d.FullNDF)), row[1]);
  EXPECT_EQ(Hex(d.FullNDF.Serialize()), row[2]);
}

TEST(ConvertToDefinition, ListensOnEveryInterfaceUnlessThePublicAddressIsLoopback) {
  struct Case {
    std::string address;
    std::string listen;
  };
  for (const Case& c : {Case{"10.1.2.3:11420", "0.0.0.0:11420"}, Case{"node.example:11420", "0.0.0.0:11420"},
                        Case{"127.0.0.1:11420", "127.0.0.1:11420"}, Case{"127.0.0.2:1", "127.0.0.2:1"},
                        Case{"localhost:5", "localhost:5"}, Case{"[::1]:7", "[::1]:7"}}) {
    Settings s = ConfigForLocalDocument();
    // The address list shrinks to one entry, so index must drop from 1 to 0 or the conversion
    // would report it as out of range.
    s["index"] = "0";
    s["node.addresses"] = "[\"" + c.address + "\"]";
    auto def = Convert(s);
    ASSERT_TRUE(def.has_value()) << c.address << ": " << def.error().Text();
    EXPECT_EQ(def->Address, c.listen) << c.address;
    // The address as configured is kept next to the one listened on.
    EXPECT_EQ(def->PublicAddress, c.address);
  }
}

TEST(ConvertToDefinition, WithoutCertificatesOrKeys) {
  Settings s = ConfigForLocalDocument();
  // The node's certificate and key have to go together, since either one alone is refused.
  // groups.cmix stays because it is required, while groups.e2e may be left out.
  for (const char* k : {"node.paths.cert", "node.paths.key", "gateways.paths.cert", "permissioning.paths.cert",
                        "groups.e2e"}) {
    s.erase(k);
  }
  s["index"] = "0";
  s["node.addresses"] = R"(["10.1.2.3:11420"])";
  // A given node.id wins over the derived one; 24 characters are 16 bytes,
  // padded with zeros.
  s["node.id"] = "AQIDBAUGBwgJCgsMDQ4PEA==";
  auto def = Convert(s);
  ASSERT_TRUE(def.has_value()) << def.error().Text();
  EXPECT_TRUE(def->TlsCert.empty());
  EXPECT_TRUE(def->TlsKey.empty());
  EXPECT_TRUE(def->PublicKey.Empty());
  EXPECT_TRUE(def->PrivateKey.Empty());
  EXPECT_TRUE(def->Permissioning.PublicKey.Empty());
  EXPECT_TRUE(def->Gateway.TlsCert.empty());
  // The suffix is added even to an empty path, so the result is not empty when no certificate is
  // configured.
  EXPECT_EQ(def->ServerCertPath, "-definition");
  EXPECT_EQ(def->GatewayCertPath, "-definition");
  EXPECT_EQ(def->Address, "0.0.0.0:11420");
  // Zero-initialised, so after the loop writes 1 to 16 into the first half, bytes 16 to 31 remain
  // the expected padding.
  std::array<std::uint8_t, 32> want{};
  for (int i = 0; i < 16; ++i) want[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(def->ID.Array(), want);
  // Without groups.e2e the document's E2E texts are empty.
  EXPECT_EQ(def->FullNDF.E2E, ndf::Group{});
  // Nodes has to be tested before it is dereferenced; the size check then makes element 0 below
  // valid.
  ASSERT_TRUE(def->FullNDF.Nodes && def->FullNDF.Nodes->size() == 1);
  EXPECT_EQ((*def->FullNDF.Nodes)[0].TlsCertificate, "");
}

// Each case starts from the working configuration and changes just what it needs, so the reported
// error can be traced to that change.
TEST(ConvertToDefinition, ConfigurationFaultsStopStartUp) {
  struct Case {
    const char* why;
    Settings changes;  // an empty value drops the key
    const char* error;  // the start of the error text
  };
  // Carries its own quotes because it is pasted into the document as a YAML value.
  const std::string missing = '"' + Testdata("no-such-file.pem") + '"';
  // Giving node.ids turns off derivation, so node.id must then be given too; cases aimed at a
  // later check supply "AQID" to get past that one. Index is 1 unless changed, so the broken
  // address is put second. Positions in messages count from 0: "B*UG" is the second entry and is
  // reported at index 1.
  const Case cases[] = {
      {"node.id not Base64", {{"node.id", "not*base64"}}, "Node ID failed to decode: illegal base64 data"},
      {"node.id empty while node.ids are given",
       {{"node.ids", R"(["AQID", "BAUG"])"}}, "Node ID failed to decode: node.id is empty"},
      {"a node.ids entry not Base64",
       {{"node.ids", R"(["AQID", "B*UG"])"}, {"node.id", "AQID"}},
       "One or more node IDs didn't base64 decode correctly: Node ID at index 1 failed to decode: "},
      {"more node.ids than node.addresses",
       {{"node.ids", R"(["AQID", "BAUG", "BwgJ"])"}, {"node.id", "AQID"}}, "node.ids has 3 entries"},
      {"index past node.addresses", {{"index", "2"}}, "index 2 is outside node.addresses (2 entries)"},
      {"negative index", {{"index", "-1"}}, "index -1 is outside node.addresses"},
      {"index past gateways.addresses",
       {{"gateways.addresses", R"(["gw0.example:22840"])"}}, "index 1 is outside gateways.addresses (1 entries)"},
      {"no gateways", {{"gateways.addresses", ""}}, "index 1 is outside gateways.addresses (0 entries)"},
      {"address without port",
       {{"node.addresses", R"(["a:1", "10.1.2.4"])"}, {"node.id", "AQID"}},
       "Unable to obtain port from address: address 10.1.2.4: missing port in address"},
      {"address with too many colons",
       {{"node.addresses", R"(["a:1", "::1:5"])"}, {"node.id", "AQID"}},
       "Unable to obtain port from address: address ::1:5: too many colons in address"},
      {"bracketed address without port",
       {{"node.addresses", R"(["a:1", "[::1]"])"}, {"node.id", "AQID"}},
       "Unable to obtain port from address: address [::1]: missing port in address"},
      {"node certificate unreadable", {{"node.paths.cert", missing}}, "Could not load TLS Cert: "},
      {"node key unreadable", {{"node.paths.key", missing}}, "Could not load TLS Key: "},
      {"certificate without key", {{"node.paths.key", ""}}, "Could not read tls key file: "},
      {"key without certificate", {{"node.paths.cert", ""}}, "Could not read tls cert file: "},
      {"node certificate that is a public key",
       {{"node.paths.cert", '"' + Testdata("rsa_public.pem") + '"'}},
       "Could not decode tls cert file into a tls cert: "},
      {"node certificate with an EC key",
       {{"node.paths.cert", '"' + Testdata("ec_cert.pem") + '"'}},
       "Could not decode tls cert file into a tls cert: "},
      {"node key that is a certificate",
       {{"node.paths.key", '"' + Testdata("rsa_cert.pem") + '"'}}, "Could not decode tls key from file: "},
      {"gateway certificate unreadable", {{"gateways.paths.cert", missing}}, "Could not load gateway TLS Cert: "},
      {"permissioning certificate unreadable",
       {{"permissioning.paths.cert", missing}}, "Could not load permissioning TLS Cert: "},
      {"permissioning certificate that is not one",
       {{"permissioning.paths.cert", '"' + Testdata("rsa_public.pem") + '"'}},
       "Could not decode permissioning tls cert file into a tls cert: "},
      {"cMix prime without generator",
       {{"groups.cmix", "{prime: \"17\"}"}}, "groups.cmix: Invalid Group Config (prime: true, generator: false"},
      {"no cMix group", {{"groups.cmix", ""}}, "groups.cmix: Invalid Group Config (prime: false, generator: false"},
      {"cMix prime with 0X",
       {{"groups.cmix", "{prime: \"0X17\", generator: \"5\"}"}}, "groups.cmix: invalid group prime: "},
      {"cMix prime not hexadecimal",
       {{"groups.cmix", "{prime: \"17 g\", generator: \"5\"}"}}, "groups.cmix: invalid group prime: "},
      {"cMix generator not hexadecimal",
       {{"groups.cmix", "{prime: \"17\", generator: \"five\"}"}}, "groups.cmix: invalid group generator: "},
      {"E2E prime without generator",
       {{"groups.e2e", "{prime: \"17\"}"}}, "groups.e2e: Invalid Group Config (prime: true, generator: false"},
  };
  for (const Case& c : cases) {
    Settings s = ConfigForLocalDocument();
    for (const auto& [k, v] : c.changes) {
      if (v.empty()) {
        s.erase(k);
      } else {
        // Adds the key if the base configuration lacks it, as with node.ids, and replaces it
        // otherwise.
        s[k] = v;
      }
    }
    auto def = Convert(s);
    // ASSERT is needed because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(def.has_value()) << c.why;
    // Comparing just the start leaves the detail after the prefix free to vary, such as the reason
    // a file could not be read.
    EXPECT_TRUE(def.error().Text().starts_with(c.error)) << c.why << ": " << def.error().Text();
  }
}

TEST(DatabaseAddress, ThisNodesEntry) {
  struct Case {
    const char* addresses;  // nullptr: the key is left out
    const char* index;
    std::optional<std::string> want;
    bool ok;
  };
  // A missing or empty list is a valid setup and gives success with no address. The index is
  // checked only when the list has entries: with one entry, both 1 and -1 are errors.
  const Case cases[] = {
      {nullptr, "1", std::nullopt, true},
      {"[]", "0", std::nullopt, true},
      {R"(["db0:5432", "db1:5432"])", "1", "db1:5432", true},
      {R"(["db0:5432"])", "1", std::nullopt, false},
      {R"(["db0:5432"])", "-1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Settings s = ConfigForLocalDocument();
    s["index"] = c.index;
    if (c.addresses) s["database.addresses"] = c.addresses;
    // Stops at the parameters because ConvertToDefinition would itself refuse an index of -1.
    auto p = ParamsOf(s);
    ASSERT_TRUE(p.has_value());
    auto got = DatabaseAddress(*p);
    ASSERT_EQ(got.has_value(), c.ok) << (c.addresses ? c.addresses : "none") << " " << c.index;
    if (c.ok) {
      // The result wraps an optional, so *got can be nullopt although the call succeeded.
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().Text().starts_with("index")) << got.error().Text();
    }
  }
}

TEST(Groups, TextsParseWithTheConfigurationRule) {
  // The first map is the cMix group and the second the E2E group; an empty map leaves that group
  // unconfigured.
  Groups bare{{{"prime", "C90FDAA22168C234C4C6628B80DC1CD1"}, {"generator", "2"}}, {}};
  // The same prime as above, written with a 0x prefix, mixed case, a line break, blanks and a
  // colon. Parsing has to drop all of these for the fingerprints to match.
  Groups written{{{"prime", "0xc90fdaa22168c234\n   C4C6628B:80DC1CD1\n"}, {"generator", " 0x02 "}}, {}};
  auto a = bare.GetCMix();
  auto b = written.GetCMix();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(a->GetFingerprint(), b->GetFingerprint());
  EXPECT_EQ(b->GetP().TextVerbose(16, 0), "c90fdaa22168c234c4c6628b80dc1cd1");

  // Only the lower-case prefix is recognised, so 0X is refused and not read as a digit and a stray
  // letter.
  Groups capitalX{{{"prime", "0XC90FDAA22168C234"}, {"generator", "2"}}, {}};
  EXPECT_FALSE(capitalX.GetCMix().has_value());
  Groups noGenerator{{{"prime", "17"}}, {}};
  auto e = noGenerator.GetCMix();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "Invalid Group Config (prime: true, generator: false");
  Groups e2e{{}, {{"prime", "17"}, {"generator", "5"}}};
  ASSERT_TRUE(e2e.GetE2E().has_value());
  // Group texts are hexadecimal even without a prefix: 17 is 1 * 16 + 7 = 23.
  EXPECT_EQ(e2e.GetE2E()->GetP().TextVerbose(10, 0), "23");
}

}  // namespace
}  // namespace corvane::conf
