/*
 * Tests a YAML-backed Config and NewParams, which turns a Config into typed server parameters.
 * Documents mostly enter through Load and are then queried by dotted key, or passed on to
 * NewParams and compared field by field. Values can also come from bound options and the process
 * environment, and the tests pin which source wins and when a lookup falls back to zero or a
 * default. The environment is shared by the whole process, so tests that touch it hold a ScopedEnv
 * for as long as the variable is needed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "primitives/utils/cpu.h"
#include "server/cmd/conf/config.h"
#include "server/cmd/conf/params.h"

namespace corvane::conf {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed read
// the caller still receives a Config and carries on.
Config Load(const std::string& yaml) {
  Config c;
  auto s = c.ReadConfig(yaml);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return c;
}

// Sets an environment variable for the scope of a test.
struct ScopedEnv {
  std::string name;
  // The last argument of setenv makes it overwrite a value that is already there. The destructor
  // removes the variable and does not put an earlier value back.
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

TEST(Config, KeysIgnoreCaseAndDotsNameNestedMappings) {
  Config c = Load(R"(
Node:
  PATHS:
    Cert: /a/cert.pem
  addresses: ["1.2.3.4:1", "1.2.3.4:2"]
database.name: flatname
permissioning:
  registrationCode: abc
)");
  EXPECT_EQ(c.GetString("node.paths.cert"), "/a/cert.pem");
  EXPECT_EQ(c.GetString("NODE.Paths.CERT"), "/a/cert.pem");
  // A literal dot in a top-level key is reached by the same dotted path as a nested mapping. The
  // definition tests build their whole configuration on this.
  EXPECT_EQ(c.GetString("database.name"), "flatname");
  EXPECT_EQ(c.GetString("permissioning.registrationcode"), "abc");
  EXPECT_EQ(c.GetStringSlice("node.addresses"), (std::vector<std::string>{"1.2.3.4:1", "1.2.3.4:2"}));
  EXPECT_TRUE(c.IsSet("node.paths.cert"));
  EXPECT_FALSE(c.IsSet("node.paths.key"));
  // Leaves are listed, not the mappings above them, so node.paths itself is absent. Names come out
  // in lower case and sorted, whatever their order in the document, and a sequence counts as one
  // leaf.
  EXPECT_EQ(c.AllKeys(), (std::vector<std::string>{"database.name", "node.addresses",
                                                   "node.paths.cert",
                                                   "permissioning.registrationcode"}));
}

// The typed getters have no error channel: a value that does not convert reads as the type's zero,
// just like a missing key. Callers who must tell the two apart need IsSet or the text.
TEST(Config, TypedReads) {
  Config c = Load(R"(
int: 42
hex: 0x10
neg: -3
notnum: twelve
float: 2.75
quoted: "7"
zerodec: "10.00"
yes: yes
t: true
one: 1
word: maybe
list: a b   c
seq: [x, 1, true]
map: {Prime: "0xAB", generator: 2}
dur: 250ms
empty:
)");
  struct IntCase {
    const char* key;
    std::int64_t i;
    std::uint64_t u;
  };
  // Hexadecimal 0x10 reads as 16, 2.75 is cut to 2, and the quoted "10.00" still reads as 10. An
  // unsigned read of -3 gives 0 and does not wrap to a huge number.
  const IntCase ints[] = {
      {"int", 42, 42}, {"hex", 16, 16},   {"neg", -3, 0},    {"notnum", 0, 0},  {"float", 2, 2},
      {"quoted", 7, 7}, {"zerodec", 10, 10}, {"missing", 0, 0}, {"empty", 0, 0}, {"list", 0, 0},
  };
  for (const auto& k : ints) {
    EXPECT_EQ(c.GetInt(k.key), k.i) << k.key;
    EXPECT_EQ(c.GetUint(k.key), k.u) << k.key;
  }
  EXPECT_TRUE(c.GetBool("yes"));
  EXPECT_TRUE(c.GetBool("t"));
  EXPECT_TRUE(c.GetBool("one"));
  EXPECT_FALSE(c.GetBool("word"));
  EXPECT_FALSE(c.GetBool("missing"));
  EXPECT_DOUBLE_EQ(c.GetFloat64("float"), 2.75);
  EXPECT_DOUBLE_EQ(c.GetFloat64("notnum"), 0);
  // A plain scalar is split at runs of blanks, so the three spaces before c produce no empty
  // entries.
  EXPECT_EQ(c.GetStringSlice("list"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.GetStringSlice("seq"), (std::vector<std::string>{"x", "1", "true"}));
  EXPECT_TRUE(c.GetStringSlice("missing").empty());
  auto m = c.GetStringMapString("map");
  // Lower-casing applies to the keys of the mapping and not to its values: Prime becomes prime
  // while 0xAB keeps its capitals.
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"prime", "0xAB"}, {"generator", "2"}}));
  EXPECT_EQ(c.GetString("missing"), "");
  EXPECT_EQ(c.GetString("empty"), "");
  // A key with a null value counts as not set, although it is written in the document.
  EXPECT_FALSE(c.IsSet("empty"));
  EXPECT_EQ(c.GetDuration("dur"), 250ms);
  EXPECT_EQ(c.GetDuration("notnum"), 0ns);
  EXPECT_EQ(c.ValueText("seq"), "[x 1 true]");
  // Mapping keys print in sorted order, so generator comes before prime even though the document
  // lists them the other way round.
  EXPECT_EQ(c.ValueText("map"), "map[generator:2 prime:0xAB]");
}

// Nine levels of ten aliases each: a billion nodes once expanded.
std::string ManyAliases() {
  std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level i refers ten times to level i-1, as in "l1: &l1 [*l0, *l0, ...]". The text stays short
  // while its expansion grows tenfold per level, so a reader has to bound the expanded size and
  // not the file size.
  for (int i = 1; i <= 9; ++i) {
    yaml += fmt::format("l{}: &l{} [", i, i);
    for (int k = 0; k < 10; ++k) yaml += fmt::format("{}*l{}", k ? ", " : "", i - 1);
    yaml += "]\n";
  }
  return yaml;
}

TEST(Config, MalformedFiles) {
  struct Case {
    const char* name;
    std::string yaml;
    bool ok;
  };
  // A finite alias is accepted, but one that contains itself could never be fully expanded and
  // must be refused. An empty or comment-only document is a valid configuration without keys,
  // whereas a list or scalar at the top has no keys to look up.
  const Case cases[] = {
      {"aliases", "a: &x [1, 2]\nb: *x\nnode: {ids: *x}\n", true},
      {"sequence holding itself", "node: {ids: &x [a, *x]}\n", false},
      {"mapping holding itself", "a: &x {b: *x}\n", false},
      {"excessive aliasing", ManyAliases(), false},
      {"empty", "", true},
      {"comments only", "# nothing\n", true},
      {"unbalanced", "a: [1, 2\n", false},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", false},
      {"top-level list", "- a\n- b\n", false},
      {"top-level scalar", "hello\n", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto s = cfg.ReadConfig(c.yaml);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // check.
      EXPECT_EQ(s.error().Text().rfind("While parsing config: ", 0), 0u) << s.error().Text();
    }
  }
  Config cfg;
  cfg.SetConfigFile("/nonexistent/dir/server.yaml");
  auto s = cfg.ReadInConfig();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "open /nonexistent/dir/server.yaml: No such file or directory");
}

// Copies of a configuration share its YAML tree; reading a document into
// one used to write through yaml-cpp's node assignment into the tree the
// other copies hold (found by the fuzz target: a later refused document
// seemed to have emptied the configuration).
TEST(Config, ReadingIntoACopyLeavesTheOriginal) {
  Config original;
  ASSERT_TRUE(original.ReadConfig("index: 1\nnode:\n  id: first\n"));
  // The documents replace a scalar, clear everything and replace a nested value, so a write into
  // the shared tree would show up at the top level or below it.
  for (const char* doc : {"index: 2\n", "{}\n", "node: {id: second}\n"}) {
    Config copy = original;
    ASSERT_TRUE(copy.ReadConfig(doc)) << doc;
    EXPECT_EQ(original.GetInt("index"), 1) << doc;
    EXPECT_EQ(original.GetString("node.id"), "first") << doc;
    // Assignment is checked separately because it runs different code from the copy construction
    // above.
    Config assigned;
    assigned = original;
    ASSERT_TRUE(assigned.ReadConfig(doc)) << doc;
    EXPECT_EQ(original.GetString("node.id"), "first") << doc;
  }
}

// Expected order, strongest first: an option that was given, a non-empty environment variable, the
// file, the option's default.
TEST(Config, PrecedenceOfOptionEnvironmentFileAndDefault) {
  Config c = Load("index: 0\ndatabase:\n  name: fromfile\n");
  bool given = false;
  std::string value = "5";
  // The first callable tells whether the option was given and the second supplies its text. Both
  // capture by reference, so changing the locals later changes the lookup without binding again.
  ASSERT_TRUE(c.BindFlag("index", {[&] { return given; }, [&] { return value; }}).has_value());
  ASSERT_TRUE(c.BindFlag("logLevel", {[] { return false; }, [] { return std::string("1"); }}).has_value());

  // Without overrides the file wins over the option's default.
  EXPECT_EQ(c.GetInt("index"), 0);
  EXPECT_EQ(c.GetUint("loglevel"), 1u);  // default only
  // An option's default can be read but does not make the key count as set.
  EXPECT_FALSE(c.IsSet("logLevel"));

  // The variable name is the key in upper case with its dot kept: database.name is looked up as
  // DATABASE.NAME.
  ScopedEnv idx("INDEX", "2");
  ScopedEnv name("DATABASE.NAME", "fromenv");
  ScopedEnv empty("DATABASE.USERNAME", "");
  EXPECT_EQ(c.GetInt("index"), 0) << "environment is off until AutomaticEnv";
  c.AutomaticEnv();
  EXPECT_EQ(c.GetInt("index"), 2);
  EXPECT_EQ(c.GetString("database.name"), "fromenv");
  EXPECT_FALSE(c.IsSet("database.username")) << "an empty variable does not count";

  given = true;
  value = "3";
  EXPECT_EQ(c.GetInt("index"), 3);
  EXPECT_TRUE(c.IsSet("logLevel") == false);
  EXPECT_FALSE(c.BindFlag("", {[] { return false; }, [] { return std::string(); }}).has_value());
}

TEST(Params, DefaultsAndZeroValues) {
  struct Case {
    const char* yaml;
    std::uint64_t rng;
    std::uint32_t minInput;
    std::uint32_t outputSize;
    std::uint8_t numTh;
    std::chrono::nanoseconds gw;
  };
  // Narrowed to eight bits like the thread count it is compared with.
  const auto cores = static_cast<std::uint8_t>(utils::NumCPU());
  // Zero and unparsable values get the same defaults as missing keys. The thread count is narrowed
  // to eight bits before the zero test: 256 becomes 0 and falls back to the core count, while 258
  // becomes 2 and is kept. A bare timeout number is in milliseconds, so 1500 means 1.5 seconds.
  const Case cases[] = {
      {"{}", 10000, 4, 4, cores, 9113904000s},
      {"rngScalingFactor: 0\ngraphgen: {mininputsize: 0, outputsize: 0, defaultNumTh: 0}\n"
       "GatewayConnectionTimeout: 0",
       10000, 4, 4, cores, 9113904000s},
      {"rngScalingFactor: 7\ngraphgen: {mininputsize: 9, outputsize: 3, defaultNumTh: 5}\n"
       "GatewayConnectionTimeout: 1500",
       7, 9, 3, 5, 1500ms},
      {"graphgen: {defaultNumTh: 256}", 10000, 4, 4, cores, 9113904000s},
      {"graphgen: {defaultNumTh: 258}", 10000, 4, 4, 2, 9113904000s},
      {"rngScalingFactor: lots\nGatewayConnectionTimeout: soon", 10000, 4, 4, cores, 9113904000s},
      // Far beyond the duration range: the longest duration, not a wrap.
      {"GatewayConnectionTimeout: 18000000000000000000", 10000, 4, 4, cores,
       std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto p = NewParams(Load(c.yaml));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->RngScalingFactor, c.rng);
    EXPECT_EQ(p->GraphGen.minInputSize, c.minInput);
    EXPECT_EQ(p->GraphGen.outputSize, c.outputSize);
    EXPECT_EQ(p->GraphGen.defaultNumTh, c.numTh);
    EXPECT_EQ(p->GWConnTimeout, c.gw);
  }
}

TEST(Params, EveryKeyIsRead) {
  auto p = NewParams(Load(R"(
index: 1
skipReg: true
verbose: true
keepBuffers: true
useGpu: true
node:
  id: GIVEN
  ids: [a, b]
  paths: {cert: nc, key: nk, log: nl}
  addresses: ["n:1"]
database: {name: db, username: u, password: secret, addresses: ["d:1", "d:2"]}
gateways: {paths: {cert: gc}, addresses: "g:1 g:2"}
permissioning: {paths: {cert: pc}, address: "p:1", registrationCode: code}
graphgen: {outputthreshold: 0.5}
groups:
  cmix: {prime: "0x17", generator: "0x2"}
  e2e: {prime: "0x13", generator: "0x3"}
metrics: {log: "/tmp/m-*.json"}
)"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Index, 1);
  EXPECT_TRUE(p->SkipReg && p->Verbose && p->KeepBuffers && p->UseGPU);
  EXPECT_FALSE(p->DisableStreaming);
  EXPECT_EQ(p->Node.Id, "GIVEN");
  EXPECT_EQ(p->Node.Ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->Node.Paths.Cert, "nc");
  EXPECT_EQ(p->Node.Paths.Key, "nk");
  EXPECT_EQ(p->Node.Paths.Log, "nl");
  // The certificate paths are also kept as the starting point for the definition's own paths;
  // ConvertToDefinition adds "-definition" to them.
  EXPECT_EQ(p->ServerCertPath, "nc");
  EXPECT_EQ(p->Database.Password, "secret");
  EXPECT_EQ(p->Database.Addresses, (std::vector<std::string>{"d:1", "d:2"}));
  EXPECT_EQ(p->Gateways.Addresses, (std::vector<std::string>{"g:1", "g:2"}));
  EXPECT_EQ(p->GatewayCertPath, "gc");
  EXPECT_EQ(p->Permissioning.Paths.Cert, "pc");
  EXPECT_EQ(p->Permissioning.Address, "p:1");
  EXPECT_EQ(p->Permissioning.RegistrationCode, "code");
  EXPECT_FLOAT_EQ(p->GraphGen.outputThreshold, 0.5f);
  EXPECT_EQ(p->Groups.CMix.at("prime"), "0x17");
  EXPECT_EQ(p->Groups.E2E.at("generator"), "0x3");
  EXPECT_EQ(p->Metrics.Log, "/tmp/m-*.json");

  // Describe produces text fit for a log, so the password and registration code must not appear in
  // it. The default timeout prints in hours: 9113904000 s / 3600 = 2531640 h.
  std::string d = Describe(*p);
  EXPECT_EQ(d.find("secret"), std::string::npos) << d;
  EXPECT_EQ(d.find("code}"), std::string::npos) << d;
  EXPECT_NE(d.find("Password:[redacted]"), std::string::npos) << d;
  EXPECT_NE(d.find("GWConnTimeout:2531640h0m0s"), std::string::npos) << d;
}

// Known answers from node_ids.py (hashlib BLAKE2b, digest_size=32).
TEST(Params, DerivedNodeIds) {
  const std::string id0 = "54wAW7dL1nr9CCycIf5D9V9anb+a1UdlsZlrmwXkrfs=";
  const std::string id1 = "JixLDeiPM1DGy0A8AzRiDl9nr/t5QTjslwRzBtxc0bY=";
  EXPECT_EQ(NodeIdFromAddress(""), "DldRwCblQ7Loqy6wYJnaodHl30d3j3eH+qtFzfEv46g=");

  auto p = NewParams(Load("index: 1\nnode:\n  addresses: [\"0.0.0.0:11420\", \"0.0.0.0:11421\"]\n"));
  ASSERT_TRUE(p.has_value());
  // With no node.ids given, one id is derived per address in list order, and index then picks this
  // node's own.
  EXPECT_EQ(p->Node.Ids, (std::vector<std::string>{id0, id1}));
  EXPECT_EQ(p->Node.Id, id1);
  // A 32-byte digest takes 11 Base64 groups of 4 characters, padding included, hence 44.
  EXPECT_EQ(p->Node.Ids[0].size(), 44u);

  p = NewParams(Load("index: 1\nnode:\n  id: mine\n  addresses: [\"0.0.0.0:11420\", \"0.0.0.0:11421\"]\n"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Node.Id, "mine");
  // A given node.id replaces this node's own id but leaves the derived list as it was.
  EXPECT_EQ(p->Node.Ids, (std::vector<std::string>{id0, id1}));

  // An index past the list leaves the id empty.
  p = NewParams(Load("index: 5\nnode:\n  addresses: [\"0.0.0.0:11420\"]\n"));
  // NewParams accepts the index; the range error is raised later by ConvertToDefinition.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Node.Id, "");
}

TEST(Params, EnvironmentAndOptionOverrideIndex) {
  Config c = Load("index: 0\n");
  bool given = false;
  ASSERT_TRUE(c.BindFlag("index", {[&] { return given; }, [] { return std::string("3"); }}).has_value());
  // Switched on before INDEX exists, so the variable must be looked up at each read and not
  // captured here.
  c.AutomaticEnv();
  ScopedEnv idx("INDEX", "2");
  EXPECT_EQ(NewParams(c)->Index, 2);
  given = true;
  EXPECT_EQ(NewParams(c)->Index, 3);
}

}  // namespace
}  // namespace corvane::conf
