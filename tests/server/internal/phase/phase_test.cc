/*
 * Checks phases from the names and texts of their parts up to concurrent queueing and the final
 * state changes. The phase tests build a phase with makePhase around a test graph, and most then
 * attach it to a round through oneState::connect. From there the phase keeps no state of its own
 * in these tests: GetState and UpdateFinalStates go through two callbacks to an atomic in
 * oneState, which must therefore outlive their use. Tests that pass slots first call Build and
 * then Link on the graph, and only then Input and Send.
 */
#include "server/internal/phase/phase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "crypto/cyclic/group.h"
#include "server/internal/phase/report.h"
#include "server/internal/phase/response.h"
#include "server/internal/phase/test_graph.h"

namespace corvane::phase {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The numbers are part of what is checked, so inserting an enumerator in the middle fails here.
// Type 8 is a known value with an empty name, whereas 9, and 4 for states, fall through to a text
// that carries the number.
TEST(TypeTest, NamesOfTypesAndStates) {
  const std::vector<std::pair<std::uint32_t, std::string>> types = {
      {0, "PrecompGeneration"}, {1, "PrecompShare"}, {2, "PrecompDecrypt"},
      {3, "PrecompPermute"},    {4, "PrecompReveal"}, {5, "RealDecrypt"},
      {6, "RealPermute"},       {7, "PhaseError"},   {8, ""},
      {9, "UnknownPhaseType(9)"}};
  for (const auto& [n, name] : types) EXPECT_EQ(String(static_cast<Type>(n)), name) << n;
  EXPECT_EQ(fmt::format("{}", RealPermute), "RealPermute");
  const std::vector<std::pair<std::uint32_t, std::string>> states = {
      {0, "Initialized"}, {1, "Active"}, {2, "Computed"}, {3, "Verified"}, {4, "UnknownState(4)"}};
  for (const auto& [n, name] : states) EXPECT_EQ(String(static_cast<State>(n)), name) << n;
}

// The first argument is the phase looked up, the last the phase returned, and the list between
// them the accepted states. CheckState tests membership and not progress: Verified is refused
// although it comes after Computed.
TEST(ResponseTest, TextAndAcceptedStates) {
  auto r = NewResponse(ResponseDefinition(PrecompShare, {Computed}, PrecompShare));
  EXPECT_EQ(r->String(),
            "phase.Responce{PhaseAtSource: 'PrecompShare', PhaseToExecute:'PrecompShare', "
            "ExpectedStates: {'Computed'}}");
  auto two = NewResponse(ResponseDefinition(PrecompDecrypt, {Active, Computed}, PrecompPermute));
  EXPECT_THAT(two->String(), HasSubstr("ExpectedStates: {'Active', 'Computed'}}"));
  EXPECT_TRUE(two->CheckState(Active));
  EXPECT_TRUE(two->CheckState(Computed));
  EXPECT_FALSE(two->CheckState(Verified));
  EXPECT_FALSE(two->CheckState(Initialized));
  EXPECT_EQ(two->GetPhaseLookup(), PrecompDecrypt);
  EXPECT_EQ(two->GetReturnPhase(), PrecompPermute);
}

// Below one second a single smaller unit is used; from one second on, hours bring minutes and
// seconds along even when zero, as in 1h0m0s. Trailing zeros of the fraction are dropped. 3723500
// ms is 3600 + 120 + 3.5 s. INT64_MIN is a case of its own because its magnitude does not fit a
// signed 64-bit integer.
TEST(ReportTest, DurationTextForms) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1234567ns, "1.234567ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

class ZoneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied into a string, since the setenv below may invalidate the pointer that getenv
    // returned.
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    // A POSIX zone two hours east of UTC, needing no zone database.
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  // Tells an unset TZ from one set to an empty text, which saved_ alone cannot do.
  bool had_ = false;
};

using ReportZoneTest = ZoneFixture;

TEST_F(ReportZoneTest, TimeTextAndReport) {
  // 2021-03-04 05:06:07 UTC.
  std::chrono::system_clock::time_point t{std::chrono::seconds(1614834367)};
  // The hour moves from 05 to 07 with the zone. The fraction is left out when zero and otherwise
  // printed without trailing zeros, so 1 ns needs nine digits and 123 ms only three.
  EXPECT_EQ(FormatTime(t), "2021-03-04 07:06:07 +0200 XYZ");
  EXPECT_EQ(FormatTime(t + 123ms), "2021-03-04 07:06:07.123 +0200 XYZ");
  EXPECT_EQ(FormatTime(t + 1ns), "2021-03-04 07:06:07.000000001 +0200 XYZ");
  // The phase appears in the report as its number, 5 for RealDecrypt, not as its name.
  EXPECT_EQ(MeasurementReport(42, RealDecrypt, "Active", t + 500ms, 0ns),
            "Recorded phase measurement:\n\tround ID: 42\n\tphase: 5\n\ttag: Active\n\t"
            "timestamp: 2021-03-04 07:06:07.5 +0200 XYZ\n\tdelta: 0s");
}

// A stand-in for a round with a single phase: one state, moved by CAS.
struct oneState {
  std::atomic<std::uint32_t> s{Number(Active)};
  // Both callbacks capture this, so the object must neither move nor be destroyed while the phase
  // may still ask for its state.
  void connect(Phase& p, id::Round rid) {
    p.ConnectToRound(
        rid,
        [this](State from, State to) {
          // compare_exchange_strong needs a variable here, because on failure it writes the value
          // it found into it. The state is then unchanged and the phase gets false.
          auto f = Number(from);
          return s.compare_exchange_strong(f, Number(to));
        },
        [this] { return static_cast<State>(s.load()); });
  }
};

// The verify flag decides whether the final states pass through Computed or go directly to
// Verified. The graph is neither built nor linked yet; tests that feed slots do that themselves.
std::shared_ptr<Phase> makePhase(Type t, bool verify = false, std::uint32_t inputSize = 1) {
  auto g = testing::testGraph("TestGraph", inputSize);
  return New(Definition{.Graph = g, .Type = t, .TransmissionHandler = {}, .Timeout = 5s, .DoVerification = verify});
}

TEST(PhaseTest, AccessorsTextAndCmp) {
  auto a = makePhase(PrecompDecrypt);
  EXPECT_EQ(a->GetState(), Initialized);  // not yet connected
  oneState st;
  st.connect(*a, 7);
  auto b = makePhase(PrecompDecrypt);
  oneState stb;
  stb.connect(*b, 8);
  auto c = makePhase(PrecompPermute);
  oneState stc;
  stc.connect(*c, 7);
  EXPECT_EQ(a->String(), "phase.phase{roundID: 7, phaseType: PrecompDecrypt}");
  EXPECT_EQ(a->GetRoundID(), 7u);
  EXPECT_EQ(a->GetTimeout(), 5s);
  EXPECT_EQ(a->GetState(), Active);
  EXPECT_TRUE(a->Cmp(*a));
  EXPECT_FALSE(a->Cmp(*b)) << "same type, other round";
  EXPECT_FALSE(a->Cmp(*c)) << "same round, other type";
}

// A phase belongs to one round for good. The message names the round it already has, 3, and
// numset=2 counts the attempt that was refused. Logging at the fatal level does not end the
// process here.
TEST(PhaseTest, SecondConnectIsLoggedAndIgnored) {
  auto p = makePhase(PrecompShare);
  oneState first, second;
  first.connect(*p, 3);
  std::FILE* out = std::tmpfile();
  log::SetStdoutStream(out);
  second.connect(*p, 4);
  // The logger goes back to the real stdout before the temporary file is closed, so it never holds
  // a closed stream.
  log::SetStdoutStream(stdout);
  std::rewind(out);
  char buf[512] = {};
  auto n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_THAT(std::string(buf, n),
              HasSubstr("FATAL ")) << "logged at the fatal level";
  EXPECT_THAT(std::string(buf, n), HasSubstr("Cannot connect phase PrecompShare to round 3: numset=2"));
  EXPECT_EQ(p->GetRoundID(), 3u);
  // The two rounds now differ in state, so reading Active proves that the second pair of callbacks
  // was not taken over.
  second.s = Number(Verified);
  EXPECT_EQ(p->GetState(), Active) << "still reads the first round's state";
}

// Four threads race for the same phase, repeated 20 times because a single run may not overlap.
// Exactly one call may return true, and the queue must hold that very phase once.
TEST(PhaseTest, AttemptToQueueFromManyThreadsQueuesOnce) {
  for (int rep = 0; rep < 20; ++rep) {
    auto p = makePhase(PrecompGeneration);
    // Room for more than the four attempts, so a phase queued twice would show in the length
    // instead of being held back by a full queue.
    Queue<std::shared_ptr<Phase>> q(10);
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        if (p->AttemptToQueue(q)) ++wins;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(q.Len(), 1u);
    EXPECT_TRUE(p->IsQueued());
    EXPECT_EQ(q.TryReceive().value().get(), p.get());
  }
}

TEST(PhaseTest, FirstSendRecordsReceiveFirstSlotOnce) {
  auto p = makePhase(PrecompGeneration, false, 1);
  oneState st;
  st.connect(*p, 1);
  auto g = p->GetGraph();
  g->Build(16);
  g->Link(cyclic::Group{});
  ::mixmessages::Slot slot;
  std::vector<std::thread> ts;
  for (std::uint32_t t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Each thread takes its own four slots, for example 4 to 7 for t = 1, so the 16 indices do
      // not overlap. Whichever Send comes first should record the event, and the other 15 should
      // not.
      for (std::uint32_t i = t * 4; i < t * 4 + 4; ++i) {
        ASSERT_TRUE(p->Input(i, slot));
        p->Send(services::NewChunk(i, i + 1));
      }
    });
  }
  for (auto& t : ts) t.join();
  int n = 0;
  for (const auto& e : p->GetMeasure().GetEvents()) n += e.Tag == "Receive First Slot";
  EXPECT_EQ(n, 1);
}

// With a batch of 4 the last valid index is 3, so 4 is refused. The stream's error has to stay
// recognisable through Is and not be replaced by one of the phase's own.
TEST(PhaseTest, InputPassesTheStreamErrorUnchanged) {
  auto p = makePhase(PrecompGeneration);
  auto g = p->GetGraph();
  g->Build(4);
  g->Link(cyclic::Group{});
  ::mixmessages::Slot slot;
  slot.set_index(9);
  ASSERT_TRUE(p->Input(3, slot));
  // The slot's own index 9 is merely the stored value; the position comes from the first argument
  // of Input.
  EXPECT_EQ(testing::streamOf(*g).values[3], 9u);
  auto st = p->Input(4, slot);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(services::ErrIntOutsideBatch));
}

TEST(PhaseTest, MeasureRecordsTheTag) {
  auto p = makePhase(RealPermute);
  p->Measure("Active");
  p->Measure("Active");
  auto events = p->GetMeasure().GetEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Tag, "Active");
  EXPECT_LE(events[0].Timestamp, events[1].Timestamp);
}

// With verification the calls lead from Active to Computed and then to Verified; without it a
// single call reaches Verified. A further call finds no permitted transition and ends the process.
TEST(PhaseTest, FinalStatesWithAndWithoutVerification) {
  auto v = makePhase(PrecompShare, true);
  oneState sv;
  sv.connect(*v, 1);
  v->UpdateFinalStates();
  EXPECT_EQ(v->GetState(), Computed);
  v->UpdateFinalStates();
  EXPECT_EQ(v->GetState(), Verified);
  // The statement runs in a child process, so its death leaves this test running and its changes
  // do not reach the phase here.
  EXPECT_DEATH(v->UpdateFinalStates(),
               "phase PrecompShare of round 1 at incorrect stateto be transitioned to Computed or "
               "Verified");

  auto n = makePhase(PrecompGeneration, false);
  oneState sn;
  sn.connect(*n, 2);
  n->UpdateFinalStates();
  EXPECT_EQ(n->GetState(), Verified);
  EXPECT_DEATH(n->UpdateFinalStates(),
               "phase PrecompGeneration of round 2 at incorrect stateto be transitioned to Computed");

  auto idle = makePhase(PrecompDecrypt, false);
  oneState si;
  // Set before connecting, so the phase never sees Active: a phase that has not started cannot be
  // finished either.
  si.s = Number(Initialized);
  si.connect(*idle, 3);
  EXPECT_DEATH(idle->UpdateFinalStates(), "FATAL .*phase PrecompDecrypt of round 3 at incorrect");
}

}  // namespace
}  // namespace corvane::phase
