// The permissioning stand-in against node-side clients made of the node's
// own comms, over TLS on 127.0.0.1: registration codes, polls before and
// after every node registered, the signed definitions (checked by the
// node's network instance and by hand), round updates after LastUpdate,
// and the scheduler driven by fake pollers that report activities.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "comms/mixmessages/signable.h"
#include "comms/network/dataStructures/ndf.h"
#include "comms/network/instance.h"
#include "comms/node/comms.h"
#include "comms/node/handler.h"
#include "crypto/csprng/csprng.h"
#include "crypto/signature/rsa/rsa.h"
#include "crypto/signature/signature.h"
#include "crypto/tls/tls.h"
#include "testing/certs.h"
#include "testing/grpc_tsan.h"
#include "tools/client/client.h"
#include "tools/permissioning/permissioning.h"

namespace corvane::permissioning_standin {
namespace {

using current::Activity;
using std::chrono::milliseconds;
using ::corvane::testing::MakeTestIdentity;
using ::corvane::testing::TestIdentity;

// Bounds a wait that should end at once; never reached when all is well.
constexpr milliseconds kWait{20000};

// The group values are spelled in mixed ways, with and without 0x, one ending in a newline and
// some empty. The server's config and the nodes' local definitions take them from here, and the
// definition test compares the decoded groups with these same constants, so a change here reaches
// both sides.
const ndf::Group kCmix{"0x17", "", "5"};
const ndf::Group kE2E{"1D\n", "", "0x02"};

// Used by the server and by the nodes' comms alike. The zero ShutdownWait and short grace keep
// teardown quick, as these tests start many servers and nodes.
connect::Timing testTiming() {
  connect::Timing t;
  t.CallTimeout = std::chrono::seconds(20);  // bounds a deadlock, never reached otherwise
  t.ShutdownGrace = std::chrono::seconds(2);
  t.ShutdownWait = milliseconds(0);
  return t;
}

// Made on first use and kept until the process ends, so the certificate a server is configured
// with is the very one that later checks compare against.
const TestIdentity& PermId() {
  static const TestIdentity id = MakeTestIdentity("permissioning.corvane.test");
  return id;
}
// There are three identities, and at() throws for an index outside 0 to 2, so a test that wants a
// fourth node has to add an entry here first.
const TestIdentity& NodeId(int i) {
  static const std::vector<TestIdentity> ids = {MakeTestIdentity("n0.corvane.test"),
                                                MakeTestIdentity("n1.corvane.test"),
                                                MakeTestIdentity("n2.corvane.test")};
  return ids.at(static_cast<std::size_t>(i));
}
// One identity serves as the gateway of every node, so gateways in a definition are told apart by
// their port and not by their certificate.
const TestIdentity& GatewayId() {
  static const TestIdentity id = MakeTestIdentity("gw.corvane.test");
  return id;
}

std::string Code(int i) { return "code-" + std::to_string(i); }

// The codes are pushed in index order, and that order decides where a node ends up in the
// definition and in the round topologies. MakeConfig(2) accepts code-0 and code-1 and knows no
// other code.
Config MakeConfig(int nodes) {
  Config c;
  c.CertPem = PermId().CertPem;
  c.KeyPem = PermId().KeyPem;
  for (int i = 0; i < nodes; ++i) c.RegistrationCodes.push_back(Code(i));
  c.UserRegistrationCode = "user-code";
  c.Cmix = kCmix;
  c.E2E = kE2E;
  c.BatchSize = 4;
  c.Timing = testTiming();
  return c;
}

// The config is taken by value and moved on, so a caller that passes a named one still has its own
// copy afterwards.
std::unique_ptr<Server> StartServer(Config c) {
  auto s = Server::Start(std::move(c));
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return std::move(*s);
}

// A node's client side: its comms (serving, so that it has its key), the
// "Permissioning" host, and a network instance that checks what it gets.
struct FakeNode {
  int index = 0;
  id::Node node;
  std::shared_ptr<nodecomms::Comms> comms;
  std::shared_ptr<connect::Host> perm;
  std::unique_ptr<network::Instance> instance;
  // What Driver reports for this node when it has nothing queued. Poll does not read it: it sends
  // the activity it is given.
  Activity activity = Activity::WAITING;
  // The updates the instance accepted, in the order they came. Driver reads the tail that the
  // latest poll added.
  std::vector<mixmessages::RoundInfo> seen;

  FakeNode(int i, const Server& server) : index(i) {
    std::vector<std::uint8_t> bytes(32, static_cast<std::uint8_t>(0xA0 + i));
    node = id::NewNodeFromBytes(bytes);
    comms = std::make_shared<nodecomms::Comms>(nodecomms::NewImplementation(), testTiming());
    EXPECT_TRUE(comms->Start(node.String(), "127.0.0.1:0", NodeId(i).CertPem, NodeId(i).KeyPem).has_value());
    perm = *comms->AddHost(network::kPermissioningId, server.Address(), server.CertPem(), true, false);
    ndf::NetworkDefinition local;
    local.CMIX = kCmix;
    local.E2E = kE2E;
    auto inst = network::NewInstance(comms, &local, &local);
    EXPECT_TRUE(inst.has_value());
    instance = std::move(*inst);
  }

  mixmessages::NodeRegistration Registration(const std::string& code) const {
    mixmessages::NodeRegistration r;
    // The raw bytes of the ID go into the message, not its text form, since the server checks for
    // a length of 32.
    r.set_id(std::string(node.Array().begin(), node.Array().end()));
    r.set_servertlscert(NodeId(index).CertPem);
    r.set_serveraddress("127.0.0.1");
    r.set_serverport(static_cast<std::uint32_t>(comms->GetListeningPort()));
    r.set_gatewaytlscert(GatewayId().CertPem);
    r.set_gatewayaddress("127.0.0.1");
    // No gateway is started on this port. The number only has to come back in the definition, as
    // 22001 for node 1.
    r.set_gatewayport(static_cast<std::uint32_t>(22000 + index));
    r.set_registrationcode(code);
    return r;
  }

  // The host is replaced even when the server refused the code, and the status returned is that of
  // the registration alone. Tests of refused registrations therefore send through the comms
  // directly and keep the first host.
  Status Register(const std::string& code) {
    auto st = comms->SendNodeRegistration(perm, Registration(code));
    // From now on the node authenticates to the server.
    perm = *comms->AddHost(network::kPermissioningId, perm->GetAddress(), perm->GetCertificate(), true, true);
    return st;
  }

  // One poll reporting `report` with the instance's hashes and last update;
  // whatever the answer brings is stored in the instance (and so checked).
  Result<mixmessages::PermissionPollResponse> Poll(Activity report) {
    // An error from here can come from the server or from the instance rejecting what the server
    // sent, which is how a bad signature shows up in a test. The first failure ends the work: what
    // was stored before it stays, and the rest of the answer is dropped.
    mixmessages::PermissioningPoll p;
    p.mutable_full()->set_hash(bytesOf(instance->GetFullNdf()->GetHash()));
    p.mutable_partial()->set_hash(bytesOf(instance->GetPartialNdf()->GetHash()));
    // A negative last update ID, cast as it is, would become a huge unsigned number and claim that
    // every update was already known. It is sent as 0, which asks for updates from number 1 on.
    p.set_lastupdate(instance->GetLastUpdateID() < 0 ? 0 : static_cast<std::uint64_t>(instance->GetLastUpdateID()));
    p.set_activity(static_cast<std::uint32_t>(report));
    auto r = comms->SendPoll(perm, p);
    if (!r) return r;
    if (r->has_fullndf()) {
      if (auto st = instance->UpdateFullNdf(r->fullndf()); !st) return Fail(st.error());
    }
    if (r->has_partialndf()) {
      if (auto st = instance->UpdatePartialNdf(r->partialndf()); !st) return Fail(st.error());
    }
    for (const auto& u : r->updates()) {
      if (auto st = instance->RoundUpdate(u); !st) return Fail(st.error());
      // Reached only after the instance took the update, so a rejected one never appears in seen.
      seen.push_back(u);
    }
    return r;
  }

  // Protobuf keeps bytes fields in a std::string; the hash is copied byte for byte, zeros
  // included.
  static std::string bytesOf(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }
};

// The nodes sit behind pointers so that their addresses stay the same when the vector grows or
// moves; the case table below holds such addresses.
std::vector<std::unique_ptr<FakeNode>> MakeNodes(int n, const Server& s) {
  std::vector<std::unique_ptr<FakeNode>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<FakeNode>(i, s));
  return out;
}

// Success gives an empty text. Searching it for an expected message finds nothing, so a call that
// was wrongly accepted fails the check as well.
std::string ErrText(const Status& st) { return st ? "" : st.error().Text(); }

// The cases share one server and run in order: the repeated node and the used code both depend on
// the "good" case before them. Two codes exist and node 1 is never accepted, so the server stays
// short of ready throughout.
TEST(PermissioningStandin, RegistrationCodesAreChecked) {
  auto server = StartServer(MakeConfig(2));
  auto nodes = MakeNodes(2, *server);
  // Both altered registrations carry code-1, which is valid and unused, so the one broken field is
  // the only ground for refusing them.
  auto shortID = nodes[1]->Registration(Code(1));
  shortID.set_id("short");
  auto badGateway = nodes[1]->Registration(Code(1));
  badGateway.set_gatewaytlscert("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* name;
    FakeNode* from;
    mixmessages::NodeRegistration reg;
    std::string want;  // substring of the error; empty: accepted
    // The server's count after this case. It stays at 1 through the later refusals, which shows
    // that a refused attempt registers nobody.
    std::size_t registered;
  };
  const Case cases[] = {
      {"wrong code", nodes[0].get(), nodes[0]->Registration("code-9"), "Invalid registration code", 0},
      {"code differing in its last byte", nodes[0].get(), nodes[0]->Registration("code-1x"),
       "Invalid registration code", 0},
      {"empty code", nodes[0].get(), nodes[0]->Registration(""), "Invalid registration code", 0},
      {"good", nodes[0].get(), nodes[0]->Registration(Code(0)), "", 1},
      {"the same node again", nodes[0].get(), nodes[0]->Registration(Code(0)), "", 1},
      {"a used code from another node", nodes[1].get(), nodes[1]->Registration(Code(0)),
       "Registration code already used by another node", 1},
      {"an identifier of 5 bytes", nodes[1].get(), shortID, "Node ID must be 32 bytes", 1},
      {"a gateway certificate that does not parse", nodes[1].get(), badGateway, "Invalid gateway certificate", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.from->comms->SendNodeRegistration(c.from->perm, c.reg);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << ErrText(st);
    } else {
      EXPECT_NE(ErrText(st).find(c.want), std::string::npos) << ErrText(st);
    }
    EXPECT_EQ(server->Registered(), c.registered);
    EXPECT_FALSE(server->Ready());
  }
}

TEST(PermissioningStandin, PollsGetTheSignedDefinitionOnceEveryNodeRegistered) {
  auto server = StartServer(MakeConfig(3));
  auto nodes = MakeNodes(3, *server);
  // Registered in another order than the codes': the definition follows the
  // codes.
  ASSERT_TRUE(nodes[2]->Register(Code(2)).has_value());
  ASSERT_TRUE(nodes[0]->Register(Code(0)).has_value());
  // Asked twice: while node 1 is missing the answer remains kNoNdf, and a refused poll does not
  // change that.
  for (int i = 0; i < 2; ++i) {
    auto r = nodes[0]->Poll(Activity::NOT_STARTED);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), kNoNdf);
  }
  // A node that never registered cannot authenticate.
  auto unregistered = nodes[1]->Poll(Activity::NOT_STARTED);
  ASSERT_FALSE(unregistered.has_value());
  // Node 1 still uses the host made in its constructor, with authentication off, so it is turned
  // away for a different reason than node 0.
  EXPECT_NE(unregistered.error().Text().find("Failed to authenticate"), std::string::npos)
      << unregistered.error().Text();
  EXPECT_FALSE(server->Ready());

  ASSERT_TRUE(nodes[1]->Register(Code(1)).has_value());
  ASSERT_TRUE(server->WaitForReady(kWait));
  auto first = nodes[0]->Poll(Activity::NOT_STARTED);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(first->has_fullndf());
  ASSERT_TRUE(first->has_partialndf());

  // Checked by hand as well as by the instance: the signature verifies with
  // the server's key, the text decodes and holds what the nodes registered.
  for (const auto* m : {&first->fullndf(), &first->partialndf()}) {
    // Signable is handed a local copy, so the response stays as it was received for the decoding
    // below.
    mixmessages::NDF copy = *m;
    EXPECT_TRUE(signature::Verify(mixmessages::Signable(copy), server->PublicKey()).has_value());
  }
  auto full = ndf::DecodeNDF(first->fullndf().ndf());
  ASSERT_TRUE(full.has_value());
  const ndf::NetworkDefinition& d = full->Ndf;
  // The two lists may be absent from a definition, so their presence is asserted before anything
  // dereferences them.
  ASSERT_TRUE(d.Nodes && d.Gateways);
  ASSERT_EQ(d.Nodes->size(), 3u);
  ASSERT_EQ(d.Gateways->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& n = (*d.Nodes)[static_cast<std::size_t>(i)];
    EXPECT_EQ(id::NewNodeFromBytes(*n.ID), nodes[static_cast<std::size_t>(i)]->node);
    EXPECT_EQ(n.Address, "127.0.0.1:" + std::to_string(nodes[static_cast<std::size_t>(i)]->comms->GetListeningPort()));
    EXPECT_EQ(n.TlsCertificate, NodeId(i).CertPem);
    EXPECT_EQ((*d.Gateways)[static_cast<std::size_t>(i)].Address, "127.0.0.1:" + std::to_string(22000 + i));
    EXPECT_EQ((*d.Gateways)[static_cast<std::size_t>(i)].TlsCertificate, GatewayId().CertPem);
  }
  EXPECT_EQ(d.Registration.Address, server->Address());
  EXPECT_EQ(d.Registration.TlsCertificate, PermId().CertPem);
  EXPECT_EQ(d.CMIX, kCmix);
  EXPECT_EQ(d.E2E, kE2E);
  auto partial = ndf::DecodeNDF(first->partialndf().ndf());
  ASSERT_TRUE(partial.has_value());
  // The partial definition has to equal the full one after StripNdf, so the two cannot drift apart
  // in content.
  EXPECT_EQ(partial->Ndf, d.StripNdf());
  EXPECT_EQ(nodes[0]->instance->GetFullNdf()->Get()->Marshal().value(), d.Marshal().value());

  // Current hashes: nothing is sent again.
  auto second = nodes[0]->Poll(Activity::WAITING);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  // The first poll stored both definitions in the instance, so this one carried their hashes and
  // the server found nothing newer to send.
  EXPECT_FALSE(second->has_fullndf());
  EXPECT_FALSE(second->has_partialndf());
  // Another node's first poll gets both.
  auto other = nodes[1]->Poll(Activity::WAITING);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->has_fullndf() && other->has_partialndf());
}

// A fake node's reaction to the updates of its rounds: precomputation ends
// in STANDBY, realtime in COMPLETED; the reports follow one per poll.
struct Driver {
  // Held by reference: the vector must outlive the driver and keep its size, because pending gets
  // one queue per node at construction.
  std::vector<std::unique_ptr<FakeNode>>& nodes;
  // Reports still to be sent, one queue per node with the next report at the front. They go out
  // one per poll so that the server sees each step, even where the node already stands at the last
  // of them.
  std::vector<std::vector<Activity>> pending;

  explicit Driver(std::vector<std::unique_ptr<FakeNode>>& n) : nodes(n), pending(n.size()) {}

  // Polls every node once; false on a poll error.
  ::testing::AssertionResult Step() {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      FakeNode& n = *nodes[i];
      // With an empty queue the node repeats its current activity, as it does while it waits for
      // the others to catch up.
      Activity report = n.activity;
      if (!pending[i].empty()) {
        report = pending[i].front();
        pending[i].erase(pending[i].begin());
      }
      // As the node's poll does: a reported COMPLETED moves it to WAITING,
      // a change the next poll reports.
      if (report == Activity::COMPLETED) {
        n.activity = Activity::WAITING;
        // Queued at the front before the poll, so it precedes whatever the answer adds. If the
        // poll reporting COMPLETED brings the next round, the queue becomes WAITING, PRECOMPUTING,
        // STANDBY and no change is skipped.
        pending[i].insert(pending[i].begin(), Activity::WAITING);
      }
      // Marks where this poll's updates begin, so that older ones are not acted on a second time.
      const std::size_t before = n.seen.size();
      auto r = n.Poll(report);
      if (!r) return ::testing::AssertionFailure() << "node " << i << ": " << r.error().Text();
      for (std::size_t k = before; k < n.seen.size(); ++k) {
        const auto& u = n.seen[k];
        bool member = false;
        for (const auto& t : u.topology()) member = member || t == n.node.String();
        if (!member) continue;
        if (u.state() == 1) {
          // An update with state 1 queues two reports and sets activity to the second, so the node
          // keeps saying STANDBY once the queue is empty. State 3 does the same with REALTIME and
          // COMPLETED; other states need no reaction.
          pending[i].insert(pending[i].end(), {Activity::PRECOMPUTING, Activity::STANDBY});
          n.activity = Activity::STANDBY;
        } else if (u.state() == 3) {
          pending[i].insert(pending[i].end(), {Activity::REALTIME, Activity::COMPLETED});
          n.activity = Activity::COMPLETED;
        }
      }
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(PermissioningStandin, RoundsMoveThroughPrecomputingAndRealtimeOnTheReports) {
  Config c = MakeConfig(3);
  c.MaxRounds = 3;
  // A fixed clock makes the realtime start exact: 1700000000 plus the delay of 2 seconds gives the
  // 1700000002 checked below.
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  c.Now = [fixed] { return fixed; };
  c.RealtimeDelay = std::chrono::seconds(2);
  auto server = StartServer(c);
  auto nodes = MakeNodes(3, *server);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nodes[static_cast<std::size_t>(i)]->Register(Code(i)).has_value());
  ASSERT_TRUE(server->WaitForReady(kWait));

  Driver drive(nodes);
  // A limit of zero turns the wait into a plain check. The rounds advance on the polls made by
  // Step, so waiting here would gain nothing, and the bound of 100 steps ends a schedule that is
  // stuck.
  for (int step = 0; step < 100 && !server->WaitForRoundCompleted(3, milliseconds(0)); ++step) {
    ASSERT_TRUE(drive.Step());
  }
  ASSERT_TRUE(server->WaitForRoundCompleted(3, milliseconds(0))) << server->Describe();
  // Nothing past MaxRounds.
  for (int step = 0; step < 5; ++step) ASSERT_TRUE(drive.Step());

  const auto updates = server->Updates();
  ASSERT_EQ(updates.size(), 9u);  // PRECOMPUTING, REALTIME, COMPLETED for each round
  // The expected values follow from the index. For k = 4 the update is number 5, the round is 4 /
  // 3 + 1 = 2, the state is the second of the three, 3, and the topology is nodes 1, 2, 0.
  for (std::size_t k = 0; k < updates.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& u = updates[k];
    EXPECT_EQ(u.updateid(), k + 1);
    EXPECT_EQ(u.id(), k / 3 + 1);
    EXPECT_EQ(u.state(), std::vector<std::uint32_t>({1, 3, 4})[k % 3]);
    EXPECT_EQ(u.batchsize(), 4u);
    ASSERT_EQ(u.topology_size(), 3);
    // Round r starts its topology at node r - 1: every node takes every
    // position.
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(u.topology(j), nodes[(k / 3 + static_cast<std::size_t>(j)) % 3]->node.String());
    }
    if (u.state() == 3) {
      // The entry read next is at index 3, matching the state, so at least four must be there.
      ASSERT_GE(u.timestamps_size(), 4);
      EXPECT_EQ(u.timestamps(3), 1700000002u);
    }
  }
  // Every node saw every update once, in order, and its instance took them.
  for (const auto& n : nodes) {
    ASSERT_EQ(n->seen.size(), updates.size());
    for (std::size_t k = 0; k < updates.size(); ++k) EXPECT_EQ(n->seen[k].updateid(), k + 1);
    EXPECT_EQ(n->instance->GetLastUpdateID(), 9);
    EXPECT_EQ(n->instance->GetLastRoundID(), 3);
    const std::vector<Activity> reports = server->Reports(n->node);
    const std::vector<Activity> round = {Activity::PRECOMPUTING, Activity::STANDBY, Activity::REALTIME,
                                         Activity::COMPLETED, Activity::WAITING};
    // The leading WAITING comes from the polls before round 1; with five reports for each of three
    // rounds that makes 16. The five extra steps above polled WAITING again without adding
    // entries, so Reports holds changes and not polls.
    std::vector<Activity> want = {Activity::WAITING};
    for (int r = 0; r < 3; ++r) want.insert(want.end(), round.begin(), round.end());
    EXPECT_EQ(reports, want);
    // WAITING was reported once at the start and once after each of three rounds, so four times.
    // STANDBY came only three times, and asking for a fourth must fail.
    EXPECT_TRUE(server->WaitForReports(n->node, Activity::WAITING, 4, milliseconds(0)));
    EXPECT_FALSE(server->WaitForReports(n->node, Activity::STANDBY, 4, milliseconds(0)));
  }
  auto rounds = server->Rounds();
  ASSERT_EQ(rounds.size(), 3u);
  for (const auto& r : rounds) EXPECT_TRUE(r.Completed);

  // A poll that reports update 4 as its last gets 5 to 9, oldest first.
  mixmessages::PermissioningPoll p;
  // Sent past FakeNode::Poll, so the instance's own last update, 9 by now, does not replace the 4.
  p.set_lastupdate(4);
  p.set_activity(static_cast<std::uint32_t>(Activity::WAITING));
  auto r = nodes[0]->comms->SendPoll(nodes[0]->perm, p);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->updates_size(), 5);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(r->updates(k).updateid(), static_cast<std::uint64_t>(k + 5));
  EXPECT_TRUE(r->has_fullndf());  // the poll carried no hash
}

// With AnswerOnChange, a member that gave its report first is answered
// when the last member's report moves the round on, with the new update;
// a poll held for a step that does not come is answered after the limit.
TEST(PermissioningStandin, WaitingMembersAreAnsweredWhenTheRoundMovesOn) {
  Config c = MakeConfig(2);
  const milliseconds limit{1500};
  c.AnswerOnChange = limit;
  auto server = StartServer(c);
  auto nodes = MakeNodes(2, *server);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(nodes[static_cast<std::size_t>(i)]->Register(Code(i)).has_value());
  ASSERT_TRUE(server->WaitForReady(kWait));
  FakeNode& a = *nodes[0];
  FakeNode& b = *nodes[1];
  ASSERT_TRUE(a.Poll(Activity::WAITING).has_value());
  ASSERT_TRUE(b.Poll(Activity::WAITING).has_value());  // announces round 1
  ASSERT_TRUE(a.Poll(Activity::PRECOMPUTING).has_value());
  ASSERT_TRUE(b.Poll(Activity::PRECOMPUTING).has_value());
  ASSERT_EQ(a.seen.size(), 1u);

  // a's STANDBY is recorded before b reports; its answer still carries the
  // REALTIME update that b's report makes.
  auto held = std::async(std::launch::async, [&] { return a.Poll(Activity::STANDBY); });
  ASSERT_TRUE(server->WaitForActivity(a.node, Activity::STANDBY, kWait));
  ASSERT_TRUE(b.Poll(Activity::STANDBY).has_value());
  auto answer = held.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  ASSERT_EQ(answer->updates_size(), 1);
  EXPECT_EQ(answer->updates(0).state(), 3u);

  // a's COMPLETED waits for b's, which does not come: answered after the
  // limit, with nothing new.
  ASSERT_TRUE(a.Poll(Activity::REALTIME).has_value());
  const auto before = std::chrono::steady_clock::now();
  auto alone = a.Poll(Activity::COMPLETED);
  ASSERT_TRUE(alone.has_value()) << alone.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - before, limit);
  EXPECT_EQ(alone->updates_size(), 0);
  // A poll that gave nothing the round waits for is answered at once
  // (b's REALTIME); b's COMPLETED completes the round.
  ASSERT_TRUE(b.Poll(Activity::REALTIME).has_value());
  ASSERT_TRUE(b.Poll(Activity::COMPLETED).has_value());
  EXPECT_TRUE(server->WaitForRoundCompleted(1, milliseconds(0))) << server->Describe();
}

// A member's poll carrying a round error signed with its key fails the
// current round: it is announced FAILED with the error (and the node that
// reported it), and no round follows. An error that does not verify is
// refused and fails nothing. A round past its deadline fails the same way.
TEST(PermissioningStandin, ReportedErrorsAndTheDeadlineFailTheRound) {
  auto signedError = [](int node, const std::string& text, bool corrupt) {
    mixmessages::RoundError e;
    e.set_error(text);
    e.mutable_signature()->set_nonce(std::string(32, '\x07'));
    auto key = rsa::LoadPrivateKeyFromPem(NodeId(node).KeyPem);
    EXPECT_TRUE(key.has_value());
    csprng::SystemRNG rng;
    EXPECT_TRUE(signature::Sign(mixmessages::Signable(e), *key, rng).has_value());
    if (corrupt) e.set_error(text + "!");
    return e;
  };
  auto failedUpdate = [](const Server& s) -> std::optional<mixmessages::RoundInfo> {
    for (const auto& u : s.Updates()) {
      if (u.state() == 5) return u;
    }
    return std::nullopt;
  };

  Config c = MakeConfig(2);
  c.MaxRounds = 3;
  auto server = StartServer(c);
  auto nodes = MakeNodes(2, *server);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(nodes[static_cast<std::size_t>(i)]->Register(Code(i)).has_value());
  ASSERT_TRUE(server->WaitForReady(kWait));
  Driver drive(nodes);
  for (int step = 0; step < 20 && !server->WaitForRound(1, states::Round::PRECOMPUTING, milliseconds(0)); ++step) {
    ASSERT_TRUE(drive.Step());
  }
  ASSERT_TRUE(server->WaitForRound(1, states::Round::PRECOMPUTING, milliseconds(0))) << server->Describe();

  auto poll = [&](int i, const mixmessages::RoundError& e) {
    mixmessages::PermissioningPoll p;
    p.set_lastupdate(0);
    p.set_activity(static_cast<std::uint32_t>(Activity::PRECOMPUTING));
    *p.mutable_error() = e;
    return nodes[static_cast<std::size_t>(i)]->comms->SendPoll(nodes[static_cast<std::size_t>(i)]->perm, p);
  };
  auto refused = poll(1, signedError(1, "RID 1 waited", true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("does not verify"), std::string::npos) << refused.error().Text();
  EXPECT_FALSE(failedUpdate(*server));

  ASSERT_TRUE(poll(1, signedError(1, "RID 1 waited for its input from node X", false)).has_value());
  auto failed = failedUpdate(*server);
  ASSERT_TRUE(failed) << server->Describe();
  EXPECT_EQ(failed->id(), 1u);
  ASSERT_EQ(failed->errors_size(), 1);
  EXPECT_EQ(failed->errors(0).error(), "node " + nodes[1]->node.String() + ": RID 1 waited for its input from node X");
  // The nodes take the FAILED update as they take every update (signed).
  for (int step = 0; step < 5; ++step) ASSERT_TRUE(drive.Step());
  EXPECT_EQ(server->Rounds().size(), 1u);
  EXPECT_EQ(server->Rounds()[0].State, states::Round::FAILED);

  // The deadline.
  Config d = MakeConfig(1);
  d.RoundDeadline = milliseconds(200);
  auto late = StartServer(d);
  auto one = MakeNodes(1, *late);
  ASSERT_TRUE(one[0]->Register(Code(0)).has_value());
  ASSERT_TRUE(late->WaitForReady(kWait));
  ASSERT_TRUE(one[0]->Poll(Activity::WAITING).has_value());
  ASSERT_TRUE(late->WaitForRound(1, states::Round::PRECOMPUTING, milliseconds(0))) << late->Describe();
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(one[0]->Poll(Activity::PRECOMPUTING).has_value());
  auto past = failedUpdate(*late);
  ASSERT_TRUE(past) << late->Describe();
  ASSERT_EQ(past->errors_size(), 1);
  EXPECT_EQ(past->errors(0).error(), "round 1 did not complete within its deadline of 200 ms");
}

// With a single node, the first poll after registration both brings the definition and announces
// round 1, so one poll is enough to meet each fault.
TEST(PermissioningStandin, InjectedFaultsReachTheNodes) {
  struct Case {
    const char* name;
    // Round numbers start at 1, so 0 leaves the fault off.
    std::uint64_t failRound, badSignatureRound;
    bool badNdf;
    std::string want;  // substring of the first failing poll's error
    std::uint32_t state;  // state of the one update announced; 0: not checked
  };
  const Case cases[] = {
      {"failed round", 1, 0, false, "", 5},
      {"bad round signature", 0, 1, false, "Could not validate the roundInfo signature", 1},
      {"bad definition signature", 0, 0, true, "Could not validate NDF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = MakeConfig(1);
    cfg.FailRound = c.failRound;
    cfg.BadSignatureRound = c.badSignatureRound;
    cfg.BadNdfSignature = c.badNdf;
    auto server = StartServer(cfg);
    auto nodes = MakeNodes(1, *server);
    ASSERT_TRUE(nodes[0]->Register(Code(0)).has_value());
    auto r = nodes[0]->Poll(Activity::WAITING);
    if (c.want.empty()) {
      // A round that failed is ordinary news to a node: the update is validly signed and the poll
      // succeeds, with the failure visible only in the state, 5.
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    }
    const auto updates = server->Updates();
    if (c.state != 0) {
      // The server counts the update as announced even when the node rejected its signature, so
      // the bad-signature case also finds one here.
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].state(), c.state);
    }
    // A failed round ends the schedule.
    if (c.failRound != 0) {
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(nodes[0]->Poll(Activity::WAITING).has_value());
      EXPECT_EQ(server->Updates().size(), 1u);
    }
  }
}

TEST(PermissioningStandin, AddedUpdatesAreSignedAndNumbered) {
  Config cfg = MakeConfig(1);
  // With scheduling off, no round updates come from the server itself, and the numbers below
  // depend only on the AddUpdate calls.
  cfg.Schedule = false;
  auto server = StartServer(cfg);
  auto nodes = MakeNodes(1, *server);
  ASSERT_TRUE(nodes[0]->Register(Code(0)).has_value());
  mixmessages::RoundInfo info;
  info.set_id(1);
  info.set_state(1);
  info.add_topology(nodes[0]->node.String());
  ASSERT_TRUE(server->AddUpdate(info).has_value());  // update 1
  // A nonzero ID above the last one is used as given, and the gap is allowed. The value 2^40 does
  // not fit in 32 bits, so a narrowed number on the way would show.
  info.set_updateid(std::uint64_t{1} << 40);
  ASSERT_TRUE(server->AddUpdate(info).has_value());
  // Zero asks for the next free number. It has to be set again here because info still holds 2^40
  // from the call before.
  info.set_updateid(0);
  ASSERT_TRUE(server->AddUpdate(info).has_value());  // 2^40 + 1
  // Number 1 is below the last one used, so it is refused, and the poll that follows brings three
  // updates rather than four.
  info.set_updateid(1);
  EXPECT_FALSE(server->AddUpdate(info).has_value());
  auto r = nodes[0]->Poll(Activity::WAITING);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->updates_size(), 3);
  EXPECT_EQ(r->updates(0).updateid(), 1u);
  EXPECT_EQ(r->updates(1).updateid(), std::uint64_t{1} << 40);
  EXPECT_EQ(r->updates(2).updateid(), (std::uint64_t{1} << 40) + 1);
  EXPECT_EQ(nodes[0]->instance->GetLastUpdateID(), (std::int64_t{1} << 40) + 1);
  EXPECT_EQ(server->Rounds().size(), 0u);  // no scheduling
}

TEST(PermissioningStandin, WaitsEndWhenTheirConditionHoldsOrTheServerStops) {
  auto server = StartServer(MakeConfig(1));
  auto nodes = MakeNodes(1, *server);
  EXPECT_FALSE(server->WaitForReady(milliseconds(1)));
  ASSERT_TRUE(nodes[0]->Register(Code(0)).has_value());
  EXPECT_TRUE(server->WaitForReady(milliseconds(0)));
  // Registering reports no activity; a node has one only after its first poll.
  EXPECT_FALSE(server->WaitForActivity(nodes[0]->node, Activity::WAITING, milliseconds(1)));
  // This one poll fulfils the next three waits: it records WAITING, counts as poll 1 and lets
  // round 1 start precomputing. A limit of zero therefore suffices for them.
  ASSERT_TRUE(nodes[0]->Poll(Activity::WAITING).has_value());
  EXPECT_TRUE(server->WaitForActivity(nodes[0]->node, Activity::WAITING, milliseconds(0)));
  EXPECT_TRUE(server->WaitForPolls(nodes[0]->node, 1, milliseconds(0)));
  EXPECT_TRUE(server->WaitForRound(1, states::Round::PRECOMPUTING, milliseconds(0)));
  EXPECT_NE(server->Describe().find("round 1: PRECOMPUTING"), std::string::npos) << server->Describe();
  // Round 1 is still precomputing and no node polls any more, so it cannot complete. Only the stop
  // can end the wait below, which would otherwise run without a practical limit.
  server->Shutdown();
  // After the stop a wait for what never comes ends at once, whatever its
  // limit.
  EXPECT_FALSE(server->WaitForRoundCompleted(1, milliseconds::max()));
}

TEST(PermissioningStandin, ClientKeysAreEndorsedWithTheUserCode) {
  auto server = StartServer(MakeConfig(1));
  auto client = client::Client::New(1024);
  ASSERT_TRUE(client.has_value());
  const std::string pem = client->PublicKeyPem();
  // The credentials name the host in the certificate, since the channel dials the server's address
  // instead. Apply has to fill args before the channel is created from them.
  auto creds = tls::NewCredentialsFromPEM(server->CertPem(), PermId().DNSName);
  ASSERT_TRUE(creds.has_value());
  grpc::ChannelArguments args;
  creds->Apply(args);
  auto channel = grpc::CreateCustomChannel(server->Address(), creds->Creds, args);
  struct Case {
    std::string code;
    bool ok;
  };
  // The second code has the right length and differs only in its last letter, so comparing the
  // length or a prefix would not be enough to refuse it.
  for (const Case& c : {Case{"user-code", true}, Case{"user-codf", false}, Case{"", false}}) {
    SCOPED_TRACE(c.code);
    mixmessages::UserRegistration req;
    req.set_registrationcode(c.code);
    req.set_clientrsapubkey(pem);
    mixmessages::UserRegistrationConfirmation resp;
    // A gRPC client context serves a single call, so each case makes its own, and with it a fresh
    // deadline.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto s = mixmessages::Registration::Stub(channel).RegisterUser(&ctx, req, &resp);
    ASSERT_EQ(s.ok(), c.ok) << s.error_message();
    // A refused call has no endorsement to verify.
    if (!c.ok) continue;
    const std::string& sig = resp.clientsignedbyserver().signature();
    // The signature covers the SHA-256 digest of the PEM text exactly as it was sent, line breaks
    // included, and not of the decoded key. Any reformatting of the text would break the
    // verification.
    auto digest = rsa::Digest(rsa::Hash::SHA256, std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
    EXPECT_TRUE(rsa::Verify(server->PublicKey(), rsa::Hash::SHA256, digest,
                            std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()), nullptr)
                    .has_value());
  }
  // The library call gives an endorsement of the same kind.
  auto direct = server->SignClientKey(pem);
  ASSERT_TRUE(direct.has_value());
  auto digest = rsa::Digest(rsa::Hash::SHA256, std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
  EXPECT_TRUE(rsa::Verify(server->PublicKey(), rsa::Hash::SHA256, digest, *direct, nullptr).has_value());
}

TEST(PermissioningStandin, BadConfigurationsAreRefused) {
  struct Case {
    const char* name;
    // Breaks one thing in an otherwise good config. An empty function marks the used-port case,
    // whose address is known only once the other server runs.
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no codes", [](Config& c) { c.RegistrationCodes.clear(); }, "no registration codes"},
      {"empty code", [](Config& c) { c.RegistrationCodes.push_back(""); }, "an empty registration code"},
      {"no key", [](Config& c) { c.KeyPem.clear(); }, "a certificate and a key are needed"},
      {"cmix not hexadecimal", [](Config& c) { c.Cmix.Prime = "xyz"; }, "cmix group"},
      {"used port", nullptr, "Address already in use"},
  };
  // Keeps its port for the whole loop, so the last case finds the address taken.
  auto running = StartServer(MakeConfig(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's damage does not carry over and hide the error
    // expected of the next.
    Config cfg = MakeConfig(1);
    if (c.change) {
      c.change(cfg);
    } else {
      cfg.Address = running->Address();
    }
    auto s = Server::Start(cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << s.error().Text();
  }
}

}  // namespace
}  // namespace corvane::permissioning_standin
