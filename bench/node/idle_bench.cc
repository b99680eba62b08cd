// The CPU an idle node spends: `corvane server` as a process of its own,
// registered with the permissioning stand-in, polling it every 50 ms and
// answering its gateway stand-in's polls every 50 ms, no rounds. Each
// iteration samples one second of the node's user and system time from
// /proc/<pid>/stat.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "server/cmd/conf/params.h"
#include "server/node/network_fixture.h"

// Handed to posix_spawn below so the node inherits this process's environment.
extern char** environ;

namespace corvane::nettest {
namespace {

// utime + stime of the process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // The process name stands in parentheses and may itself contain spaces or ')', so splitting
  // starts after the last ')'. Skipping ") " makes the next word field 3, which is why the loop
  // counts from 3: in "42 (a b) S 1 ...", the S is field 3.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

void BM_IdleNodeCPU(benchmark::State& state) {
  log::SetStdoutThreshold(log::Level::Error);
  std::string dir = TempDir();
  auto perm = StartPermissioning(1, false);
  if (!perm) {
    state.SkipWithError("permissioning stand-in did not start");
    return;
  }
  TestNode files(dir + "/node0", 0, "code0", *perm);
  const int port = FreePort();
  // The indented address line joins whichever mapping the text from Yaml ends with, so it depends
  // on that text's last section.
  WriteText(files.Dir() + "/node.yaml", files.Yaml(port, FreePort()) + "  address: \"\"\nlogLevel: 0\ntiming:\n  notStartedPause: 20ms\n");
  // Derived from the same address and port the gateway dials; the wait for WAITING below looks for
  // this ID.
  auto nodeID = id::NewNodeFromString(conf::NodeIdFromAddress("127.0.0.1:" + std::to_string(port)));
  gateway::Settings gs;
  gs.NodeID = *nodeID;
  gs.NodeAddress = "127.0.0.1:" + std::to_string(port);
  gs.NodeCertPem = Identity("node0").CertPem;
  gs.CertPem = Identity("gw0").CertPem;
  gs.KeyPem = Identity("gw0").KeyPem;
  gs.PollPeriod = 50ms;
  // At 50 ms apart, 100000 polls would take 5000 s, so the 10-minute limit comes first.
  gs.MaxPolls = 100000;
  gs.MaxDuration = 10min;
  gs.Timing = StandInTiming();
  auto gw = gateway::Gateway::New(gs);

  std::string out = files.Dir() + "/stdout.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1: actions run in order, and stderr copies whatever stdout
  // is then.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string bin = CORVANE_BIN;
  std::string configPath = files.Dir() + "/node.yaml";
  std::vector<char*> argv = {bin.data(), const_cast<char*>("--config"), configPath.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("could not start corvane");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  (*gw)->Start();
  if (!perm->WaitForActivity(*nodeID, Activity::WAITING, 60000ms)) {
    state.SkipWithError("the node did not reach WAITING");
  } else {
    std::this_thread::sleep_for(500ms);  // past the start-up work
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (auto _ : state) {
      long before = cpuTicks(pid);
      auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1s);
      long after = cpuTicks(pid);
      // The sleep can overrun, so the ticks are divided by the time really elapsed. At 100 ticks
      // per second, 3 ticks over 1 s give 0.03, or 3 percent.
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double cpu = static_cast<double>(after - before) / hz;
      total += cpu / wall;
      // The reported time is thus the wall time of a sample; the CPU share appears only in the
      // counter.
      state.SetIterationTime(wall);
    }
    state.counters["node_cpu_percent"] = 100.0 * total / static_cast<double>(state.iterations());
  }
  (*gw)->Stop();
  ::kill(pid, SIGTERM);
  // Waiting for the exit reaps the child and ensures it no longer uses the directory removed
  // below.
  int status = 0;
  ::waitpid(pid, &status, 0);
  gw->reset();
  perm.reset();
  std::filesystem::remove_all(dir);
}
// A fixed count keeps the library from rerunning the function, and so starting new nodes, to find
// one.
BENCHMARK(BM_IdleNodeCPU)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::nettest
