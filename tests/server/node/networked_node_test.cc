// A node built from a YAML configuration and PEM files joins a test
// network over TLS on 127.0.0.1: the permissioning stand-in registers it
// and publishes the signed definition, the gateway stand-in polls it
// through its restart, and signed round updates move its activity.
#include <gtest/gtest.h>

#include <thread>

#include "comms/connect/circuit.h"
#include "server/io/poll.h"
#include "primitives/utils/duration.h"
#include "primitives/utils/times.h"
#include "server/permissioning/permissioning.h"
#include "testing/grpc_tsan.h"
#include "server/node/network_fixture.h"

namespace corvane::nettest {
namespace {

bool WaitActivity(internal::Instance& inst, Activity a, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = inst.GetStateMachine().WaitFor(50ms, {a});
    if (r.status && r.activity == a) return true;
    if (inst.GetStateMachine().Get() == a) return true;
    std::this_thread::sleep_for(5ms);  // a wait refused at once (not one step away): look again
  }
  return false;
}

class NetworkedNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetStdoutThreshold(log::Level::Warn);
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    nodes_.clear();  // instances stop before the stand-in
    perm_.reset();
    std::filesystem::remove_all(dir_);
  }
  TestNode& AddNode(int index) {
    nodes_.push_back(std::make_unique<TestNode>(dir_ + "/node" + std::to_string(index), index,
                                                "code" + std::to_string(index), *perm_));
    return *nodes_.back();
  }

  std::string dir_;
  std::unique_ptr<permissioning_standin::Server> perm_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

TEST_F(NetworkedNodeTest, JoinsTheNetworkAndFollowsRoundUpdates) {
  perm_ = StartPermissioning(1, true);
  ASSERT_TRUE(perm_);
  TestNode& n = AddNode(0);
  ASSERT_NO_FATAL_FAILURE(n.Create());
  internal::Instance& inst = n.Instance();

  // Before the node holds the published definition its gateway is told to
  // wait, and a host that is not the gateway is refused.
  auto early = n.Gateway().PollOnce();
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().Text().find(io::kNoNdfToGive), std::string::npos) << early.error().Text();
  n.Gateway().Start();

  ASSERT_TRUE(inst.Run().has_value());

  // Registered with its public address, found itself in the signed
  // definition, wrote the published certificates.
  auto full = perm_->FullNdf();
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(full->Nodes && full->Nodes->size() == 1);
  EXPECT_EQ((*full->Nodes)[0].Address, "127.0.0.1:" + std::to_string(n.Port()));
  EXPECT_EQ(ReadText(n.ServerCertFile()), (*full->Nodes)[0].TlsCertificate);
  EXPECT_EQ(ReadText(n.GatewayCertFile()), (*full->Gateways)[0].TlsCertificate);
  EXPECT_EQ(std::filesystem::status(n.ServerCertFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_TRUE(inst.IsReadyForGateway());

  // The gateway gets back in after the restart of the comms (its old token
  // is void there) and receives the definitions once.
  int answeredAtStart = n.Gateway().Snapshot().Answered;
  ASSERT_TRUE(n.Gateway().WaitUntil([&](const gateway::Seen& s) { return s.Answered >= answeredAtStart + 3; }, 20s))
      << n.Gateway().Snapshot().LastError;

  // WAITING, then the scheduler's PRECOMPUTING update: the round is queued
  // for the PRECOMPUTING handler, which took it.
  ASSERT_TRUE(perm_->WaitForActivity(n.ID(), Activity::WAITING, 20000ms)) << perm_->Describe();
  ASSERT_TRUE(n.SeenRounds().WaitCount(&Rounds::precomputing, 1, 20s)) << perm_->Describe();
  EXPECT_EQ(n.SeenRounds().precomputing[0], 1u);
  EXPECT_EQ(inst.GetStateMachine().Get(), Activity::PRECOMPUTING);
  auto stored = inst.GetConsensus().GetRound(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->state(), static_cast<std::uint32_t>(states::PRECOMPUTING));

  // The end of precomputation (STANDBY) is reported; the REALTIME update
  // moves the node at its Timestamps[3] (now, in whole seconds).
  ASSERT_TRUE(inst.GetStateMachine().Update(Activity::STANDBY).value_or(false));
  ASSERT_TRUE(n.SeenRounds().WaitCount(&Rounds::realtime, 1, 20s)) << perm_->Describe();
  EXPECT_EQ(n.SeenRounds().realtime[0], 1u);
  EXPECT_TRUE(WaitActivity(inst, Activity::REALTIME, 5000ms));

  // The gateway's polls: each definition once, every update once, in
  // order, after LastUpdate.
  ASSERT_TRUE(n.Gateway().WaitUntil([](const gateway::Seen& s) { return s.Updates.size() >= 2; }, 20s));
  // Its loop stopped first, so that no poll is under way when it is
  // counted (a poll that brought updates is followed by another at once).
  n.Gateway().Stop();
  auto seen = n.Gateway().Snapshot();
  EXPECT_EQ(seen.FullNDFs.size(), 1u);
  EXPECT_EQ(seen.PartialNDFs.size(), 1u);
  for (std::size_t i = 0; i < seen.Updates.size(); ++i) EXPECT_EQ(seen.Updates[i].updateid(), i + 1);
  EXPECT_EQ(seen.Errors, 0) << seen.LastError;
  EXPECT_EQ(seen.NotReady + seen.Answered + seen.Unreachable + seen.Errors, seen.Polls);
}

// With a poll period far beyond the test's life, every change of the
// activity still reaches the permissioning server at once: the node polls
// when it changes, one report per poll and in order, and polls no more
// than that.
TEST_F(NetworkedNodeTest, ReportsEachChangeAtOnceRatherThanAtTheNextTick) {
  perm_ = StartPermissioning(1, true);
  ASSERT_TRUE(perm_);
  TestNode& n = AddNode(0);
  n.NextTiming().PollPeriod = 1h;
  ASSERT_NO_FATAL_FAILURE(n.Create());
  internal::Instance& inst = n.Instance();
  n.Gateway().Start();
  ASSERT_TRUE(inst.Run().has_value());

  // WAITING brings round 1's PRECOMPUTING, which is reported at once too.
  ASSERT_TRUE(n.SeenRounds().WaitCount(&Rounds::precomputing, 1, 20s)) << perm_->Describe();
  ASSERT_TRUE(perm_->WaitForActivity(n.ID(), Activity::PRECOMPUTING, 20000ms)) << perm_->Describe();
  ASSERT_TRUE(inst.GetStateMachine().Update(Activity::STANDBY).value_or(false));
  ASSERT_TRUE(n.SeenRounds().WaitCount(&Rounds::realtime, 1, 20s)) << perm_->Describe();
  ASSERT_TRUE(perm_->WaitForActivity(n.ID(), Activity::REALTIME, 20000ms)) << perm_->Describe();

  const auto reports = perm_->Reports(n.ID());
  const std::vector<Activity> want{Activity::NOT_STARTED, Activity::WAITING, Activity::PRECOMPUTING,
                                   Activity::STANDBY, Activity::REALTIME};
  EXPECT_EQ(reports, want);
  // The NOT_STARTED handler's poll for the definition, then one poll per
  // change (its buffered NOT_STARTED among them).
  EXPECT_EQ(perm_->Polls(n.ID()), want.size() + 1);
}

TEST_F(NetworkedNodeTest, WaitsUntilEveryNodeRegistered) {
  perm_ = StartPermissioning(2, false);
  ASSERT_TRUE(perm_);
  TestNode& a = AddNode(0);
  TestNode& b = AddNode(1);
  ASSERT_NO_FATAL_FAILURE(a.Create());
  ASSERT_NO_FATAL_FAILURE(b.Create());
  a.Gateway().Start();
  b.Gateway().Start();

  Status runA = Fail("not run");
  std::thread ta([&] { runA = a.Instance().Run(); });
  // The first node polls and is told there is no definition yet, one poll
  // period apart, while the second has not registered.
  ASSERT_TRUE(perm_->WaitForPolls(a.ID(), 5, 20000ms)) << perm_->Describe();
  EXPECT_FALSE(perm_->Ready());
  EXPECT_FALSE(a.Instance().IsReadyForGateway());

  Status runB = b.Instance().Run();
  ta.join();
  ASSERT_TRUE(runA.has_value()) << runA.error().Full();
  ASSERT_TRUE(runB.has_value()) << runB.error().Full();
  EXPECT_TRUE(perm_->WaitForActivity(a.ID(), Activity::WAITING, 20000ms)) << perm_->Describe();
  EXPECT_TRUE(perm_->WaitForActivity(b.ID(), Activity::WAITING, 20000ms)) << perm_->Describe();
  // Each node holds a host for the other, from the published definition.
  EXPECT_TRUE(a.Instance().GetNetwork()->GetHost(b.ID().String()));
  EXPECT_TRUE(b.Instance().GetNetwork()->GetHost(a.ID().String()));
}

TEST_F(NetworkedNodeTest, ASecondStartWithBothCertificatesDoesNotRegisterAgain) {
  perm_ = StartPermissioning(1, false);
  ASSERT_TRUE(perm_);
  TestNode& n = AddNode(0);
  ASSERT_NO_FATAL_FAILURE(n.Create());
  n.Gateway().Start();
  ASSERT_TRUE(n.Instance().Run().has_value());
  ASSERT_TRUE(perm_->WaitForActivity(n.ID(), Activity::WAITING, 20000ms));
  n.Stop();

  // Marked files: a second start must neither register nor rewrite them.
  WriteText(n.ServerCertFile(), "server marker");
  WriteText(n.GatewayCertFile(), "gateway marker");
  ASSERT_NO_FATAL_FAILURE(n.Create());
  std::uint64_t pollsBefore = perm_->Polls(n.ID());
  n.Gateway().Start();
  ASSERT_TRUE(n.Instance().Run().has_value());
  EXPECT_GT(perm_->Polls(n.ID()), pollsBefore);
  EXPECT_EQ(ReadText(n.ServerCertFile()), "server marker");
  EXPECT_EQ(ReadText(n.GatewayCertFile()), "gateway marker");
  EXPECT_TRUE(WaitActivity(n.Instance(), Activity::WAITING, 5000ms));
}

TEST_F(NetworkedNodeTest, AGatewayThatNeverPollsFailsStartUp) {
  perm_ = StartPermissioning(1, false);
  ASSERT_TRUE(perm_);
  TestNode& n = AddNode(0);
  n.NextTiming().GatewayConnTimeout = 200ms;
  ASSERT_NO_FATAL_FAILURE(n.Create());
  auto st = n.Instance().Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("Unable to receive from gateway channel"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("Timed out receiving from first time channel"), std::string::npos);
  // The node was ready for its gateway, but wrote nothing.
  EXPECT_TRUE(n.Instance().IsReadyForGateway());
  EXPECT_FALSE(std::filesystem::exists(n.ServerCertFile()));
}

TEST_F(NetworkedNodeTest, StopEndsAStartUpWaitingForItsGateway) {
  perm_ = StartPermissioning(1, false);
  ASSERT_TRUE(perm_);
  TestNode& n = AddNode(0);
  n.NextTiming().GatewayConnTimeout = std::chrono::nanoseconds(9113904000000000000LL);  // the default
  // The wait says what it waits for, every GatewayWaitReport.
  n.NextTiming().GatewayWaitReport = 20ms;
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  const log::Level threshold = log::StdoutThreshold();
  log::SetStdoutStream(console);
  log::SetStdoutThreshold(log::Level::Info);
  auto consoleText = [&] {
    std::fflush(console);
    std::rewind(console);
    std::string text;
    char buf[4096];
    for (std::size_t k; (k = std::fread(buf, 1, sizeof buf, console)) > 0;) text.append(buf, k);
    return text;
  };
  ASSERT_NO_FATAL_FAILURE(n.Create());
  std::thread stopper([&] {
    ASSERT_TRUE(perm_->WaitForPolls(n.ID(), 1, 20000ms));
    for (int i = 0; i < 4000 && !n.Instance().IsReadyForGateway(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    n.Instance().Stop();
  });
  auto st = n.Instance().Run();
  stopper.join();
  log::SetStdoutThreshold(threshold);
  log::SetStdoutStream(nullptr);
  const std::string text = consoleText();
  std::fclose(console);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("Unable to receive from gateway channel"), std::string::npos) << st.error().Text();
  EXPECT_NE(text.find("INFO "), std::string::npos);
  EXPECT_NE(text.find("Waiting for the first poll of gateway " + n.ID().NewGateway().String() + " (from 127.0.0.1:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("so far, limit 2531640h0m0s"), std::string::npos) << text;
}

// ---- round updates and definitions from outside, on an instance that is
// not running (no poll thread), through the permissioning client ----

class RoundUpdateTest : public NetworkedNodeTest {
 protected:
  void SetUp() override {
    NetworkedNodeTest::SetUp();
    perm_ = StartPermissioning(1, false);
    ASSERT_TRUE(perm_);
    node_ = &AddNode(0);
    ASSERT_NO_FATAL_FAILURE(node_->Create());
    inst_ = &node_->Instance();
    // The permissioning server's host, as NotStarted adds it.
    ASSERT_TRUE(inst_->GetNetwork()->AddHost(network::kPermissioningId, perm_->Address(), perm_->CertPem(), true, true));
    ASSERT_TRUE(inst_->GetStateMachine().Update(Activity::WAITING).value_or(false));
  }

  // A signed (or badly signed) update through the stand-in.
  mixmessages::RoundInfo Signed(std::uint64_t round, std::uint64_t update, states::Round state,
                                std::vector<std::string> topology, std::vector<std::uint64_t> times = {},
                                bool corrupt = false) {
    mixmessages::RoundInfo info;
    info.set_id(round);
    info.set_updateid(update);
    info.set_state(static_cast<std::uint32_t>(state));
    info.set_batchsize(1);
    for (auto& t : topology) info.add_topology(t);
    for (auto t : times) info.add_timestamps(t);
    EXPECT_TRUE(perm_->AddUpdate(info, corrupt).has_value());
    for (const auto& u : perm_->Updates()) {
      if (u.updateid() == update) return u;
    }
    ADD_FAILURE() << "update " << update << " not announced";
    return info;
  }
  Status Apply(std::vector<mixmessages::RoundInfo> updates) {
    mixmessages::PermissionPollResponse resp;
    for (auto& u : updates) *resp.add_updates() = u;
    return permissioning::UpdateRounds(resp, *inst_);
  }
  std::string Self() { return inst_->GetID().String(); }

  TestNode* node_ = nullptr;
  internal::Instance* inst_ = nullptr;
};

TEST_F(RoundUpdateTest, RefusedUpdatesStoreNothingAndMoveNothing) {
  struct Case {
    std::string name;
    std::function<mixmessages::RoundInfo()> update;
    std::string error;
  };
  std::vector<Case> cases = {
      {"bad signature", [&] { return Signed(1, 1, states::PRECOMPUTING, {Self()}, {}, true); },
       "Unable to update for round 1"},
      {"repeated node", [&] { return Signed(2, 2, states::PRECOMPUTING, {Self(), Self()}); },
       "Unable to convert topology into a node list"},
      {"empty topology", [&] { return Signed(3, 3, states::PRECOMPUTING, {}); },
       "Unable to convert topology into a node list"},
      {"topology not Base64", [&] { return Signed(4, 4, states::PRECOMPUTING, {"not base64!"}); },
       "Unable to convert topology into a node list"},
      {"failed round", [&] { return Signed(5, 5, states::FAILED, {Self()}); }, "Round in unknown state"},
      {"unknown state", [&] { return Signed(6, 6, static_cast<states::Round>(9), {Self()}); },
       "Round in unknown state"},
  };
  for (auto& c : cases) {
    auto lastBefore = inst_->GetConsensus().GetLastUpdateID();
    auto st = Apply({c.update()});
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << c.name << ": " << st.error().Text();
    if (c.name == "bad signature") {
      EXPECT_EQ(inst_->GetConsensus().GetLastUpdateID(), lastBefore);
    }
    EXPECT_EQ(inst_->GetStateMachine().Get(), Activity::WAITING) << c.name;
    EXPECT_EQ(inst_->GetQueues().CreateRound.Len(), 0u) << c.name;
  }
}

TEST_F(RoundUpdateTest, RoundsWithoutThisNodeAreStoredOnly) {
  const std::string other = id::NewNodeFromBytes(std::vector<std::uint8_t>(32, 9)).String();
  ASSERT_TRUE(Apply({Signed(1, 1, states::PRECOMPUTING, {other})}).has_value());
  EXPECT_EQ(inst_->GetConsensus().GetLastUpdateID(), 1);
  EXPECT_EQ(inst_->GetStateMachine().Get(), Activity::WAITING);
  // The same update twice is refused the second time.
  auto again = Apply({perm_->Updates()[0]});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("Unable to update for round 1"), std::string::npos);
}

TEST_F(RoundUpdateTest, AHugeUpdateIdentifierIsStoredAtOnce) {
  const std::uint64_t huge = 1ULL << 40;
  ASSERT_TRUE(Apply({Signed(1, huge, states::PENDING, {Self()})}).has_value());
  EXPECT_EQ(inst_->GetConsensus().GetLastUpdateID(), static_cast<std::int64_t>(huge));
}

TEST_F(RoundUpdateTest, PrecomputingThenRealtimeMoveTheNode) {
  ASSERT_TRUE(Apply({Signed(1, 1, states::PRECOMPUTING, {Self()})}).has_value());
  ASSERT_TRUE(node_->SeenRounds().WaitCount(&Rounds::precomputing, 1, 5s));
  EXPECT_EQ(inst_->GetStateMachine().Get(), Activity::PRECOMPUTING);

  // A second PRECOMPUTING while not WAITING fails after the state wait.
  auto busy = Apply({Signed(2, 2, states::PRECOMPUTING, {Self()})});
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().Text().find("Cannot start precomputing when not in waiting state"), std::string::npos)
      << busy.error().Text();
  // REALTIME while PRECOMPUTING: STANDBY is one step away; it is not reached.
  auto early = Apply({Signed(1, 3, states::REALTIME, {Self()}, {0, 0, 0, 0})});
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().Text().find("Cannot start realtime when not in standby state"), std::string::npos);

  ASSERT_TRUE(inst_->GetStateMachine().Update(Activity::STANDBY).value_or(false));
  // Timestamps[3] in the past (and fewer than four timestamps): at once.
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
  ASSERT_TRUE(Apply({Signed(1, 4, states::REALTIME, {Self()}, {now - 10, now - 9, now - 8, now - 7})}).has_value());
  ASSERT_TRUE(node_->SeenRounds().WaitCount(&Rounds::realtime, 1, 5s));
  EXPECT_TRUE(WaitActivity(*inst_, Activity::REALTIME, 5000ms));
}

// A node started again while the network runs: the rounds its first
// definition poll brought (up to the history mark) ran or run without it.
// Their updates are stored and move nothing, a FAILED one included; the
// first round after the mark is joined as usual.
TEST_F(RoundUpdateTest, RoundsAnnouncedBeforeTheStartAreStoredAndNotJoined) {
  inst_->GetProgress().HistoryMark.store(2);
  ASSERT_TRUE(Apply({Signed(1, 1, states::PRECOMPUTING, {Self()}), Signed(1, 2, states::REALTIME, {Self()}, {0, 0, 0, 0}),
                     Signed(1, 3, states::COMPLETED, {Self()}), Signed(2, 4, states::PRECOMPUTING, {Self()}),
                     Signed(2, 5, states::FAILED, {Self()})})
                  .has_value());
  EXPECT_EQ(inst_->GetConsensus().GetLastUpdateID(), 5);
  EXPECT_EQ(inst_->GetStateMachine().Get(), Activity::WAITING);
  EXPECT_EQ(inst_->GetQueues().CreateRound.Len(), 0u);
  EXPECT_EQ(inst_->GetQueues().Realtime.Len(), 0u);

  ASSERT_TRUE(Apply({Signed(3, 6, states::PRECOMPUTING, {Self()})}).has_value());
  ASSERT_TRUE(node_->SeenRounds().WaitCount(&Rounds::precomputing, 1, 5s));
  EXPECT_EQ(inst_->GetStateMachine().Get(), Activity::PRECOMPUTING);
  // Past the mark a FAILED round of this node still stops the poll.
  auto failed = Apply({Signed(3, 7, states::FAILED, {Self()})});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "Round in unknown state");
}

// Updates stamped by a permissioning server whose clock is 2 h behind
// this node's: one WARN naming the difference, not one per update; none
// while the clocks agree.
TEST_F(RoundUpdateTest, AFarClockOfThePermissioningServerIsNamedOnce) {
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  const log::Level threshold = log::StdoutThreshold();
  log::SetStdoutStream(console);
  log::SetStdoutThreshold(log::Level::Warn);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string other = id::NewNodeFromBytes(std::vector<std::uint8_t>(32, 9)).String();
  ASSERT_TRUE(Apply({Signed(1, 1, states::PENDING, {Self()}, {now})}).has_value());
  ASSERT_TRUE(Apply({Signed(2, 2, states::PENDING, {Self()}, {now - 7200}), Signed(3, 3, states::PENDING, {Self()}, {now - 7200})})
                  .has_value());
  ASSERT_TRUE(Apply({Signed(4, 4, states::PENDING, {other}, {now - 7200})}).has_value());
  const auto after = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  log::SetStdoutThreshold(threshold);
  log::SetStdoutStream(nullptr);
  std::fflush(console);
  std::rewind(console);
  std::string text;
  char buf[4096];
  for (std::size_t k; (k = std::fread(buf, 1, sizeof buf, console)) > 0;) text.append(buf, k);
  std::fclose(console);
  std::size_t warnings = 0;
  for (std::size_t pos = 0; (pos = text.find("WARN ", pos)) != std::string::npos; ++pos) ++warnings;
  EXPECT_EQ(warnings, 1u) << text;
  // Both times, and the node's reading is the one it took while applying
  // update 2: a second may have turned since `now`.
  using std::chrono::seconds;
  bool named = false;
  for (std::uint64_t ours = now; ours <= after && !named; ++ours) {
    named = text.find(fmt::format("This node's clock is {} s ahead of the permissioning server's: round 2 entered "
                                  "PENDING by its clock at {}, the node's clock reads {} ({} after it; up to 30s "
                                  "apart counts as in step); realtime starts it schedules come early here",
                                  ours - (now - 7200), utils::UtcText(std::chrono::sys_seconds(seconds(now - 7200))),
                                  utils::UtcText(std::chrono::sys_seconds(seconds(ours))),
                                  utils::DurationString(seconds(ours - (now - 7200))))) != std::string::npos;
  }
  EXPECT_TRUE(named) << text;
}

TEST_F(RoundUpdateTest, ARealtimeStartInTheFarFutureParksUntilTheInstanceStops) {
  ASSERT_TRUE(Apply({Signed(1, 1, states::PRECOMPUTING, {Self()})}).has_value());
  ASSERT_TRUE(node_->SeenRounds().WaitCount(&Rounds::precomputing, 1, 5s));
  ASSERT_TRUE(inst_->GetStateMachine().Update(Activity::STANDBY).value_or(false));
  // Timestamps[3] beyond what the clock holds saturates instead of
  // wrapping into the past.
  ASSERT_TRUE(Apply({Signed(1, 2, states::REALTIME, {Self()}, {0, 0, 0, ~0ULL})}).has_value());
  EXPECT_EQ(inst_->GetTasks().Running(), 1u);
  EXPECT_EQ(inst_->GetStateMachine().Get(), Activity::STANDBY);
  // Stop wakes and joins the parked thread; the node does not move.
  inst_->Stop();
  EXPECT_EQ(inst_->GetTasks().Running(), 0u);
  EXPECT_EQ(inst_->GetStateMachine().Get(), Activity::STANDBY);
  EXPECT_TRUE(node_->SeenRounds().realtime.empty());
}

TEST_F(RoundUpdateTest, DefinitionsMustBeSignedByThePermissioningServer) {
  // The stand-in's definition exists once its one node registered.
  // Registration is a plain message: a host with auth off, as NotStarted
  // uses; then the host with auth on again.
  auto plain = inst_->GetNetwork()->AddHost(network::kPermissioningId, perm_->Address(), perm_->CertPem(), true, false);
  ASSERT_TRUE(plain.has_value());
  auto registered = permissioning::RegisterNode(inst_->GetDefinition(), *inst_->GetNetwork(), *plain);
  ASSERT_TRUE(registered.has_value()) << registered.error().Full();
  ASSERT_TRUE(inst_->GetNetwork()->AddHost(network::kPermissioningId, perm_->Address(), perm_->CertPem(), true, true));
  ASSERT_TRUE(perm_->WaitForReady(10000ms));
  auto good = perm_->FullNdfMessage();
  ASSERT_TRUE(good.has_value());

  auto hashBefore = inst_->GetConsensus().GetFullNdf()->GetHash();
  mixmessages::PermissionPollResponse bad;
  *bad.mutable_fullndf() = *good;
  std::string sig = good->signature().signature();
  sig[0] = static_cast<char>(sig[0] ^ 1);
  bad.mutable_fullndf()->mutable_signature()->set_signature(sig);
  auto st = permissioning::UpdateNDf(bad, *inst_);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("Could not update full ndf"), std::string::npos) << st.error().Text();
  EXPECT_EQ(inst_->GetConsensus().GetFullNdf()->GetHash(), hashBefore);

  mixmessages::PermissionPollResponse ok;
  *ok.mutable_fullndf() = *good;
  ASSERT_TRUE(permissioning::UpdateNDf(ok, *inst_).has_value());
  EXPECT_NE(inst_->GetConsensus().GetFullNdf()->GetHash(), hashBefore);
  auto self = permissioning::FindSelfInNdf(inst_->GetDefinition(), *inst_->GetConsensus().GetFullNdf()->Get());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->NodeCert, Identity("node0").CertPem);
}

TEST_F(RoundUpdateTest, GatewayPollIsForTheGatewayOnly) {
  inst_->SetGatewayAsReady();
  // The permissioning stand-in's comms know the node as a host: their poll
  // authenticates, but as the wrong sender.
  auto host = perm_->Comms().AddHost(inst_->GetID().String(), "127.0.0.1:" + std::to_string(node_->Port()),
                                     Identity("node0").CertPem, false, true);
  ASSERT_TRUE(host.has_value());
  mixmessages::ServerPoll poll;
  connect::Auth notGateway{true, *host};
  auto r = io::ReceivePoll(poll, *inst_, notGateway);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Failed to authenticate id: " + inst_->GetID().String());
  connect::Auth unauthenticated{false, std::make_shared<connect::Host>(inst_->GetGatewayIdText())};
  EXPECT_FALSE(io::ReceivePoll(poll, *inst_, unauthenticated).has_value());

  // The real gateway, over the wire: the answer carries the node's id and
  // the queued batch request, once; the first poll releases start-up.
  auto info = std::make_shared<mixmessages::RoundInfo>();
  info->set_id(7);
  ASSERT_TRUE(inst_->GetQueues().RequestNewBatch.Send(info).has_value());
  auto done = std::make_shared<round::CompletedRound>();
  done->RoundID = 6;
  done->Round.resize(3);
  ASSERT_TRUE(inst_->GetQueues().CompletedBatch.Send(done).has_value());
  auto resp = node_->Gateway().PollOnce();
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->id(), std::string(reinterpret_cast<const char*>(inst_->GetID().Bytes().data()), 32));
  EXPECT_EQ(resp->batchrequest().id(), 7u);
  EXPECT_EQ(resp->slots_size(), 3);
  EXPECT_TRUE(inst_->GetGatewayFirstTime().Receive(0ns).has_value());
  auto next = node_->Gateway().PollOnce();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_batchrequest());
  EXPECT_EQ(next->slots_size(), 0);
}

TEST_F(RoundUpdateTest, AskOnlineWaitsForTheOnlineFlagAndGivesUpWithItsCaller) {
  auto self = inst_->GetNetwork()->AddHost("self", "127.0.0.1:" + std::to_string(node_->Port()),
                                           Identity("node0").CertPem, false, false);
  ASSERT_TRUE(self.has_value());
  // A caller whose deadline passes gets its error; the handler's thread
  // stops waiting (the instance's stop below would otherwise wait for it).
  connect::Timing shortCalls = StandInTiming();
  shortCalls.CallTimeout = 200ms;
  nodecomms::Comms caller(nodecomms::NewImplementation(), shortCalls);
  auto h = caller.AddHost("node", "127.0.0.1:" + std::to_string(node_->Port()), Identity("node0").CertPem, false,
                          false);
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(caller.SendAskOnline(*h).has_value());
  inst_->Online.store(true);
  EXPECT_TRUE(caller.SendAskOnline(*h).has_value());
  caller.Shutdown();
}

}  // namespace
}  // namespace corvane::nettest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
