// A test network on 127.0.0.1: the permissioning stand-in, and per node a
// YAML configuration with PEM files in a temporary directory, a gateway
// stand-in and a server instance built from the configuration (with a
// handler table the test can extend). Shared by the networked node tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/fastrng/fastrng.h"
#include "primitives/log/log.h"
#include "server/cmd/conf/config.h"
#include "server/cmd/conf/definition.h"
#include "server/cmd/conf/params.h"
#include "server/globals/user.h"
#include "server/internal/instance/instance.h"
#include "server/io/impl.h"
#include "server/node/handlers.h"
#include "server/node/metrics_factory.h"
#include "testing/certs.h"
#include "tools/gateway/gateway.h"
#include "tools/permissioning/permissioning.h"

namespace corvane::nettest {

using namespace std::chrono_literals;
using current::Activity;

inline const testing::TestIdentity& Identity(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, testing::TestIdentity> ids;
  std::lock_guard lock(mu);
  auto it = ids.find(name);
  if (it == ids.end()) it = ids.emplace(name, testing::MakeTestIdentity(name + ".corvane.test")).first;
  return it->second;
}

// A port on 127.0.0.1 free at the moment of asking (the caller retries on
// a clash).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port at bind; getsockname then reads the choice back into
  // `a`.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Replaces any earlier content, as Create needs when it writes node.yaml again. The stream closes
// on return, so the text can be read back at once.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The node's time limits, shortened.
inline internal::Timing TestTiming() {
  // These are only the starting values of a TestNode's limits; a test changes them through
  // NextTiming before it calls Create.
  internal::Timing t;
  t.NotStartedPause = 20ms;
  t.PollPeriod = 20ms;
  t.StateWait = 100ms;
  t.PollStartWait = 5s;
  t.AskOnlineCheck = 10ms;
  t.BufferRelease = 50ms;
  t.GatewayConnTimeout = 30s;  // bounds a broken test; never reached otherwise
  t.Comms.CallTimeout = 20s;
  t.Comms.ShutdownGrace = 2s;
  t.Comms.ShutdownWait = 0ms;
  t.Comms.DialUnit = 200ms;
  return t;
}

inline connect::Timing StandInTiming() {
  connect::Timing t;
  t.CallTimeout = 20s;
  t.ShutdownGrace = 1s;
  t.ShutdownWait = 0ms;
  t.DialUnit = 200ms;
  return t;
}

inline ndf::Group CmixGroup() { return ndf::Group{std::string(cyclic::kModp2048PrimeHex), "", "2"}; }

// Records what the round handlers were given.
struct Rounds {
  // Guards both lists. The handlers append under it and then notify, so a waiter cannot miss an
  // entry.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> precomputing;
  std::vector<std::uint64_t> realtime;
  // Takes a pointer to member so that one wait serves both lists: WaitCount(&Rounds::realtime, 2,
  // 5000ms) returns true as soon as two rounds have reached realtime, at once if they already
  // have, and false if the limit passes first.
  bool WaitCount(std::vector<std::uint64_t> Rounds::*list, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return (this->*list).size() >= n; });
  }
};

// One node: its directory, configuration, gateway and instance.
class TestNode {
 public:
  // Keeps a reference to `perm`, whose address Yaml reads on each Create, so the server must
  // outlive the node. The index selects the identities: index 1 uses "node1" and "gw1".
  TestNode(std::string dir, int index, std::string code, const permissioning_standin::Server& perm)
      : dir_(std::move(dir)), index_(index), code_(std::move(code)), perm_(perm) {
    std::filesystem::create_directories(dir_);
    const auto& node = Identity("node" + std::to_string(index));
    const auto& gw = Identity("gw" + std::to_string(index));
    WriteText(dir_ + "/node.crt", node.CertPem);
    WriteText(dir_ + "/node.key", node.KeyPem);
    WriteText(dir_ + "/gw.crt", gw.CertPem);
    WriteText(dir_ + "/perm.crt", perm.CertPem());
  }
  ~TestNode() { Stop(); }

  const std::string& Dir() const { return dir_; }
  std::string ServerCertFile() const { return dir_ + "/node.crt-definition"; }
  std::string GatewayCertFile() const { return dir_ + "/gw.crt-definition"; }
  int Port() const { return port_; }
  // Valid only between a successful Create and Stop; the same holds for Gateway and ID.
  internal::Instance& Instance() { return *instance_; }
  gateway::Gateway& Gateway() { return *gateway_; }
  Rounds& SeenRounds() { return rounds_; }
  // The time limits the next Create gives the instance.
  internal::Timing& NextTiming() { return timing_; }
  id::Node ID() const { return instance_->GetID(); }

  // The YAML configuration of the node.
  std::string Yaml(int port, int gatewayPort) const {
    std::string g = "127.0.0.1:" + std::to_string(gatewayPort);
    // The values are pasted into quoted YAML unescaped, so the directory and code must hold no
    // double quote or backslash. In the metrics path the * is the place of the round number.
    return "node:\n"
           "  addresses: [\"127.0.0.1:" + std::to_string(port) + "\"]\n"
           "  paths:\n"
           "    cert: \"" + dir_ + "/node.crt\"\n"
           "    key: \"" + dir_ + "/node.key\"\n"
           "    log: \"" + dir_ + "/node.log\"\n"
           "gateways:\n"
           "  addresses: [\"" + g + "\"]\n"
           "  paths:\n"
           "    cert: \"" + dir_ + "/gw.crt\"\n"
           "permissioning:\n"
           "  address: \"" + perm_.Address() + "\"\n"
           "  registrationCode: \"" + code_ + "\"\n"
           "  paths:\n"
           "    cert: \"" + dir_ + "/perm.crt\"\n"
           "groups:\n"
           "  cmix:\n"
           "    prime: \"" + std::string(cyclic::kModp2048PrimeHex) + "\"\n"
           "    generator: \"2\"\n"
           "  e2e:\n"
           "    prime: \"" + std::string(cyclic::kModp2048PrimeHex) + "\"\n"
           "    generator: \"2\"\n"
           "graphgen:\n"
           "  defaultNumTh: 1\n"
           "metrics:\n"
           "  log: \"" + dir_ + "/metrics/round-*.json\"\n";
  }

  // Builds the instance from a configuration file (a free port, retried
  // on a clash; a second build keeps the port, which the node's identifier
  // is derived from) and a gateway stand-in for it (its loop not started).
  // `changes` may replace handlers of the table; its NOT_STARTED handler
  // is always NotStarted.
  void Create(std::function<void(state::Changes&, node::InstanceCell&)> changes = {}) {
    // Each attempt rebuilds the configuration, definition and handler table, since the definition
    // is moved into the instance. The ASSERT macros only return from Create, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // On the first attempt a port from an earlier Create is kept; a later attempt means that
      // port clashed, so a new one replaces it.
      if (attempt > 0 || port_ == 0) port_ = FreePort();
      if (gwPort_ == 0) gwPort_ = FreePort();
      const int gwPort = gwPort_;
      WriteText(dir_ + "/node.yaml", Yaml(port_, gwPort));
      conf::Config config;
      config.SetConfigFile(dir_ + "/node.yaml");
      ASSERT_TRUE(config.ReadInConfig().has_value());
      auto params = conf::NewParams(config);
      ASSERT_TRUE(params.has_value()) << params.error().Text();
      auto def = conf::ConvertToDefinition(*params);
      ASSERT_TRUE(def.has_value()) << def.error().Text();
      ASSERT_EQ(def->Address, "127.0.0.1:" + std::to_string(port_));
      def->UserRegistry = std::make_shared<globals::UserMap>();
      def->MetricsHandler = node::NewMetricsHandler(false);  // as start-up sets it
      def->RngStreamGen = std::shared_ptr<fastRNG::StreamGenerator>(
          fastRNG::NewStreamGenerator(10000, 2, [] { return csprng::NewSystemRNG(); }));

      // The instance is built from the handler table, yet the handlers need the instance. They
      // share this cell instead and load the pointer from it when they run.
      cell_ = std::make_shared<node::InstanceCell>();
      state::Changes table = node::NewStateChanges(cell_, false);
      auto cell = cell_;
      Rounds* rounds = &rounds_;
      // Takes the round off its queue and records its number without doing the round's work. The
      // lock comes after Receive, so a slow receive does not hold up WaitCount.
      table[static_cast<std::size_t>(Activity::PRECOMPUTING)] = [cell, rounds](Activity) -> Status {
        auto info = cell->Instance.load()->GetQueues().CreateRound.Receive();
        if (!info) return Fail(info.error());
        std::lock_guard lock(rounds->mu);
        rounds->precomputing.push_back((*info)->id());
        rounds->cv.notify_all();
        return Ok();
      };
      table[static_cast<std::size_t>(Activity::REALTIME)] = [cell, rounds](Activity) -> Status {
        auto info = cell->Instance.load()->GetQueues().Realtime.Receive();
        if (!info) return Fail(info.error());
        std::lock_guard lock(rounds->mu);
        rounds->realtime.push_back((*info)->id());
        rounds->cv.notify_all();
        return Ok();
      };
      // Runs after the recording handlers are set, so a test's replacements win, and Rounds then
      // stays empty for those activities. The cell holds no instance yet: replacements may keep
      // its address but must load it only when called. A retry calls this again with a fresh table
      // and cell.
      if (changes) changes(table, *cell_);
      auto inst = internal::Instance::CreateServerInstance(
          std::move(*def), [](internal::Instance& i) { return io::NewImplementation(i); },
          state::Machine(table), false, timing_);
      // Only a port clash is retried; any other error fails the test on the next line.
      if (!inst && inst.error().Text().find("Address already in use") != std::string::npos) continue;
      ASSERT_TRUE(inst.has_value()) << inst.error().Full();
      instance_ = std::move(*inst);
      // Must happen before the caller runs the instance, because the handlers use the loaded
      // pointer without a null check.
      cell_->Instance.store(instance_.get());

      gateway::Settings gs;
      gs.NodeID = instance_->GetID();
      gs.NodeAddress = "127.0.0.1:" + std::to_string(port_);
      gs.NodeCertPem = Identity("node" + std::to_string(index_)).CertPem;
      gs.CertPem = Identity("gw" + std::to_string(index_)).CertPem;
      gs.KeyPem = Identity("gw" + std::to_string(index_)).KeyPem;
      gs.PollPeriod = 20ms;
      // At 20 ms a poll, 5000 polls come to 100 s, a little under the 2 min limit.
      gs.MaxPolls = 5000;
      gs.MaxDuration = 2min;
      gs.Timing = StandInTiming();
      auto g = gateway::Gateway::New(gs);
      ASSERT_TRUE(g.has_value()) << g.error().Full();
      gateway_ = std::move(*g);
      return;
    }
    FAIL() << "no free port after 5 attempts";
  }

  // Stops the gateway, then the instance (before the stand-ins: a poll
  // that fails while the instance runs stops the process).
  void Stop() {
    if (gateway_) gateway_->Stop();
    if (instance_) instance_->Stop();
    // Clearing the pointers makes a second Stop do nothing, so the destructor may follow an
    // explicit call. The port stays, and a later Create reuses it.
    instance_.reset();
    gateway_.reset();
  }

 private:
  std::string dir_;
  int index_;
  std::string code_;
  const permissioning_standin::Server& perm_;
  // 0 means not chosen yet.
  int port_ = 0;
  int gwPort_ = 0;
  internal::Timing timing_ = TestTiming();
  std::shared_ptr<node::InstanceCell> cell_;
  // The recording handlers hold a raw pointer to this, so it is declared before the instance and
  // destroyed after it.
  Rounds rounds_;
  std::unique_ptr<internal::Instance> instance_;
  std::unique_ptr<gateway::Gateway> gateway_;
};

// Node i must be created with the code "code" plus i, as listed here. On failure it records a
// non-fatal test failure and returns null, so the caller has to check the result.
inline std::unique_ptr<permissioning_standin::Server> StartPermissioning(int nodes, bool schedule) {
  permissioning_standin::Config c;
  c.CertPem = Identity("perm").CertPem;
  c.KeyPem = Identity("perm").KeyPem;
  for (int i = 0; i < nodes; ++i) c.RegistrationCodes.push_back("code" + std::to_string(i));
  c.Cmix = CmixGroup();
  c.E2E = CmixGroup();
  c.Schedule = schedule;
  c.MaxRounds = 1;
  c.BatchSize = 1;
  c.Timing = StandInTiming();
  auto s = permissioning_standin::Server::Start(c);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Full());
  return s ? std::move(*s) : nullptr;
}

inline std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-node-XXXXXX").string();
  // mkdtemp fills in the X characters in tmpl's own buffer, so the result is copied before tmpl
  // goes away. An empty string reports failure, and removing the directory is left to the caller.
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

}  // namespace corvane::nettest
