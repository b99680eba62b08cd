// `corvane benchmark --network` end to end at the smallest useful size: three
// networked nodes on 127.0.0.1, one round of four slots in the 2048-bit
// group, two clients registered through the gateways. Kept to one round so
// that it stays cheap; it exists so that the option cannot rot.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/cmd/benchmark.h"
#include "tools/netbench/benchmark.h"

namespace corvane::cmd {
namespace {

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

TEST(NetworkBenchmarkTest, RunsBothNetworksAndPrintsEveryFigure) {
  BenchmarkOptions o;
  o.batch = 4;
  o.numNodes = 3;
  o.iterations = 1;
  o.groupBits = 2048;
  o.network = true;
  o.registered = 2;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto st = RunBenchmark(o, out);
  const std::string text = readAll(out);
  std::fclose(out);
  ASSERT_TRUE(st.has_value()) << st.error().Full() << "\n" << text;
  // The in-process lines, then the side-by-side table and the networked
  // figures; the round's plaintexts all came out (the run checks them).
  for (const char* want : {"Precomp took an average of", "phase PrecompGeneration", "phase RealPermute",
                           "precomputation", "realtime (median)", "log bytes per round",
                           "Realtime latency, gateway's PostNewBatch", "over 1 rounds",
                           "Bytes on the wire", "over 2 clients", "Log bytes per round at the default level"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST(NetworkBenchmarkTest, RefusesSettingsItCannotRun) {
  netbench::BenchmarkConfig cfg;
  cfg.Network.Rounds = 0;
  EXPECT_FALSE(netbench::RunBenchmark(cfg).has_value());
  cfg.Network.Rounds = 1;
  cfg.Network.GroupBits = 1024;
  EXPECT_FALSE(netbench::RunBenchmark(cfg).has_value());
  cfg.Network.GroupBits = 2048;
  cfg.Network.Nodes = 0;
  EXPECT_FALSE(netbench::RunBenchmark(cfg).has_value());
}

}  // namespace
}  // namespace corvane::cmd
