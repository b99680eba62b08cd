// Whole local networks: `corvane server` processes with TLS on 127.0.0.1,
// the stand-ins in this process, three rounds of ten messages in the
// 2048-bit group. The nodes' own time limits hold, except the pause of
// NOT_STARTED, shortened through the configuration's timing key. Every
// run stops the processes it started by their pids; the runner's own
// limits bound every wait.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "primitives/log/log.h"
#include "tools/localnet/process.h"
#include "tools/localnet/runner.h"
#include "tools/localnet/small_disk.h"

namespace corvane::localrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool PostgresInstalled() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "initdb")) return true;
  }
  return false;
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The small network of every test, its output kept for the failure
// messages.
class LocalnetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetStdoutThreshold(log::Level::Fatal);
    char tmpl[] = "/tmp/corvane-localnet-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    out_ = ::open_memstream(&buf_, &len_);
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    if (out_) std::fclose(out_);
    std::free(buf_);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  Options Small() {
    Options o;
    o.Nodes = 3;
    o.Batch = 10;
    o.Rounds = 3;
    o.GroupBits = 2048;
    o.ServerBinary = CORVANE_BIN;
    o.BaseDir = base_;
    // A round standing still gives up after 2 s + 1 s a node (5 s) rather
    // than 25 s.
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

  // Every node process is gone (none left running, none a zombie of ours).
  static void ExpectAllStopped(const Report& r) {
    ASSERT_EQ(r.Nodes.size(), 3u);
    for (const auto& n : r.Nodes) {
      ASSERT_GT(n.Pid, 0);
      EXPECT_EQ(::kill(n.Pid, 0), -1) << "node " << n.Index << " pid " << n.Pid << " still exists";
      EXPECT_EQ(errno, ESRCH);
    }
  }

  static bool StoppedCleanly(const NodeOutcome& n) { return n.Ending == "stopped by SIGTERM (exit status 0)"; }

  std::string base_;
  std::FILE* out_ = nullptr;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
};

// What an operator runs: the command, its stage lines, the table with every
// message delivered, exit status 0, and no directory left behind.
TEST_F(LocalnetRun, CommandDeliversEveryMessageAndPrintsTheTable) {
  const std::string outPath = base_ + "/command.txt";
  auto child = Child::Spawn({CORVANE_BIN, "localnet", "-g", "2048", "-b", "10", "-r", "3", "--timing",
                             "notStartedPause=100ms"},
                            outPath, base_, {"TMPDIR=" + base_});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  const bool ended = child->WaitExit(240s);
  if (!ended) child->Stop(10s);
  const std::string text = ReadText(outPath);
  ASSERT_TRUE(ended) << text;
  ASSERT_TRUE(child->Status().has_value());
  EXPECT_TRUE(CleanExit(*child->Status())) << DescribeStatus(*child->Status()) << "\n" << text;

  for (const char* stage : {"certificates:", "start-up:", "registration:", "rounds:"}) {
    EXPECT_NE(text.find(std::string("\n") + stage), std::string::npos) << stage << "\n" << text;
  }
  EXPECT_NE(text.find("round  topology      precomp s to realtime ms realtime ms   sent delivered  lost  node logs"),
            std::string::npos)
      << text;
  // One row per round: its number, the topology rotated by one each round,
  // the gap from precomputation to realtime read from the metrics, 10
  // sent, 10 delivered, 0 lost.
  const std::regex row(
      R"(\n +([123])  ([0-2]),([0-2]),([0-2]) +[0-9.]+ +[0-9]+\.[0-9] +[0-9.]+ +10 +10 +0  \S+node\*/node\.log)");
  int rows = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    const int round = std::stoi((*it)[1]);
    EXPECT_EQ(std::stoi((*it)[2]), (round - 1) % 3) << it->str();
    ++rows;
  }
  EXPECT_EQ(rows, 3) << text;
  EXPECT_NE(text.find("every message delivered"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(3 rounds in [0-9.]+ s \([0-9.]+ rounds per minute, [0-9]+ messages per second\))")))
      << text;
  // No configuration is needed, so nothing is said of a missing one.
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  for (const auto& e : fs::directory_iterator(base_)) {
    EXPECT_EQ(e.path().filename().string().rfind("corvane-localnet-", 0), std::string::npos)
        << e.path() << " was left behind";
  }
}

// A runner killed with SIGKILL cannot stop its nodes: the kernel does,
// since each node dies with the runner. This process takes in the orphans
// (a child subreaper) to see how each ended.
TEST_F(LocalnetRun, KilledRunnerTakesEveryNodeWithIt) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno);
  struct NoSubreaper {
    ~NoSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  const std::string outPath = base_ + "/command.txt";
  auto runner = Child::Spawn({CORVANE_BIN, "localnet", "-g", "2048", "-b", "10", "-r", "0", "--timing",
                              "notStartedPause=100ms"},
                             outPath, base_, {"TMPDIR=" + base_});
  ASSERT_TRUE(runner.has_value()) << runner.error().Text();
  // Until every node is WAITING: all three started and running.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (ReadText(outPath).find("\nstart-up:") == std::string::npos && !runner->Exited() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<pid_t> nodes = ChildrenOf(runner->Pid());
  const bool up = !runner->Exited() && ReadText(outPath).find("\nstart-up:") != std::string::npos;
  if (!up) runner->Stop(10s);
  ASSERT_TRUE(up) << ReadText(outPath);
  ASSERT_EQ(nodes.size(), 3u) << ReadText(outPath);

  ASSERT_EQ(::kill(runner->Pid(), SIGKILL), 0);
  ASSERT_TRUE(runner->WaitExit(10s));
  // Each node comes to this process once the runner is gone; it must have
  // been killed at once, not left to end on its own (a node that loses
  // its permissioning server ends in a while, if at all).
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (pid_t pid : nodes) {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, WNOHANG)) != pid && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    if (got != pid) {
      ADD_FAILURE() << "node pid " << pid << " still runs 10 s after its runner was killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "node pid " << pid << ": "
                                                                     << DescribeStatus(status);
  }
}

TEST_F(LocalnetRun, PostgresRegistryDeliversEveryMessage) {
  if (!PostgresInstalled()) GTEST_SKIP() << "no PostgreSQL server installed";
  Options o = Small();
  o.Postgres = true;
  o.Keep = true;
  Report r = localrun::Run(o);
  ASSERT_TRUE(r.Ok) << r.Failure << "\n" << Output();
  ASSERT_EQ(r.Rounds.size(), 3u);
  for (const auto& row : r.Rounds) {
    EXPECT_EQ(row.Sent, 10u);
    EXPECT_EQ(row.Delivered, 10u);
    EXPECT_EQ(row.Lost, 0u);
    ASSERT_EQ(row.Topology.size(), 3u);
    EXPECT_EQ(row.Topology[0], static_cast<int>((row.ID - 1) % 3));
  }
  ExpectAllStopped(r);
  for (const auto& n : r.Nodes) {
    EXPECT_TRUE(StoppedCleanly(n)) << n.Ending;
    const std::string log = ReadText(n.LogPath);
    EXPECT_NE(log.find("Using database backend for UserRegistry!"), std::string::npos) << n.LogPath;
  }
  EXPECT_TRUE(r.DirKept);
}

// The database is down when the nodes start: each falls back to the
// in-memory registry, and the clients registered there get every message
// through.
TEST_F(LocalnetRun, DatabaseDownAtStartFallsBackToMemoryAndDelivers) {
  Options o = Small();
  o.Inject.DatabaseDown = true;
  o.Keep = true;
  Report r = localrun::Run(o);
  ASSERT_TRUE(r.Ok) << r.Failure << "\n" << Output();
  ASSERT_EQ(r.Rounds.size(), 3u);
  for (const auto& row : r.Rounds) {
    EXPECT_EQ(row.Delivered, 10u);
    // Read from the first node's metrics file of the round.
    EXPECT_GE(row.ToRealtimeMs, 0.0) << "round " << row.ID;
    EXPECT_LT(row.ToRealtimeMs, 60000.0) << "round " << row.ID;
  }
  ExpectAllStopped(r);
  for (const auto& n : r.Nodes) {
    const std::string log = ReadText(n.LogPath);
    EXPECT_NE(log.find("Unable to initalize database backend"), std::string::npos) << n.LogPath;
    EXPECT_NE(log.find("Using map backend for UserRegistry!"), std::string::npos) << n.LogPath;
  }
}

// Node 1 is killed as it begins a phase of round 1. The run names it and
// shows its log; the others end on their own, each within its bound (a
// failed transmission, a phase past its time limit, a round standing
// still past its round watch), never left to the runner; nothing is left
// running.
class NodeKilled : public LocalnetRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(NodeKilled, IsNamedAndEveryOtherNodeEndsOnItsOwn) {
  Options o = Small();
  o.Inject.KillNode = 1;
  o.Inject.KillRound = 1;
  o.Inject.KillPhase = GetParam();
  Report r = localrun::Run(o);
  const std::string text = Output();
  ASSERT_FALSE(r.Ok) << text;
  EXPECT_EQ(r.FailedNode, 1) << r.Failure;
  EXPECT_NE(r.Failure.find("node 1 ("), std::string::npos) << r.Failure;
  EXPECT_NE(r.Failure.find("killed by the runner"), std::string::npos) << r.Failure;
  EXPECT_NE(r.FailedLogTail.find(std::string("RID 1 Beginning execution of Phase \"") + GetParam() + "\""),
            std::string::npos)
      << r.FailedLogTail;
  EXPECT_NE(text.find("last lines of node 1's log"), std::string::npos) << text;
  EXPECT_GE(r.KillToEndSeconds, 0) << text;
  ASSERT_EQ(r.Nodes.size(), 3u);
  EXPECT_TRUE(r.Nodes[1].KilledByRunner);
  for (int i : {0, 2}) {
    const auto& n = r.Nodes[static_cast<std::size_t>(i)];
    EXPECT_TRUE(n.EndedOnItsOwn) << "node " << i << ": " << n.Ending << "\n" << text;
    if (n.EndedOnItsOwn) {
      // It stopped the way the node stops: a FATAL or ERROR line, then the
      // abort.
      const std::string log = ReadText(n.LogPath);
      EXPECT_TRUE(log.find("FATAL ") != std::string::npos || log.find("ERROR ") != std::string::npos) << n.LogPath;
      EXPECT_EQ(n.Ending, "ended on its own (exit status 2)");
    }
  }
  ExpectAllStopped(r);
  EXPECT_TRUE(r.DirKept);
}

// A phase that streams, the share's unary hand-over and the realtime batch.
INSTANTIATE_TEST_SUITE_P(Phases, NodeKilled, ::testing::Values("PrecompDecrypt", "PrecompShare", "RealDecrypt"));

// Node 1 killed after round 1 and started again with its configuration:
// it skips registration, learns the rounds that ran without it from its
// first poll without joining them, is scheduled again once WAITING, and
// rounds 2 and 3 deliver every message with it.
TEST_F(LocalnetRun, RestartedNodeRejoinsAndLaterRoundsDeliver) {
  Options o = Small();
  o.Inject.RestartNode = 1;
  o.Inject.RestartRound = 1;
  Report r = localrun::Run(o);
  const std::string text = Output();
  ASSERT_TRUE(r.Ok) << r.Failure << "\n" << text;
  ASSERT_EQ(r.Rounds.size(), 3u) << text;
  for (const auto& row : r.Rounds) EXPECT_EQ(row.Delivered, 10u) << "round " << row.ID;
  EXPECT_GT(r.RestartToWaitingSeconds, 0) << text;
  EXPECT_GT(r.RestartToRoundSeconds, r.RestartToWaitingSeconds) << text;
  EXPECT_NE(text.find("restart:"), std::string::npos) << text;
  const std::string log = ReadText(r.Nodes[1].LogPath);
  EXPECT_EQ(log.find("Cannot start realtime"), std::string::npos) << r.Nodes[1].LogPath;
  for (const auto& n : r.Nodes) EXPECT_TRUE(StoppedCleanly(n)) << "node " << n.Index << ": " << n.Ending;
  ExpectAllStopped(r);
}

// Node 1 stopped (SIGSTOP) for 30 s as it begins decrypting round 1's
// precomputation: the run names it as stalled at once, and the others end
// on their own within their round watch (5 s here), long before the stall
// would end; the stalled node is continued and stopped.
TEST_F(LocalnetRun, StalledNodeIsNamedAndTheOthersEndOnTheirOwn) {
  Options o = Small();
  o.Inject.StallNode = 1;
  o.Inject.StallSeconds = 30;
  o.Inject.StallPhase = "PrecompDecrypt";
  Report r = localrun::Run(o);
  const std::string text = Output();
  ASSERT_FALSE(r.Ok) << text;
  EXPECT_EQ(r.FailedNode, 1) << r.Failure;
  EXPECT_NE(r.Failure.find("node 1 (" + r.Nodes[1].ID + ") was stalled by the runner (SIGSTOP for 30.0 s"),
            std::string::npos)
      << r.Failure;
  for (int i : {0, 2}) {
    const auto& n = r.Nodes[static_cast<std::size_t>(i)];
    EXPECT_TRUE(n.EndedOnItsOwn) << "node " << i << ": " << n.Ending << "\n" << text;
  }
  // Well inside the stall: the others did not wait it out.
  EXPECT_LT(r.KillToEndSeconds, 25) << text;
  ExpectAllStopped(r);
}

// Node 2's gateway never polls: node 2 waits for it in NOT_STARTED and the
// run says so.
TEST_F(LocalnetRun, SilentGatewayNamesTheNodeThatWaitsForIt) {
  Options o = Small();
  o.Inject.SilentGateway = 2;
  o.StartupLimit = 8s;
  Report r = localrun::Run(o);
  ASSERT_FALSE(r.Ok) << Output();
  EXPECT_EQ(r.FailedNode, 2) << r.Failure;
  EXPECT_NE(r.Failure.find("node 2 ("), std::string::npos) << r.Failure;
  EXPECT_NE(r.Failure.find("waits for its gateway's first poll, and its gateway has not polled"), std::string::npos)
      << r.Failure;
  EXPECT_TRUE(r.Rounds.empty());
  ExpectAllStopped(r);
  // The stop request ends the wait for the gateway too.
  for (const auto& n : r.Nodes) EXPECT_TRUE(StoppedCleanly(n)) << "node " << n.Index << ": " << n.Ending;
}

// The permissioning stand-in announces round 2 FAILED: round 1 delivered,
// then every node stops on the poll that brought the update, and the run
// says which round failed and shows a node's last lines.
TEST_F(LocalnetRun, FailedRoundStopsEveryNodeAndIsReported) {
  Options o = Small();
  o.Inject.FailRound = 2;
  // The runner is slow to fetch round 1's output: the last gateway's own
  // polls are a second apart and the runner looks only 2 s after posting
  // the batch. Round 1 still counts, as round 2 is announced only then.
  o.GatewayPollPeriod = 1s;
  o.OnEvent = [](const Event& e) {
    if (e.What == Event::Kind::BatchPosted && e.Round == 1) std::this_thread::sleep_for(2s);
  };
  Report r = localrun::Run(o);
  ASSERT_FALSE(r.Ok) << Output();
  EXPECT_NE(r.Failure.find("announced round 2 FAILED"), std::string::npos) << r.Failure;
  ASSERT_EQ(r.Rounds.size(), 1u);
  EXPECT_EQ(r.Rounds[0].Delivered, 10u);
  ASSERT_EQ(r.Nodes.size(), 3u);
  for (const auto& n : r.Nodes) {
    EXPECT_TRUE(n.EndedOnItsOwn) << "node " << n.Index << ": " << n.Ending;
    const std::string log = ReadText(n.LogPath);
    EXPECT_NE(log.find("Received error polling for permisioning"), std::string::npos) << n.LogPath;
    EXPECT_NE(log.find("Round in unknown state"), std::string::npos) << n.LogPath;
  }
  EXPECT_GE(r.FailedNode, 0);
  EXPECT_NE(r.FailedLogTail.find("Round in unknown state"), std::string::npos) << r.FailedLogTail;
  ExpectAllStopped(r);
}

// The lines of `text` that match `re` (a whole line).
int CountLines(const std::string& text, const std::regex& re) {
  int n = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    if (std::regex_search(text.substr(begin, end - begin), re)) ++n;
    begin = end + 1;
  }
  return n;
}

// The lines of `text` that contain `needle`, for failure messages.
std::string LinesWith(const std::string& text, const std::string& needle) {
  std::string out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    if (line.find(needle) != std::string::npos) out += line + "\n";
    begin = end + 1;
  }
  return out;
}

// A failed database try as the node logs it: a WARN line with its cause.
const std::regex kFailedTry(R"(^WARN .*Database call failed \(try [0-9]+ of 11\): \S)");

// The runner stops the PostgreSQL server as round 2's realtime begins (its
// first node is about to read every sender's key) and starts it again
// 1.5 s later. The first node's tries fail meanwhile, each a WARN line with
// its cause, and get through once the server is back, well inside the
// 5 s phase limit: every round delivers, those after the outage too.
TEST_F(LocalnetRun, DatabaseOutageIsWarnedAndTheRoundsAfterItDeliver) {
  if (!PostgresInstalled()) GTEST_SKIP() << "no PostgreSQL server installed";
  Options o = Small();
  o.Postgres = true;
  o.Rounds = 4;
  o.Inject.DatabaseOutageSeconds = 1.5;
  o.Inject.OutageRound = 2;
  o.Keep = true;  // the logs are read below
  Report r = localrun::Run(o);
  const std::string text = Output();
  ASSERT_TRUE(r.Ok) << r.Failure << "\n" << text;
  ASSERT_EQ(r.Rounds.size(), 4u) << text;
  for (const auto& row : r.Rounds) {
    EXPECT_EQ(row.Delivered, 10u) << "round " << row.ID;
    EXPECT_EQ(row.Lost, 0u) << "round " << row.ID;
  }
  EXPECT_GE(r.OutageSeconds, 1.5) << text;
  EXPECT_LT(r.OutageSeconds, 30) << text;
  EXPECT_GT(r.OutageToRoundSeconds, 0) << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\ndatabase outage: +[0-9.]+ s  PostgreSQL stopped as round 2's realtime began; started )"
                       R"(again 1.5 s later\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\ndatabase back: +[0-9.]+ s  PostgreSQL accepted connections )"
                                                 R"(again [0-9.]+ s after it was stopped; round 2 completed)")))
      << text;

  ASSERT_EQ(r.Nodes.size(), 3u);
  const auto& first = r.Nodes[static_cast<std::size_t>(r.Rounds[1].Topology.front())];
  const std::string log = ReadText(first.LogPath);
  EXPECT_GE(CountLines(log, kFailedTry), 1) << first.LogPath << "\n" << LinesWith(log, "atabase") << "\n"
                                             << LinesWith(log, "RID 2");
  for (const auto& n : r.Nodes) {
    EXPECT_TRUE(StoppedCleanly(n)) << "node " << n.Index << ": " << n.Ending;
    EXPECT_EQ(ReadText(n.LogPath).find("has timed out"), std::string::npos) << n.LogPath;
  }
  ExpectAllStopped(r);
}

// The server stays away past the 5 s phase limit (the round watch is given
// longer here): the first node's realtime decrypt fails saying the user
// database is unavailable and why, the round's error reaches the
// permissioning stand-in, every node ends on its own, and the run names the
// outage as the cause of the failed round.
TEST_F(LocalnetRun, DatabaseOutagePastThePhaseLimitIsNamedAsTheCause) {
  if (!PostgresInstalled()) GTEST_SKIP() << "no PostgreSQL server installed";
  Options o = Small();
  o.Postgres = true;
  o.Rounds = 3;
  o.Inject.DatabaseOutageSeconds = 8;
  o.Inject.OutageRound = 2;
  o.NodeTiming["roundInputWait"] = "6s";
  Report r = localrun::Run(o);
  const std::string text = Output();
  ASSERT_FALSE(r.Ok) << text;
  ASSERT_EQ(r.Rounds.size(), 1u) << text;
  EXPECT_EQ(r.Rounds[0].Delivered, 10u);
  EXPECT_NE(r.Failure.find("round 2 failed during the database outage (PostgreSQL stopped by the runner for 8.0 s "
                           "as round 2's realtime began; node 1: ERROR "),
            std::string::npos)
      << r.Failure;
  EXPECT_NE(r.Failure.find("the user database is unavailable"), std::string::npos) << r.Failure;
  EXPECT_NE(text.find("FAILED: round 2 failed during the database outage"), std::string::npos) << text;
  // The 5 s phase limit, then every node ended on its own.
  EXPECT_GT(r.OutageToEndSeconds, 4.5) << text;
  EXPECT_LT(r.OutageToEndSeconds, 15) << text;
  EXPECT_NE(text.find(" s after the database outage began\n"), std::string::npos) << text;

  // Round 2's first node: its phase error names the database and the
  // cause (its own line; the permissioning stand-in's FAILED update may
  // bring it back once more), and every try before it was a WARN line.
  ASSERT_EQ(r.Nodes.size(), 3u);
  const auto& first = r.Nodes[1];
  const std::string log = ReadText(first.LogPath);
  const std::regex phaseError(
      R"(^ERROR [0-9/]+ [0-9:.]+ \[[^\]]+\]: RID 2 Graph \S+ of phase RealDecrypt has timed out: the user database is )"
      R"(unavailable \(every try )"
      R"(for [0-9.]+ s failed, the last with: \S.*\)$)");
  EXPECT_EQ(CountLines(log, phaseError), 1) << first.LogPath;
  EXPECT_GE(CountLines(log, kFailedTry), 3) << first.LogPath;
  EXPECT_NE(r.Failure.find("[" + first.ID + "]: RID 2 Graph"), std::string::npos) << r.Failure;
  for (const auto& n : r.Nodes) EXPECT_TRUE(n.EndedOnItsOwn) << "node " << n.Index << ": " << n.Ending;
  ExpectAllStopped(r);
}

// Whether a mount of `dir` is listed for this process.
bool Mounted(const std::string& dir) {
  const std::string table = ReadText("/proc/self/mountinfo");
  return table.find(" " + dir + " ") != std::string::npos;
}

// Node 0's log and metrics files are on a small tmpfs of the runner's own,
// filled as round 2 is announced. The node goes on mixing (every round
// delivers, node 0 first in rounds 1 and 4), says once on standard error
// that a log write failed and counts every one, and the metrics files on
// the disk are whole: round 1's, written before, parses; round 4's could
// not be written and is not there, nor is a partial temporary file. The
// disk is unmounted at the end, its files kept in the run's directory.
TEST_F(LocalnetRun, FullDiskUnderANodesLogsLeavesEveryFileWholeAndTheNodeMixes) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the runner cannot mount a tmpfs of its own";
  if (auto st = ProbeSmallDisk(base_); !st) GTEST_SKIP() << "mount refused: " << st.error().Text();
  Options o = Small();
  o.Rounds = 4;
  o.Inject.FullDiskNode = 0;
  o.Inject.FullDiskRound = 2;
  o.Keep = true;
  Report r = localrun::Run(o);
  const std::string text = Output();
  ASSERT_TRUE(r.Ok) << r.Failure << "\n" << text;
  ASSERT_EQ(r.Rounds.size(), 4u);
  for (const auto& row : r.Rounds) EXPECT_EQ(row.Delivered, 10u) << "round " << row.ID;
  EXPECT_GT(r.FullDiskLogWriteFailures, 0) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nfull disk: +[0-9.]+ s  node 0's log and metrics tmpfs )"
                                                 R"(\(384 KiB\) filled as round 2 was announced)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nfull disk: +[0-9.]+ s  node 0 went on mixing: [1-9][0-9]* log )"
                                                 R"(writes lost, counted and reported once on standard error; 1 )"
                                                 R"(metrics file on its disk, each whole)")))
      << text;
  EXPECT_EQ(r.FullDiskMetricsFiles, std::vector<std::string>{"round-1.json"});
  for (const auto& n : r.Nodes) EXPECT_TRUE(StoppedCleanly(n)) << "node " << n.Index << ": " << n.Ending;

  const std::string disk = r.Dir + "/node0/disk";
  EXPECT_FALSE(Mounted(disk)) << disk << " is still mounted";
  const std::string out = ReadText(r.Dir + "/node0/stdout.log");
  EXPECT_EQ(CountLines(out, std::regex("^log: writing the log file .* failed: No space left on device; lines are "
                                       "lost")),
            1)
      << out;
  EXPECT_NE(out.find("failed to write metrics log file " + disk + "/metrics/round-4.json"), std::string::npos)
      << out;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk + "/metrics")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"round-1.json"});
  EXPECT_TRUE(nlohmann::json::accept(ReadText(disk + "/metrics/round-1.json")));
  EXPECT_NE(ReadText(disk + "/node.log").find("Beginning execution of Phase"), std::string::npos);
}

TEST(LocalnetOptions, OutOfRangeOptionsAreRefusedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* want;
  };
  const std::vector<Case> cases{
      {"no nodes", [](Options& o) { o.Nodes = 0; }, "nodes must be between 1 and 64"},
      {"empty batch", [](Options& o) { o.Batch = 0; }, "batch must be between"},
      {"no rounds", [](Options& o) { o.Rounds = 0; }, "rounds must be between"},
      {"odd group", [](Options& o) { o.GroupBits = 3072; }, "group must be 2048 or 4096 bits"},
      {"more clients than slots", [](Options& o) { o.Clients = 11; }, "clients must be between"},
      {"placements for other nodes", [](Options& o) { o.Placement.resize(2); }, "2 placements given for 3 nodes"},
      {"no server binary", [](Options& o) { o.ServerBinary = "/nonexistent/corvane"; }, "is not an executable"},
      {"timing value that is not a duration",
       [](Options& o) { o.NodeTiming = {{"notStartedPause", "1s\nskipReg: true"}}; }, "is not a duration"},
      {"restart of a node that is not there", [](Options& o) { o.Inject.RestartNode = 3; }, "restart node must be"},
      {"stall of a node that is not there", [](Options& o) { o.Inject.StallNode = 5; }, "stall node must be"},
      {"stall of no time",
       [](Options& o) {
         o.Inject.StallNode = 0;
         o.Inject.StallSeconds = 0;
       },
       "stall seconds must be above 0"},
      {"database outage without PostgreSQL", [](Options& o) { o.Inject.DatabaseOutageSeconds = 5; },
       "the database outage needs the PostgreSQL registry"},
      {"database outage of no time",
       [](Options& o) {
         o.Postgres = true;
         o.Inject.DatabaseOutageSeconds = -1;
       },
       "database outage seconds must be"},
      {"database outage in no round",
       [](Options& o) {
         o.Postgres = true;
         o.Inject.DatabaseOutageSeconds = 5;
         o.Inject.OutageRound = 0;
       },
       "outage round must be between"},
      {"full disk of a node that is not there", [](Options& o) { o.Inject.FullDiskNode = 3; },
       "full-disk node must be"},
      {"restart after the last round",
       [](Options& o) {
         o.Inject.RestartNode = 0;
         o.Inject.RestartRound = static_cast<std::uint64_t>(o.Rounds);
       },
       "restart round must be between"},
  };
  for (const auto& c : cases) {
    Options o;
    o.Nodes = 3;
    o.Batch = 10;
    o.ServerBinary = CORVANE_BIN;
    o.Out = nullptr;
    c.change(o);
    Report r = localrun::Run(o);
    EXPECT_FALSE(r.Ok) << c.name;
    EXPECT_NE(r.Failure.find(c.want), std::string::npos) << c.name << ": " << r.Failure;
    EXPECT_TRUE(r.Dir.empty()) << c.name << ": nothing is made";
    EXPECT_TRUE(r.Nodes.empty()) << c.name;
  }
}

}  // namespace
}  // namespace corvane::localrun

namespace corvane::localrun {
namespace {

// The gap column: from the last precomputation event of any node (here
// node 1's reveal, written with another offset) to node 0's first realtime
// decrypt event; node 1's own realtime events and node 0's later ones do
// not count.
TEST(PrecompToRealtimeMsTest, LastPrecomputationEventToTheFirstNodesRealtimeStart) {
  const std::string json = R"([
    {"NodeID":"a","Index":0,"RoundID":7,"PhaseMetrics":[
      {"PhaseName":"PrecompGeneration","Metrics":{"Events":[{"Tag":"Active","Timestamp":"2027-01-02T03:00:00.1Z"}]}},
      {"PhaseName":"RealDecrypt","Metrics":{"Events":[
        {"Tag":"Active","Timestamp":"2027-01-02T03:00:01.2Z"},
        {"Tag":"Receive Header/Edge Checks","Timestamp":"2027-01-02T03:00:01.0425Z"}]}}]},
    {"NodeID":"b","Index":1,"RoundID":7,"PhaseMetrics":[
      {"PhaseName":"PrecompReveal","Metrics":{"Events":[
        {"Tag":"Transmit Last Slot","Timestamp":"2027-01-02T04:00:01.0005+01:00"},
        {"Tag":"Active","Timestamp":"2027-01-02T03:00:00.9Z"}]}},
      {"PhaseName":"RealDecrypt","Metrics":{"Events":[{"Tag":"Active","Timestamp":"2027-01-02T03:00:01.001Z"}]}}]}
  ])";
  auto gap = PrecompToRealtimeMs(json);
  ASSERT_TRUE(gap.has_value()) << gap.error().Text();
  EXPECT_NEAR(*gap, 42.0, 1e-6);

  for (const char* bad : {"", "[", R"([{"Index":0,"PhaseMetrics":null}])",
                          R"([{"Index":1,"PhaseMetrics":[{"PhaseName":"RealDecrypt","Metrics":{"Events":[
                               {"Tag":"Active","Timestamp":"2027-01-02T03:00:01Z"}]}}]}])"}) {
    EXPECT_FALSE(PrecompToRealtimeMs(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvane::localrun
