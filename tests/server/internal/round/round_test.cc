/*
 * Exercises a round as a state machine, and the manager that finds rounds by number. makeRound
 * wraps each real phase in a spy and hands the spies to New, which connects them to the round;
 * tests then advance phases through UpdateFinalStates or the captured transition functions. One
 * counter in the round decides the state of each phase, and HandleIncomingComm waits on that
 * counter until the response rule for a tag is met, the time limit passes or the round ends. The
 * log tests redirect a process-wide stream and must put it back.
 */
#include "server/internal/round/round.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "crypto/cyclic/modp.h"
#include "gpumaths/gpumaths.h"
#include "server/internal/phase/test_graph.h"
#include "server/internal/round/manager.h"
#include "server/internal/round/queue.h"

namespace corvane::round {
namespace {

using namespace std::chrono_literals;
using phase::State;
using phase::Type;
using ::testing::HasSubstr;

// Forwards to a real phase and keeps the round's state functions, so that
// tests can drive transitions directly.
class spyPhase final : public phase::Phase {
 public:
  // Shares ownership of the real phase. Queries and actions are passed on to it, so the round sees
  // the real phase's behaviour through the spy.
  explicit spyPhase(std::shared_ptr<phase::Phase> inner) : inner_(std::move(inner)) {}
  bool AttemptToQueue(corvane::Queue<std::shared_ptr<phase::Phase>>& q) override { return inner_->AttemptToQueue(q); }
  bool Cmp(const phase::Phase& o) const override { return inner_->Cmp(o); }
  void ConnectToRound(id::Round r, phase::Transition t, phase::GetState g) override {
    // The copy has to come first: the next line moves t into the inner phase, and a copy taken
    // after that would come from a moved-from function.
    transition = t;
    inner_->ConnectToRound(r, std::move(t), std::move(g));
  }
  std::shared_ptr<services::Graph> GetGraph() const override { return inner_->GetGraph(); }
  measure::Metrics GetMeasure() const override { return inner_->GetMeasure(); }
  id::Round GetRoundID() const override { return inner_->GetRoundID(); }
  State GetState() const override { return inner_->GetState(); }
  std::chrono::nanoseconds GetTimeout() const override { return inner_->GetTimeout(); }
  phase::Transmit GetTransmissionHandler() const override { return inner_->GetTransmissionHandler(); }
  Type GetType() const override { return inner_->GetType(); }
  Status Input(std::uint32_t i, const ::mixmessages::Slot& s) override { return inner_->Input(i, s); }
  bool IsQueued() const override { return inner_->IsQueued(); }
  void Measure(std::string_view tag) override { inner_->Measure(tag); }
  void Send(services::Chunk c) override { inner_->Send(c); }
  std::string String() const override { return inner_->String(); }
  void UpdateFinalStates() override { inner_->UpdateFinalStates(); }

  // Empty until ConnectToRound has run. Called as (from, to), it returns whether this call made
  // the move.
  phase::Transition transition;

 private:
  std::shared_ptr<phase::Phase> inner_;
};

// These phases stop at Computed on the first UpdateFinalStates and need a second call to reach
// Verified. The others go from Active to Verified in one call.
bool verifies(Type t) {
  return t == phase::PrecompShare || t == phase::PrecompReveal || t == phase::RealPermute;
}

// Only the first byte varies and the rest stay zero, so different values of b give different node
// ids and equal values give equal ones.
id::Node nodeOf(std::uint8_t b) {
  std::array<std::uint8_t, id::ArrIDLen> bytes{};
  bytes[0] = b;
  return id::Node(bytes);
}

// The defaults describe node 1, the first of three, in round 5 with batch 4. The expected error
// texts below contain the round number, so changing roundID here breaks them.
struct roundSetup {
  std::uint32_t numPhases = phase::NUM_PHASES;
  std::uint32_t batchSize = 4;
  std::uint32_t inputSize = 1;
  phase::ResponseMap responses;
  std::vector<std::uint8_t> topology = {1, 2, 3};
  std::uint8_t node = 1;
  id::Round roundID = 5;
};

// spies[i] is the same object the round holds as phase i, so what a test does through a spy acts
// on the round.
struct madeRound {
  std::shared_ptr<Round> round;
  std::vector<std::shared_ptr<spyPhase>> spies;
};

// Built on first use and then shared, so the rounds made here all refer to one group that outlives
// them.
const cyclic::Group& testGroup() {
  static const cyclic::Group g = cyclic::Modp2048();
  return g;
}

// If New fails, the failure is recorded but round stays null, so a test that goes on to
// dereference it would crash.
madeRound makeRound(roundSetup s) {
  madeRound out;
  std::vector<std::shared_ptr<phase::Phase>> phases;
  for (std::uint32_t i = 0; i < s.numPhases; ++i) {
    // Types are numbered from 0 in the order the phases run, so numPhases = 2 gives
    // PrecompGeneration and PrecompShare and nothing after them.
    auto t = static_cast<Type>(i);
    auto inner = phase::New(phase::Definition{.Graph = testing::testGraph(phase::String(t), s.inputSize),
                                              .Type = t,
                                              .TransmissionHandler = {},
                                              .Timeout = 5s,
                                              .DoVerification = verifies(t)});
    auto spy = std::make_shared<spyPhase>(inner);
    out.spies.push_back(spy);
    phases.push_back(spy);
  }
  std::vector<id::Node> topo;
  for (auto b : s.topology) topo.push_back(nodeOf(b));
  auto r = New(testGroup(), nullptr, s.roundID, phases, s.responses, connect::NewCircuit(topo),
               nodeOf(s.node), s.batchSize, nullptr, nullptr, "1.2.3.4:11420");
  // The conditional keeps error() from being called on a successful result.
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  if (r) out.round = *r;
  return out;
}

// Builds a rule that holds a message back until phase source is in state st and then hands over
// phase target.
std::shared_ptr<const phase::Response> rule(Type source, State st, Type target) {
  return phase::NewResponse(phase::ResponseDefinition(source, {st}, target));
}

TEST(RoundTest, ZeroBatchSizeIsRefused) {
  auto r = New(testGroup(), nullptr, 1, {}, {}, connect::NewCircuit({nodeOf(1)}), nodeOf(1), 0,
               nullptr, nullptr, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Cannot make a round with a <=0 batch size");
}

// Each phase takes two steps of the counter: phase i is Active at 2i + 1, Computed at 2i + 2 and
// Verified at 2i + 3. That last value is also the Active value of phase i + 1, so finishing one
// phase starts the next with no separate step.
TEST(RoundTest, OneCounterHoldsEveryPhaseState) {
  auto m = makeRound({});
  auto& r = *m.round;
  EXPECT_EQ(r.GetStateCounter(), 1u);
  EXPECT_EQ(r.GetCurrentPhaseType(), phase::PrecompGeneration);
  EXPECT_EQ((*r.GetPhase(phase::PrecompGeneration))->GetState(), phase::Active);
  EXPECT_EQ((*r.GetPhase(phase::PrecompShare))->GetState(), phase::Initialized);
  EXPECT_EQ(r.String(), "5 (1 - phase.phase{roundID: 5, phaseType: PrecompGeneration})");

  // Phase 0 needs no verification: straight to Verified, phase 1 Active.
  (*r.GetPhase(phase::PrecompGeneration))->UpdateFinalStates();
  // Both steps of phase 0 were taken in one call, from 1 through 2 to 3, and 3 is where phase 1
  // becomes Active.
  EXPECT_EQ(r.GetStateCounter(), 3u);
  EXPECT_EQ((*r.GetPhase(phase::PrecompGeneration))->GetState(), phase::Verified);
  EXPECT_EQ((*r.GetPhase(phase::PrecompShare))->GetState(), phase::Active);

  auto share = *r.GetPhase(phase::PrecompShare);
  share->UpdateFinalStates();
  // Phase 1 needs verification, so the first call stops at 4. Phase 2 must not start until the
  // second call brings the counter to 5.
  EXPECT_EQ(r.GetStateCounter(), 4u);
  EXPECT_EQ(share->GetState(), phase::Computed);
  EXPECT_EQ((*r.GetPhase(phase::PrecompDecrypt))->GetState(), phase::Initialized);
  share->UpdateFinalStates();
  EXPECT_EQ(r.GetStateCounter(), 5u);
  EXPECT_EQ((*r.GetPhase(phase::PrecompDecrypt))->GetState(), phase::Active);
  EXPECT_EQ(r.GetCurrentPhaseType(), phase::PrecompDecrypt);
}

TEST(RoundTest, BackwardAndStaleTransitionsChangeNothing) {
  auto m = makeRound({});
  auto& t0 = m.spies[0]->transition;
  std::FILE* out = std::tmpfile();
  log::SetStdoutStream(out);
  EXPECT_FALSE(t0(phase::Computed, phase::Active));
  // The logger goes back to stdout before the file is read and closed, so no later message is
  // written to a closed stream.
  log::SetStdoutStream(stdout);
  std::rewind(out);
  char buf[256] = {};
  auto n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_THAT(std::string(buf, n), HasSubstr("ERROR "));
  EXPECT_THAT(std::string(buf, n), HasSubstr("Cannot increment backwards from Computed to Active"));
  EXPECT_EQ(m.round->GetStateCounter(), 1u);
  // A move whose starting state does not hold fails without effect.
  EXPECT_FALSE(m.spies[1]->transition(phase::Active, phase::Computed));
  // Phase 0 is still Active at counter 1, while this move starts from Computed, which is counter
  // 2.
  EXPECT_FALSE(t0(phase::Computed, phase::Verified));
  EXPECT_EQ(m.round->GetStateCounter(), 1u);
}

// Seven phases with two moves each make 14 moves, taking the counter from 1 to 15. Eight threads
// offer each move many times, so a total above 14 would mean that two callers both won the same
// step.
TEST(RoundTest, RacingTransitionsEachSucceedOnce) {
  auto m = makeRound({});
  std::atomic<int> successes{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 8; ++w) {
    ts.emplace_back([&] {
      // Every thread tries every move of the round in order, repeatedly.
      for (int pass = 0; pass < 50; ++pass) {
        // Trying the moves in order is enough to finish: when a thread's attempt at a step fails,
        // another thread has already made that step, so the next one is open or done too.
        for (auto& spy : m.spies) {
          if (spy->transition(phase::Active, phase::Computed)) ++successes;
          if (spy->transition(phase::Computed, phase::Verified)) ++successes;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(successes.load(), 14);
  EXPECT_EQ(m.round->GetStateCounter(), 15u);
  for (auto& spy : m.spies) EXPECT_EQ(spy->GetState(), phase::Verified);
  // At 15 the last phase is Verified and no phase follows it. Callers must therefore expect a null
  // current phase, and the type reads PhaseError.
  EXPECT_EQ(m.round->GetCurrentPhase(), nullptr);
  EXPECT_EQ(m.round->GetCurrentPhaseType(), phase::PhaseError);
  EXPECT_EQ(m.round->String(), "5 (15 - PhaseError)");
}

// The tag is looked up among the response rules, not among the phase names. PrecompShare is a
// phase of this round, yet with no rule for it the call fails without waiting.
TEST(RoundTest, IncomingCommForAnUnknownTagFailsAtOnce) {
  auto m = makeRound({});
  auto p = m.round->HandleIncomingComm("PrecompShare");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "The round does not have a response to the given input, Round: 5, Input: PrecompShare");
}

TEST(RoundTest, IncomingCommWaitsForThePhaseToBecomeReady) {
  roundSetup s;
  // The tag names the message and the rule names the phase. Here the message waits for
  // PrecompShare to become Active, which happens when PrecompGeneration finishes.
  s.responses["PrecompGeneration"] = rule(phase::PrecompShare, phase::Active, phase::PrecompShare);
  auto m = makeRound(s);
  // Taken before the thread starts, so its 2 s sleep lies wholly inside the measured time and the
  // lower bound cannot fail through scheduling.
  auto start = std::chrono::steady_clock::now();
  std::thread later([&] {
    std::this_thread::sleep_for(2s);
    (*m.round->GetPhase(phase::PrecompGeneration))->UpdateFinalStates();
  });
  auto p = m.round->HandleIncomingComm("PrecompGeneration");
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable would end the process.
  later.join();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->GetType(), phase::PrecompShare);
  EXPECT_GE(waited, 2s);
}

TEST(RoundTest, IncomingCommTimesOut) {
  roundSetup s;
  // Nothing advances this round, so PrecompShare never becomes Computed and the 300 ms limit alone
  // ends the wait.
  s.responses["PrecompShareVerification"] =
      rule(phase::PrecompShare, phase::Computed, phase::PrecompShare);
  auto m = makeRound(s);
  auto start = std::chrono::steady_clock::now();
  auto p = m.round->HandleIncomingComm("PrecompShareVerification", 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "Time out on moving to phase phase.phase{roundID: 5, phaseType: PrecompShare} state "
            "phase.Responce{PhaseAtSource: 'PrecompShare', PhaseToExecute:'PrecompShare', "
            "ExpectedStates: {'Computed'}}round 5");
}

// Two messages wait on different phases; the state change that readies the
// second must wake it even though the first keeps waiting.
TEST(RoundTest, EveryWaiterSeesEveryStateChange) {
  for (int rep = 0; rep < 3; ++rep) {
    roundSetup s;
    s.responses["early"] = rule(phase::PrecompShare, phase::Active, phase::PrecompShare);
    s.responses["late"] = rule(phase::PrecompDecrypt, phase::Active, phase::PrecompDecrypt);
    auto m = makeRound(s);
    // The late rule needs counter 5 and the test goes no further than 3, so this call runs to its
    // 800 ms limit. Both futures are declared after m and so are destroyed first; their
    // destructors wait for the calls, which keeps the round alive while they use it.
    auto late = std::async(std::launch::async, [&] { return m.round->HandleIncomingComm("late", 800ms); });
    auto early = std::async(std::launch::async, [&] { return m.round->HandleIncomingComm("early", 800ms); });
    // Gives both calls time to start waiting. If early came after the change it would find its
    // state ready at once, and the wake-up would not be tested.
    std::this_thread::sleep_for(100ms);
    (*m.round->GetPhase(phase::PrecompGeneration))->UpdateFinalStates();
    auto start = std::chrono::steady_clock::now();
    auto e = early.get();
    // About 700 ms of early's limit remain at this point, so a call that slept through the change
    // and noticed it only at its deadline would break the 500 ms bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "woken by the change";
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_FALSE(late.get()) << "never became ready";
  }
}

TEST(RoundDeathTest, ResponseNamingAMissingPhaseStopsTheProcess) {
  roundSetup s;
  // With two phases, the first rule names a missing source and the second a missing target. The
  // second rule's source is Active from the start, so its wait is met at once and the lookup of
  // the target is what fails.
  s.numPhases = 2;
  s.responses["source"] = rule(phase::PrecompReveal, phase::Active, phase::PrecompGeneration);
  s.responses["target"] = rule(phase::PrecompGeneration, phase::Active, phase::RealPermute);
  auto m = makeRound(s);
  // The statement runs in a child process, so the parent's round is untouched and can serve the
  // second check.
  EXPECT_DEATH((void)m.round->HandleIncomingComm("source"),
               "phase PrecompReveal looked up up from response map does not exist in round");
  EXPECT_DEATH((void)m.round->HandleIncomingComm("target"),
               "The requested phase could not be returned in the comm handler");
}

TEST(RoundTest, MissingPhaseType) {
  auto m = makeRound({});
  auto p = m.round->GetPhase(phase::PhaseError);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "Round 5 (1 - phase.phase{roundID: 5, phaseType: PrecompGeneration}) missing phase type "
            "PhaseError");
}

TEST(RoundTest, GraphsAreBuiltAndLinkedToTheRound) {
  roundSetup s;
  // Batch 10 with graphs that take 4 slots at a time is rounded up to the next multiple of 4,
  // which is 12. The buffer and the graphs must agree on that size, while the round still reports
  // 10.
  s.batchSize = 10;
  s.inputSize = 4;
  auto m = makeRound(s);
  auto& buf = *m.round->GetBuffer();
  EXPECT_EQ(buf.GetBatchSize(), 10u);
  EXPECT_EQ(buf.GetExpandedBatchSize(), 12u);
  EXPECT_EQ(m.round->GetBatchSize(), 10u);
  for (auto& spy : m.spies) {
    auto& st = testing::streamOf(*spy->GetGraph());
    EXPECT_EQ(st.linkedBatchSize, 12u);
    ASSERT_EQ(st.linkedSources.size(), 4u);
    // any_cast throws unless the stored type matches exactly, so these lines fix the order and the
    // pointer types of the link arguments as well as their values. Even a null pointer must be
    // passed with its own type.
    EXPECT_EQ(std::any_cast<Buffer*>(st.linkedSources[0]), &buf);
    EXPECT_EQ(std::any_cast<globals::UserRegistry*>(st.linkedSources[1]), nullptr);
    EXPECT_EQ(std::any_cast<fastRNG::StreamGenerator*>(st.linkedSources[2]), nullptr);
    EXPECT_EQ(std::any_cast<gpumaths::StreamPool*>(st.linkedSources[3]), nullptr);
    EXPECT_EQ(spy->GetRoundID(), 5u);
  }
}

TEST(RoundTest, BufferFollowsTheLargestGraphOrTheBatch) {
  roundSetup s;
  // Without phases no graph supplies an expanded size, so the buffer falls back on the batch size,
  // 3, and the round logs a warning.
  s.numPhases = 0;
  s.batchSize = 3;
  std::FILE* out = std::tmpfile();
  // The threshold belongs to the whole process, so it is saved here and restored once the round is
  // made.
  auto threshold = log::StdoutThreshold();
  log::SetStdoutThreshold(log::Level::Warn);
  log::SetStdoutStream(out);
  auto m = makeRound(s);
  log::SetStdoutStream(stdout);
  log::SetStdoutThreshold(threshold);
  std::rewind(out);
  char buf[256] = {};
  auto n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_THAT(std::string(buf, n),
              HasSubstr("WARN "));
  EXPECT_THAT(std::string(buf, n),
              HasSubstr("Max batch size wasn't set. Phases may be set up incorrectly."));
  EXPECT_EQ(m.round->GetBuffer()->GetExpandedBatchSize(), 3u);
}

TEST(RoundTest, OnlyTheLastNodeGetsPermutedKeyLists) {
  struct tc {
    std::uint8_t node;
    std::vector<std::uint8_t> topology;
    std::size_t want;
  };
  // Node 3 is last in the circuit and gets 12 entries, the expanded size of batch 10. Node 1 is
  // first and gets none, and node 9 is not in the circuit and gets none. A circuit of one makes
  // node 1 first and last at once, so it gets the lists.
  for (const auto& c : std::vector<tc>{{3, {1, 2, 3}, 12}, {1, {1, 2, 3}, 0}, {9, {1, 2, 3}, 0}, {1, {1}, 12}}) {
    roundSetup s;
    s.batchSize = 10;
    s.inputSize = 4;
    s.node = c.node;
    s.topology = c.topology;
    auto m = makeRound(s);
    EXPECT_EQ(m.round->GetBuffer()->PermutedPayloadAKeys.size(), c.want) << int(c.node);
    EXPECT_EQ(m.round->GetBuffer()->PermutedPayloadBKeys.size(), c.want) << int(c.node);
  }
}

TEST(RoundTest, MeasurementsAndRoundTrip) {
  auto m = makeRound({});
  auto& r = *m.round;
  // Stopping before StartRoundTrip must report an error, so this check has to come before the
  // round trip below.
  auto st = r.StopRoundTrip();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "StopRoundTrip: failed to stop round trip: round trip was never started");

  m.spies[0]->Measure("Active");
  // Durations add up rather than replace each other: 3 ms and 4 ms give the 7 ms checked below.
  r.AddToDispatchDuration(3ms);
  r.AddToDispatchDuration(4ms);
  r.StartRoundTrip("ping");
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(r.StopRoundTrip());
  EXPECT_EQ(r.GetRTPayload(), "ping");
  EXPECT_GE(r.GetRTEnd() - r.GetRTStart(), 5ms);

  measure::ResourceMetric res;
  res.NumThreads = 12;
  // The node text, node count and index are taken from the caller and not worked out from the
  // circuit: index 1 is reported although this node stands at position 0.
  auto rm = r.GetMeasurements("node-text", 3, 1, res);
  EXPECT_EQ(rm.NodeID, "node-text");
  EXPECT_EQ(rm.NumNodes, 3);
  EXPECT_EQ(rm.Index, 1);
  EXPECT_EQ(rm.IP, "1.2.3.4:11420");
  EXPECT_EQ(rm.RoundID, 5u);
  EXPECT_EQ(rm.BatchSize, 4u);
  EXPECT_EQ(rm.ResourceMetric, res);
  EXPECT_EQ(rm.DispatchDuration, 7ms);
  EXPECT_EQ(rm.RTPayload, "ping");
  EXPECT_GE(rm.RTDurationMilli, 5.0);
  EXPECT_EQ(rm.StartTime, r.GetTimeStart());
  EXPECT_GE(rm.EndTime, rm.StartTime);
  ASSERT_TRUE(rm.PhaseMetrics.has_value());
  ASSERT_EQ(rm.PhaseMetrics->size(), 7u);
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ((*rm.PhaseMetrics)[i].PhaseName, phase::String(static_cast<Type>(i)));
  }
  auto events = (*rm.PhaseMetrics)[0].Metrics.GetEvents();
  // The single event is the one measured through the spy above, so building and connecting the
  // round recorded nothing for this phase.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Tag, "Active");
  // Taking the measurements twice does not pile up phase entries.
  EXPECT_EQ(r.GetMeasurements("n", 3, 1, res).PhaseMetrics->size(), 7u);
}

TEST(RoundTest, MeasurementsReadySignalHasOnePlace) {
  auto m = makeRound({});
  // The signal holds one entry. A second TrySend is refused without blocking until someone has
  // received the first.
  auto& ch = m.round->GetMeasurementsReadyChan();
  EXPECT_TRUE(ch.TrySend({}));
  EXPECT_FALSE(ch.TrySend({}));
  EXPECT_TRUE(ch.TryReceive().has_value());
}

TEST(ManagerTest, FindsRoundsAndPhasesByNumber) {
  Manager mgr;
  auto m = makeRound({});
  mgr.AddRound(m.round);
  ASSERT_TRUE(mgr.GetRound(5));
  EXPECT_EQ(mgr.GetRound(5)->get(), m.round.get());

  auto missing = mgr.GetRound(6);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Could not find Round ID: 6");

  // Both numbers are refused by the manager itself. Number 7, below, passes that check and fails
  // in the round, hence the different error text.
  for (std::int32_t bad : {-1, 9}) {
    auto p = mgr.GetPhase(5, bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), fmt::format("Invalid phase Type Number: {}", bad));
  }
  auto err = mgr.GetPhase(5, 7);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Text(), HasSubstr("missing phase type PhaseError"));
  EXPECT_FALSE(mgr.GetPhase(6, 1));
  auto ok = mgr.GetPhase(5, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->GetType(), phase::PrecompPermute);

  // The round is looked up before the tag, so an unknown round gives this error whatever the tag.
  auto comm = mgr.HandleIncomingComm(6, "PrecompGeneration");
  ASSERT_FALSE(comm);
  EXPECT_EQ(comm.error().Text(), "Could not find Round ID: 6");

  // Adding a round of the same id replaces the old one.
  auto again = makeRound({});
  // The new round has the same id but is another object, so comparing pointers shows which of the
  // two the manager holds.
  mgr.AddRound(again.round);
  EXPECT_EQ(mgr.GetRound(5)->get(), again.round.get());
  mgr.DeleteRound(5);
  EXPECT_FALSE(mgr.GetRound(5));
}

TEST(ManagerTest, HandleIncomingCommReturnsRoundAndPhase) {
  Manager mgr;
  roundSetup s;
  s.responses["PrecompGeneration"] =
      rule(phase::PrecompGeneration, phase::Active, phase::PrecompGeneration);
  auto m = makeRound(s);
  mgr.AddRound(m.round);
  // PrecompGeneration is Active as soon as the round is made, so the rule is met and the call does
  // not wait.
  auto got = mgr.HandleIncomingComm(5, "PrecompGeneration");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->first.get(), m.round.get());
  EXPECT_EQ(got->second->GetType(), phase::PrecompGeneration);
  auto none = mgr.HandleIncomingComm(5, "RealPermute");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr("does not have a response"));
}

// A node that stops gives up every round it holds: a message waiting for a
// phase state ends at once, not after its 15 s, and the graphs are ended.
TEST(ManagerTest, EndAllEndsEveryWaitingMessage) {
  Manager mgr;
  roundSetup s;
  s.responses["PrecompRevealVerification"] = rule(phase::PrecompReveal, phase::Computed, phase::PrecompReveal);
  auto m = makeRound(s);
  mgr.AddRound(m.round);
  const auto start = std::chrono::steady_clock::now();
  // Starts as an error so that the assignment in the thread is visible in the result. It is read
  // after join, which makes the access free of a race.
  Result<std::pair<std::shared_ptr<Round>, std::shared_ptr<phase::Phase>>> got = Fail("not run");
  std::thread waiter([&] { got = mgr.HandleIncomingComm(5, "PrecompRevealVerification"); });
  // Lets the message reach its wait, so that EndAll has something to release.
  std::this_thread::sleep_for(50ms);
  mgr.EndAll();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "round 5 was ended");
  // Ending is not deleting: the round can still be found afterwards, marked as ended.
  ASSERT_TRUE(mgr.GetRound(5));
  EXPECT_TRUE((*mgr.GetRound(5))->IsEnded());
  EXPECT_TRUE((*m.round->GetPhase(phase::PrecompReveal))->GetGraph()->Killed());
}

TEST(ManagerTest, ConcurrentUse) {
  Manager mgr;
  std::vector<madeRound> rounds;
  for (id::Round i = 0; i < 8; ++i) {
    roundSetup s;
    s.roundID = i;
    s.numPhases = 1;
    rounds.push_back(makeRound(s));
  }
  std::vector<std::thread> ts;
  for (std::size_t w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      for (int pass = 0; pass < 200; ++pass) {
        // Worker w owns rounds w and w + 4, for example 1 and 5 for w = 1. No other worker deletes
        // those, so a lookup right after AddRound must succeed. The GetPhase call reaches into
        // other workers' rounds, which may be absent at that moment, so its result is ignored.
        for (std::size_t i = w; i < rounds.size(); i += 4) {
          mgr.AddRound(rounds[i].round);
          EXPECT_TRUE(mgr.GetRound(rounds[i].round->GetID()));
          (void)mgr.GetPhase((pass + 1) % 8, 0);
          // Odd passes delete what was added. The last pass is 199, which is odd, so each round
          // ends up deleted and the final lookups must fail.
          if (pass % 2 == 1) mgr.DeleteRound(rounds[i].round->GetID());
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  for (id::Round i = 0; i < 8; ++i) EXPECT_FALSE(mgr.GetRound(i));
}

}  // namespace
}  // namespace corvane::round
