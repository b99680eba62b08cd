// `corvane server --config FILE` as a process of its own against the
// permissioning and gateway stand-ins on 127.0.0.1: it registers, reaches
// WAITING, and SIGTERM stops it with exit status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "crypto/tls/identity.h"
#include "crypto/tls/tls.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "server/cmd/conf/params.h"
#include "server/node/network_fixture.h"
#include "testing/grpc_tsan.h"

extern char** environ;

namespace corvane::nettest {
namespace {

// Waits at most `limit` for the child to end; its wait status, or nothing.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

using HealthStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

// The node's overall health through the standard service, or nothing when
// the call fails (no server, or one stopping).
std::optional<HealthStatus> CheckHealth(const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = grpc::health::v1::Health::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  grpc::health::v1::HealthCheckRequest req;
  grpc::health::v1::HealthCheckResponse resp;
  if (!stub->Check(&ctx, req, &resp).ok()) return std::nullopt;
  return resp.status();
}

// The status code of GET `path` on the node's metrics listener (0: no
// answer), and its body.
std::pair<int, std::string> HttpGet(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  c.set_read_timeout(2);
  auto r = c.Get(path);
  if (!r) return {0, ""};
  return {r->status, r->body};
}

std::string RunPromtool(const std::string& text) {
  const std::string file = ::testing::TempDir() + "/node_metrics.txt";
  WriteText(file, text);
  std::FILE* p = ::popen(("promtool check metrics < " + file + " 2>&1; echo rc=$?").c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// Starts the node binary with `config`, standard output and error into
// `out`.
pid_t SpawnNode(const std::string& config, const std::string& out, std::vector<std::string> extra = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string bin = CORVANE_BIN;
  std::string configPath = config;
  std::vector<char*> argv = {bin.data(), const_cast<char*>("--config"), configPath.data()};
  for (auto& a : extra) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits at most `limit` until `path` holds `text`.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadText(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A permissioning certificate that is not the server's: each failed dial
// names the TLS verification failure; SIGTERM while start-up retries ends
// the process with status 0 and one INFO line, no stack.
TEST(ServerProcessTest, WrongPermissioningCertificateIsNamedAndAStopDuringStartUpIsOneLine) {
  log::SetStdoutThreshold(log::Level::Warn);
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  auto perm = StartPermissioning(1, false);
  ASSERT_TRUE(perm);
  TestNode files(dir + "/node0", 0, "code0", *perm);
  auto permCert = tls::LoadCertificate(perm->CertPem());
  ASSERT_TRUE(permCert.has_value());
  auto impostor = tls::NewSelfSigned(permCert->DNSNames().front());
  ASSERT_TRUE(impostor.has_value());
  WriteText(files.Dir() + "/perm.crt", impostor->CertPem);
  WriteText(files.Dir() + "/node.yaml", files.Yaml(FreePort(), FreePort()) + "  address: \"\"\nlogLevel: 0\n");

  const std::string out = files.Dir() + "/stdout.txt";
  // The two command-line switches that reach the definition.
  pid_t pid = SpawnNode(files.Dir() + "/node.yaml", out, {"--disableStreaming", "-k"});
  const bool named = WaitForText(out, "failed: context deadline exceeded: certificate verify failed", 60s);
  ::kill(pid, SIGTERM);
  auto status = WaitExit(pid, 60000ms);
  if (!status) {
    ::kill(pid, SIGKILL);
    WaitExit(pid, 10000ms);
  }
  const std::string text = ReadText(out);
  EXPECT_TRUE(named) << text;
  ASSERT_TRUE(status.has_value()) << text;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text;
  EXPECT_NE(text.find("INFO "), std::string::npos);
  EXPECT_NE(text.find("Stopped during start-up"), std::string::npos) << text;
  EXPECT_NE(text.find("KeepBuffers:true"), std::string::npos) << text;
  EXPECT_NE(text.find("DisableStreaming:true}"), std::string::npos) << text;
  // No stack on the console (stack frames are the lines that begin with
  // a tab).
  EXPECT_EQ(text.find("FATAL "), std::string::npos) << text;
  EXPECT_EQ(text.find("\n\t"), std::string::npos) << text;
  perm.reset();
  std::filesystem::remove_all(dir);
}

TEST(ServerProcessTest, StartsReachesWaitingAndStopsOnSigterm) {
  log::SetStdoutThreshold(log::Level::Warn);
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  auto perm = StartPermissioning(1, false);
  ASSERT_TRUE(perm);

  TestNode files(dir + "/node0", 0, "code0", *perm);
  const int port = FreePort();
  const int gwPort = FreePort();
  const int metricsPort = FreePort();
  std::string yaml = files.Yaml(port, gwPort) + "  address: \"127.0.0.1:" + std::to_string(metricsPort) + "\"\n" +
                     "logLevel: 0\n"
                     "timing:\n"
                     "  notStartedPause: 20ms\n"
                     "GatewayConnectionTimeout: 60000\n";
  WriteText(files.Dir() + "/node.yaml", yaml);
  // The node serves with a key and certificate of `corvane keygen`, and
  // `server --check` accepts the configuration.
  {
    const std::string keys = files.Dir() + "/keygen";
    const std::string cmd = std::string(CORVANE_BIN) + " keygen --out " + keys +
                            " --dns node0.corvane.test --bits 2048 > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::filesystem::copy_file(keys + "/node.crt", files.Dir() + "/node.crt",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(keys + "/node.key", files.Dir() + "/node.key",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string check = std::string(CORVANE_BIN) + " server --check --config " + files.Dir() +
                              "/node.yaml > " + files.Dir() + "/check.txt 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << ReadText(files.Dir() + "/check.txt");
  }
  const std::string nodeCert = ReadText(files.Dir() + "/node.crt");
  auto nodeID = id::NewNodeFromString(conf::NodeIdFromAddress("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(nodeID.has_value());

  gateway::Settings gs;
  gs.NodeID = *nodeID;
  gs.NodeAddress = "127.0.0.1:" + std::to_string(port);
  gs.NodeCertPem = nodeCert;
  gs.CertPem = Identity("gw0").CertPem;
  gs.KeyPem = Identity("gw0").KeyPem;
  gs.PollPeriod = 50ms;
  gs.MaxPolls = 3000;
  gs.MaxDuration = 2min;
  gs.Timing = StandInTiming();
  auto gw = gateway::Gateway::New(gs);
  ASSERT_TRUE(gw.has_value()) << gw.error().Full();

  std::string out = files.Dir() + "/stdout.txt";
  pid_t pid = SpawnNode(files.Dir() + "/node.yaml", out);
  ASSERT_GT(pid, 0);

  // Before its gateway polls, the node answers /healthz but is not ready,
  // and its gRPC health says NOT_SERVING.
  auto creds = tls::NewCredentialsFromPEM(nodeCert, "node0.corvane.test");
  ASSERT_TRUE(creds);
  grpc::ChannelArguments args;
  creds->Apply(args);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds->Creds, args);
  bool sawHealthz = false, sawNotReady = false, sawNotServing = false;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end && !(sawHealthz && sawNotReady && sawNotServing);) {
    sawHealthz = sawHealthz || HttpGet(metricsPort, "/healthz").first == 200;
    sawNotReady = sawNotReady || HttpGet(metricsPort, "/readyz").first == 503;
    auto h = CheckHealth(channel);
    sawNotServing = sawNotServing || (h && *h == grpc::health::v1::HealthCheckResponse::NOT_SERVING);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(sawHealthz && sawNotReady && sawNotServing) << ReadText(out);

  (*gw)->Start();
  bool waiting = perm->WaitForActivity(*nodeID, Activity::WAITING, 60000ms);
  EXPECT_TRUE(waiting) << perm->Describe() << "\n" << ReadText(out);
  // Its gateway got in after the restart of the node's comms.
  EXPECT_TRUE((*gw)->WaitUntil([](const gateway::Seen& s) { return s.Answered > 0; }, 20s));

  // Registered, holding the definition, WAITING and polled: ready, and
  // SERVING on the restarted comms.
  bool ready = false, serving = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end && !(ready && serving);) {
    ready = HttpGet(metricsPort, "/readyz").first == 200;
    auto h = CheckHealth(channel);
    serving = h && *h == grpc::health::v1::HealthCheckResponse::SERVING;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ready && serving) << HttpGet(metricsPort, "/readyz").second << ReadText(out);

  // The node's own metrics pass promtool and say what the node is doing.
  auto [code, body] = HttpGet(metricsPort, "/metrics");
  EXPECT_EQ(code, 200);
  EXPECT_NE(body.find("corvane_activity{state=\"WAITING\"} 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("corvane_build_info{version=\"1.0.2\""), std::string::npos) << body;
  EXPECT_NE(body.find("corvane_ready 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("corvane_grpc_calls_total{method=\"mixmessages.Node/Poll\",code=\"OK\"}"), std::string::npos)
      << body;
  EXPECT_NE(body.find("corvane_process_open_fds "), std::string::npos) << body;
  EXPECT_NE(body.find("corvane_log_write_failures_total 0\n"), std::string::npos) << body;
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    const std::string check = RunPromtool(body);
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check << body;
  }
  // The profiling pages are off without --profile.
  EXPECT_EQ(HttpGet(metricsPort, "/debug/pprof/heap").first, 404);

  // A health watcher sees NOT_SERVING when the node is told to stop.
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext watchCtx;
  watchCtx.set_deadline(std::chrono::system_clock::now() + 60s);
  grpc::health::v1::HealthCheckRequest watchReq;
  auto watch = stub->Watch(&watchCtx, watchReq);
  grpc::health::v1::HealthCheckResponse seen;
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(seen.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  // Log rotation: the file is moved away and SIGHUP makes a new one at
  // the configured path, which keeps receiving lines.
  const std::string logPath = files.Dir() + "/node.log";
  std::filesystem::rename(logPath, logPath + ".1");
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(WaitForText(logPath, "Received signal SIGHUP: log file reopened", 20s)) << ReadText(out);

  // The gateway stops first: a poll to a node that is gone would dial it
  // again and again.
  (*gw)->Stop();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  bool watchedNotServing = false;
  while (watch->Read(&seen)) {
    if (seen.status() == grpc::health::v1::HealthCheckResponse::NOT_SERVING) {
      watchedNotServing = true;
      break;
    }
  }
  EXPECT_TRUE(watchedNotServing);
  watchCtx.TryCancel();
  (void)watch->Finish();
  auto status = WaitExit(pid, 60000ms);
  if (!status) {
    ::kill(pid, SIGKILL);
    WaitExit(pid, 10000ms);
  }
  ASSERT_TRUE(status.has_value()) << "the node did not stop on SIGTERM\n" << ReadText(out);
  EXPECT_TRUE(WIFEXITED(*status)) << ReadText(out);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << ReadText(out);
  std::string text = ReadText(out);
  EXPECT_NE(text.find("Received signal SIGTERM: stopping the node"), std::string::npos) << text;
  EXPECT_NE(text.find("Node exiting without error..."), std::string::npos) << text;
  // The configuration dump masks the registration code.
  EXPECT_EQ(text.find("code0"), std::string::npos);
  const std::string rotated = ReadText(logPath);
  EXPECT_NE(rotated.find("Received signal SIGTERM: stopping the node"), std::string::npos) << rotated;
  EXPECT_EQ(ReadText(logPath + ".1").find("Received signal SIGTERM"), std::string::npos);
  // A normal start-up says nothing at ERROR.
  EXPECT_EQ(ReadText(logPath + ".1").find("ERROR "), std::string::npos) << ReadText(logPath + ".1");

  gw->reset();
  perm.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::nettest
