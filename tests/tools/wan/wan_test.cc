// The local network across network namespaces with delayed links: the
// round times show the delay, a node cut off mid-round is named and the
// run ends, and nothing of the namespaces is left. Each test makes its own
// namespaces (skipped, with the reason, where they cannot be made); the
// node processes are the ones the runner starts and stops by pid.
//
// A run moves the test's thread into the run's host namespace, where gRPC
// starts its threads: each test runs in a process of its own (as CTest
// runs them), never two runs of gRPC in one process.
#include "tools/wan/wan.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "primitives/log/log.h"
#include "tools/localnet/process.h"
#include "tools/netns/netns.h"

namespace corvane::wan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class WanRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto available = netns::Available();
    if (!available) GTEST_SKIP() << available.error().Text();
    log::SetStdoutThreshold(log::Level::Fatal);
    char tmpl[] = "/tmp/corvane-wan-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    out_ = ::open_memstream(&buf_, &len_);
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    if (out_) std::fclose(out_);
    std::free(buf_);
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  localrun::Options Small() {
    localrun::Options o;
    o.Nodes = 3;
    o.Batch = 10;
    o.Rounds = 2;
    o.GroupBits = 2048;
    o.ServerBinary = CORVANE_BIN;
    o.BaseDir = base_;
    o.NodeTiming = {{"notStartedPause", "100ms"}, {"roundInputWait", "2s"}, {"roundInputWaitPerNode", "1s"}};
    o.IdleSample = 0ms;
    o.StartupLimit = 60s;
    o.RoundLimit = 60s;
    o.Out = out_;
    return o;
  }

  std::string Output() {
    std::fflush(out_);
    return std::string(buf_, len_);
  }

  // The run id the output names, and that nothing of the run is left: no
  // namespace, no state directory, no route.
  void ExpectNamespacesRemoved(const std::string& text) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(wide area: +run (cvn[0-9a-f]{6}) in (\S+):)"))) << text;
    const std::string run = m[1], subnet = m[2];
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      EXPECT_EQ(e.path().filename().string().rfind(run, 0), std::string::npos) << e.path() << " was left";
    }
    EXPECT_FALSE(fs::exists(fs::path("/run/corvane-netns") / run));
    const std::string routes = base_ + "/routes.txt";
    auto st = localrun::RunCommand({"/usr/sbin/ip", "-4", "route", "show", "table", "all"}, routes, 10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(ReadText(routes).find(subnet), std::string::npos) << ReadText(routes);
  }

  static void ExpectAllStopped(const localrun::Report& r) {
    ASSERT_EQ(r.Nodes.size(), 3u);
    for (const auto& n : r.Nodes) {
      ASSERT_GT(n.Pid, 0);
      EXPECT_EQ(::kill(n.Pid, 0), -1) << "node " << n.Index << " pid " << n.Pid << " still exists";
      EXPECT_EQ(errno, ESRCH);
    }
  }

  std::string base_;
  std::FILE* out_ = nullptr;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
};

// 25 ms one-way between nodes: every message still arrives, and realtime
// takes at least the node-to-node hand-overs it is made of (decrypt passes
// from node to node, then permute, four hops at the least across three
// nodes). Only that lower bound is asserted; the figures are printed.
TEST_F(WanRun, RoundTimesShowTheDelayBetweenNodes) {
  Options w;
  w.between = {25ms, 0us};
  localrun::Options o = Small();
  o.SampleRss = true;
  localrun::Report r = wan::Run(o, w);
  const std::string text = Output();
  ASSERT_TRUE(r.Ok) << r.Failure << "\n" << text;
  ASSERT_EQ(r.Rounds.size(), 2u);
  for (const auto& row : r.Rounds) {
    EXPECT_EQ(row.Delivered, 10u);
    EXPECT_EQ(row.Lost, 0u);
    EXPECT_GE(row.RealtimeMs, 4 * 25.0) << text;
    ASSERT_EQ(row.RssKiB.size(), 3u);
    for (auto kib : row.RssKiB) EXPECT_GT(kib, 1024u);
  }
  EXPECT_NE(text.find("RSS MiB by node"), std::string::npos) << text;
  std::cout << text;
  for (const auto& n : r.Nodes) EXPECT_EQ(n.Ending, "stopped by SIGTERM (exit status 0)") << n.Index;
  ExpectAllStopped(r);
  ExpectNamespacesRemoved(text);
}

// Node 1 is cut off as it begins realtime decrypt of round 1: the run names
// it and shows its log; a node whose phase had begun stops at its phase
// time limit, one idle in the round that cannot go on (its phase never
// began) when the runner stops it; nothing is left running or made.
TEST_F(WanRun, PartitionedNodeMidRoundIsNamedAndTheRunEnds) {
  Options w;
  w.between = {25ms, 0us};
  w.PartitionNode = 1;
  w.PartitionRound = 1;
  w.PartitionPhase = "RealDecrypt";
  localrun::Report r = wan::Run(Small(), w);
  const std::string text = Output();
  ASSERT_FALSE(r.Ok) << text;
  EXPECT_EQ(r.FailedNode, 1) << r.Failure;
  EXPECT_NE(r.Failure.find("node 1 ("), std::string::npos) << r.Failure;
  EXPECT_NE(r.Failure.find("cut off from the network"), std::string::npos) << r.Failure;
  EXPECT_FALSE(r.FailedLogTail.empty());
  ASSERT_EQ(r.Nodes.size(), 3u);
  EXPECT_NE(ReadText(r.Nodes[1].LogPath).find("RID 1 Beginning execution of Phase \"RealDecrypt\""), std::string::npos)
      << r.Nodes[1].LogPath;
  EXPECT_NE(text.find("last lines of node 1's log"), std::string::npos) << text;
  EXPECT_NE(text.find("after the partition"), std::string::npos) << text;
  EXPECT_GE(r.KillToEndSeconds, 0) << text;
  EXPECT_TRUE(r.Rounds.empty());
  ASSERT_EQ(r.Nodes.size(), 3u);
  // Every node ended in one of the node's own ways: on its own at a time
  // limit, or when the runner stopped it, cleanly or by the node's stop on
  // a transmission to the cut node that failed then (a FATAL or ERROR line,
  // then the abort); a graceful stop still waiting on the healed link when
  // the runner's deadline passed is ended by the runner. Nothing else (no
  // crash).
  for (const auto& n : r.Nodes) {
    if (n.Ending == "stopped by SIGTERM (exit status 0)") continue;
    if (n.KilledByRunner) {
      EXPECT_NE(n.Ending.find("killed by signal 9 (Killed)"), std::string::npos) << n.Index << ": " << n.Ending;
      continue;
    }
    EXPECT_NE(n.Ending.find("exit status 2"), std::string::npos) << n.Index << ": " << n.Ending;
    const std::string log = ReadText(n.LogPath);
    EXPECT_TRUE(log.find("FATAL ") != std::string::npos || log.find("ERROR ") != std::string::npos) << n.LogPath;
  }
  std::cout << text.substr(0, text.find("last lines"));
  ExpectAllStopped(r);
  ExpectNamespacesRemoved(text);
  EXPECT_TRUE(r.DirKept);
}

// Options refused before anything is made.
TEST(WanOptions, BadOptionsAreRefusedBeforeAnythingStarts) {
  const std::string dir = fs::temp_directory_path() / "corvane-wan-options.txt";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--wan", "soon"}, "--wan"},
      {{"--wan", "25ms:30ms"}, "jitter above the delay"},
      {{"--partition-node", "1"}, "--partition-node needs --wan"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{CORVANE_BIN, "localnet", "-g", "2048", "-b", "10", "-r", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto status = localrun::RunCommand(argv, dir, 30s);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_FALSE(localrun::CleanExit(*status)) << c.says;
    const std::string text = ReadText(dir);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("certificates:"), std::string::npos) << text;
  }
  fs::remove(dir);
  localrun::Options o;
  o.Nodes = 2;
  o.Out = nullptr;
  Options w;
  w.PartitionNode = 2;
  EXPECT_FALSE(wan::Run(o, w).Ok);
}

}  // namespace
}  // namespace corvane::wan
