// The stand-in's configuration file and its program: the YAML keys, their
// errors, and the program run as a process of its own (a node registers
// and gets the signed definition; SIGTERM stops it with status 0).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comms/connect/comms.h"
#include "comms/mixmessages/signable.h"
#include "comms/node/comms.h"
#include "comms/node/handler.h"
#include "crypto/signature/signature.h"
#include "testing/certs.h"
#include "testing/grpc_tsan.h"
#include "tools/permissioning/permissioning.h"

// Checks the configuration in two ways: LoadConfig is called directly on YAML text, and the built
// program is spawned on a YAML file and watched from outside. PermId and Yaml tie the two
// together, since the identity written into the configuration is also the one the node dials with
// and checks the signature against. The program binds port 0, so its first output line is the only
// source of its address and must be read before a node can connect. ReadLine and WaitExit put a
// time limit on both waits, so a stuck child fails the test instead of hanging it.
extern char** environ;

namespace corvane::permissioning_standin {
namespace {

namespace fs = std::filesystem;
using ::corvane::testing::MakeTestIdentity;
using ::corvane::testing::TestIdentity;

// Built once per process and then shared. A fresh identity on each call would leave the written
// certificate, the dialled one and the verifying key not matching.
const TestIdentity& PermId() {
  static const TestIdentity id = MakeTestIdentity("permissioning.corvane.test");
  return id;
}

// A directory of its own for each test, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/corvane-permissioning-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

// Also writes perm.crt and perm.key into the directory, so the returned text is usable only while
// that TempDir lives.
std::string Yaml(const TempDir& dir) {
  return "address: \"127.0.0.1:0\"\n"
         "certPath: " + dir.Write("perm.crt", PermId().CertPem) + "\n"
         "keyPath: " + dir.Write("perm.key", PermId().KeyPem) + "\n"
         "registrationCodes: [alpha]\n"
         "userRegistrationCode: users\n"
         "groups:\n"
         "  cmix: {prime: \"0x17\", generator: \"5\"}\n"
         "  e2e: {prime: \"1D\", generator: \"2\"}\n"
         "rounds: 4\n"
         "batchSize: 8\n"
         "realtimeDelay: 3\n"
         "announceCompleted: false\n"
         "failRound: 2\n";
}

TEST(PermissioningConfig, ReadsEveryKey) {
  TempDir dir;
  auto c = LoadConfig(Yaml(dir));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Address, "127.0.0.1:0");
  EXPECT_EQ(c->CertPem, PermId().CertPem);
  EXPECT_EQ(c->KeyPem, PermId().KeyPem);
  EXPECT_EQ(c->RegistrationCodes, std::vector<std::string>{"alpha"});
  EXPECT_EQ(c->UserRegistrationCode, "users");
  // Group values are kept as written: "0x17" keeps its prefix and "1D" gains none. The middle
  // member stays empty because the YAML gives only a prime and a generator.
  EXPECT_EQ(c->Cmix, (ndf::Group{"0x17", "", "5"}));
  EXPECT_EQ(c->E2E, (ndf::Group{"1D", "", "2"}));
  EXPECT_EQ(c->MaxRounds, 4);
  EXPECT_EQ(c->BatchSize, 8u);
  EXPECT_EQ(c->RealtimeDelay, std::chrono::seconds(3));
  EXPECT_FALSE(c->AnnounceCompleted);
  EXPECT_EQ(c->FailRound, 2u);
  // Yaml sets no key for this, so the check covers the default.
  EXPECT_TRUE(c->Schedule);
}

TEST(PermissioningConfig, FaultsNameTheKey) {
  struct Case {
    std::string yaml, want;
  };
  // Each want is a substring of the error text, so wording around it may change, but the key's
  // name may not.
  const Case cases[] = {
      {"[1, 2]", "not a mapping"},
      {"address: [\n", "configuration"},
      {"certPath: /nonexistent/perm.crt", "certPath: cannot read /nonexistent/perm.crt"},
      {"rounds: many", "rounds: "},
      {"realtimeDelay: -1", "realtimeDelay: must not be negative"},
      {"groups: {cmix: {prime: \"17\"}}", "groups.cmix: a prime and a generator are needed"},
      {"registrationCodes: {a: b}", "registrationCodes: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = LoadConfig(c.yaml);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

// The program's first line, read within `limit`; empty when it ends first.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    // The time left is worked out again for each byte, so a slow trickle of output cannot stretch
    // the wait past the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Reading one byte at a time leaves anything after the newline in the pipe.
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  // Holds the newline if one came; on a timeout, error or end of file it is whatever had arrived
  // by then.
  return line;
}

// Waits for the child within `limit`; kills it (by its pid) past that.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop looks again every 10
    // ms.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // Not a normal exit status: the low seven bits of -1 are 127, while WIFEXITED needs 0, so the
  // callers' assertion fails.
  return -1;
}

TEST(PermissioningProgram, ServesANodeAndStopsOnSigterm) {
  TempDir dir;
  const std::string config = dir.Write("perm.yaml", Yaml(dir));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {PERMISSIONING_PROGRAM, "--config", config};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, PERMISSIONING_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The parent's write end is already closed, so a child that dies early gives end of file here
  // rather than a 20 s wait.
  const std::string line = ReadLine(out[0], std::chrono::seconds(20));
  const std::string prefix = "permissioning stand-in listening on ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string address = line.substr(prefix.size(), line.size() - prefix.size() - 1);

  {
    // A node registers with the configured code and polls.
    const TestIdentity nodeId = MakeTestIdentity("n.corvane.test");
    connect::Timing t;
    t.CallTimeout = std::chrono::seconds(20);
    t.ShutdownWait = std::chrono::milliseconds(0);
    auto comms = std::make_shared<nodecomms::Comms>(nodecomms::NewImplementation(), t);
    const id::Node node = id::NewNodeFromBytes(std::vector<std::uint8_t>(32, 7));
    ASSERT_TRUE(comms->Start(node.String(), "127.0.0.1:0", nodeId.CertPem, nodeId.KeyPem).has_value());
    auto perm = *comms->AddHost(kPermissioningId, address, PermId().CertPem, true, false);
    mixmessages::NodeRegistration reg;
    reg.set_id(std::string(node.Array().begin(), node.Array().end()));
    reg.set_servertlscert(nodeId.CertPem);
    reg.set_serveraddress("127.0.0.1");
    // The node also started on port 0, so the real port is known only after Start.
    reg.set_serverport(static_cast<std::uint32_t>(comms->GetListeningPort()));
    reg.set_gatewaytlscert(nodeId.CertPem);
    reg.set_gatewayaddress("127.0.0.1");
    reg.set_gatewayport(1);
    reg.set_registrationcode("alpha");
    ASSERT_TRUE(comms->SendNodeRegistration(perm, reg).has_value());
    // The host is added again with its last flag now true, and the poll uses this new entry, not
    // the one that carried the registration.
    perm = *comms->AddHost(kPermissioningId, address, PermId().CertPem, true, true);
    mixmessages::PermissioningPoll p;
    p.set_activity(static_cast<std::uint32_t>(current::Activity::WAITING));
    auto r = comms->SendPoll(perm, p);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->has_fullndf());
    mixmessages::NDF full = r->fullndf();
    // Derived from the test's own key, not from anything the program sent.
    const rsa::PublicKey key = rsa::LoadPrivateKeyFromPem(PermId().KeyPem)->GetPublic();
    EXPECT_TRUE(signature::Verify(mixmessages::Signable(full), key).has_value());
    ASSERT_EQ(r->updates_size(), 1);
    EXPECT_EQ(r->updates(0).state(), 1u);
    // The 8 is batchSize from Yaml, which shows that the file's value reaches the round.
    EXPECT_EQ(r->updates(0).batchsize(), 8u);
    comms->Shutdown();
  }

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int status = WaitExit(pid, std::chrono::seconds(20));
  ::close(out[0]);
  // Default SIGTERM handling would end the child by signal and fail here; the program has to catch
  // it and return.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PermissioningProgram, ABadConfigurationExitsWithStatusOne) {
  TempDir dir;
  const std::string config = dir.Write("bad.yaml", "registrationCodes: []\n");
  std::vector<std::string> args = {PERMISSIONING_PROGRAM, "--config", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the child's stderr to keep the expected error out of the test log.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, PERMISSIONING_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Had the program accepted the file and kept running, this would kill it after 20 s and return
  // -1.
  const int status = WaitExit(pid, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace corvane::permissioning_standin
