#include "server/internal/resource_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "resource_queue_fixture.h"

namespace corvane::internal {
namespace {

using namespace std::chrono_literals;
using namespace corvane::internal::testing;

TEST(ResourceQueueTest, RunsTwoPhasesBackToBack) {
  testInstance inst;
  ResourceQueue rq;
  std::promise<std::vector<std::uint32_t>> firstOut;
  std::promise<phase::State> firstStateWhenSecondStarts;
  std::promise<void> secondDone;
  std::shared_ptr<round::Round> r;

  phase::Transmit first = [&](id::Round rid, phase::GenericInstance* gi, const phase::GetChunk& chunks,
                              const phase::GetMessage& slots) -> Status {
    EXPECT_EQ(rid, 5u);
    EXPECT_EQ(gi, &inst) << "the instance is handed on";
    std::vector<std::uint32_t> out;
    // Slow puller: the next phase must wait until the last pull.
    while (true) {
      std::this_thread::sleep_for(20ms);
      auto c = chunks();
      if (!c) break;
      for (auto i = c->Begin(); i < c->End(); ++i) out.push_back(slots(i).index());
    }
    firstOut.set_value(out);
    return Ok();
  };
  phase::Transmit second = [&](id::Round, phase::GenericInstance*, const phase::GetChunk& chunks,
                               const phase::GetMessage&) -> Status {
    firstStateWhenSecondStarts.set_value((*r->GetPhase(phase::PrecompGeneration))->GetState());
    while (chunks()) {
    }
    secondDone.set_value();
    return Ok();
  };
  r = makeRound(inst, {{phase::PrecompGeneration, first}, {phase::PrecompShare, second}}, 4);
  auto p0 = *r->GetPhase(phase::PrecompGeneration);
  auto p1 = *r->GetPhase(phase::PrecompShare);

  rq.Start(inst);
  ASSERT_TRUE(p0->AttemptToQueue(rq.GetPhaseQueue()));
  ASSERT_TRUE(p1->AttemptToQueue(rq.GetPhaseQueue()));
  EXPECT_FALSE(p1->AttemptToQueue(rq.GetPhaseQueue()));
  std::thread f0([&] { feed(*p0, 4); });
  std::thread f1([&] { feed(*p1, 4); });
  f0.join();
  f1.join();

  auto out0 = firstOut.get_future();
  ASSERT_EQ(out0.wait_for(10s), std::future_status::ready);
  auto values = out0.get();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::uint32_t>{2, 4, 6, 8})) << "the graph's output, doubled";
  auto st = firstStateWhenSecondStarts.get_future();
  ASSERT_EQ(st.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(st.get(), phase::Verified);
  auto done = secondDone.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(p0->GetState(), phase::Verified);
  EXPECT_EQ(p1->GetState(), phase::Computed) << "the share phase awaits verification";
  for (const auto& p : {p0, p1}) {
    EXPECT_EQ(countTag(*p, "Active"), 1);
    EXPECT_EQ(countTag(*p, "Transmit Header/Start Transmitter"), 1);
    EXPECT_EQ(countTag(*p, "Finish First Slot"), 1);
  }
  rq.Kill();
  EXPECT_EQ(countTag(*p1, "Finish Last Slot"), 1);
  auto m = r->GetMeasurements("n", 1, 0, {});
  EXPECT_GT(m.DispatchDuration.count(), 0) << "both graphs' timing figures are added";
}

TEST(ResourceQueueTest, ChunkSourceMarksFirstAndLastPullOnce) {
  testInstance inst;
  ResourceQueue rq;
  std::shared_ptr<phase::Phase> self;
  std::promise<std::vector<std::string>> seen;
  std::vector<std::string> ranges;  // in completion order
  std::promise<void> nextRan;
  phase::Transmit pulls = [&](id::Round, phase::GenericInstance*, const phase::GetChunk& chunks,
                              const phase::GetMessage&) -> Status {
    std::vector<std::string> log;
    for (int i = 0; i < 5; ++i) {
      auto c = chunks();
      log.push_back(c ? "chunk" : "none");
      if (c) ranges.push_back(fmt::format("[{},{})", c->Begin(), c->End()));
      log.push_back(fmt::format("first={} last={}", countTag(*self, "Finish First Slot"),
                                countTag(*self, "Finish Last Slot")));
    }
    seen.set_value(log);
    return Ok();
  };
  phase::Transmit next = [&](id::Round, phase::GenericInstance*, const phase::GetChunk& chunks,
                             const phase::GetMessage&) -> Status {
    while (chunks()) {
    }
    nextRan.set_value();
    return Ok();
  };
  // Batch 10 in assignments of 4: three output ranges, the last one clipped.
  auto r = makeRound(inst, {{phase::PrecompGeneration, pulls, 4, 4}, {phase::PrecompShare, next}}, 10);
  self = *r->GetPhase(phase::PrecompGeneration);
  auto p1 = *r->GetPhase(phase::PrecompShare);
  rq.Start(inst);
  ASSERT_TRUE(self->AttemptToQueue(rq.GetPhaseQueue()));
  feed(*self, 10);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto log = f.get();
  std::vector<std::string> want = {"chunk", "first=1 last=0", "chunk", "first=1 last=0",
                                   "chunk", "first=1 last=0", "none",  "first=1 last=1",
                                   "none",  "first=1 last=1"};
  EXPECT_EQ(log, want);
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"[0,4)", "[4,8)", "[8,10)"}));
  EXPECT_EQ(self->GetState(), phase::Verified);

  // Asking again after the end signalled nothing more: the next phase runs.
  ASSERT_TRUE(p1->AttemptToQueue(rq.GetPhaseQueue()));
  feed(*p1, 10);
  auto n = nextRan.get_future();
  ASSERT_EQ(n.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(p1->GetState(), phase::Computed);
}

TEST(ResourceQueueTest, KillEndsTheThread) {
  testInstance inst;
  ResourceQueue rq;
  rq.Start(inst);
  std::this_thread::sleep_for(20ms);
  rq.Kill();  // returns once the thread has ended
  auto r = makeRound(inst, {{phase::PrecompGeneration, nullptr}}, 2);
  EXPECT_FALSE((*r->GetPhase(phase::PrecompGeneration))->AttemptToQueue(rq.GetPhaseQueue()))
      << "nothing is accepted after the queue ended";
}

// A phase fed only part of its batch never completes. Its handler used to
// wait in Graph::GetOutput for ever, and the queue's destructor with it.
// Ending the round releases the handler, the queue goes on to the next phase
// without taking the cut-off output as a completion, and killing the queue
// releases a handler that still waits.
TEST(ResourceQueueTest, AnEndedPhaseReleasesItsHandlerAndTheQueueGoesOn) {
  for (bool endRound : {true, false}) {
    SCOPED_TRACE(endRound ? "round ended" : "queue killed");
    testInstance inst;
    std::promise<void> handlerStarted, handlerReturned, nextRan;
    phase::Transmit waits = [&](id::Round, phase::GenericInstance*, const phase::GetChunk& chunks,
                                const phase::GetMessage&) -> Status {
      handlerStarted.set_value();
      while (chunks()) {
      }
      handlerReturned.set_value();
      return Fail("output cut off");
    };
    phase::Transmit next = [&](id::Round, phase::GenericInstance*, const phase::GetChunk& chunks,
                               const phase::GetMessage&) -> Status {
      while (chunks()) {
      }
      nextRan.set_value();
      return Ok();
    };
    // The first phase's time limit is far off: nothing here may wait for it.
    auto r = makeRound(inst, {{phase::PrecompGeneration, waits, 1, 1, std::chrono::hours(1)},
                              {phase::PrecompShare, next}},
                       4);
    auto p0 = *r->GetPhase(phase::PrecompGeneration);
    auto p1 = *r->GetPhase(phase::PrecompShare);
    {
      ResourceQueue rq;
      rq.Start(inst);
      ASSERT_TRUE(p0->AttemptToQueue(rq.GetPhaseQueue()));
      feed(*p0, 2);  // half the batch
      handlerStarted.get_future().wait();
      if (endRound) {
        r->End();
        handlerReturned.get_future().wait();
        EXPECT_NE(p0->GetState(), phase::Verified) << "a cut-off phase is not complete";
        ASSERT_TRUE(p1->AttemptToQueue(rq.GetPhaseQueue()));
        feed(*p1, 4);
        // The second phase's graph was ended with the round too: the queue
        // runs and ends it without waiting for its time limit.
        nextRan.get_future().wait();
        auto again = r->HandleIncomingComm("anything", std::chrono::hours(1));
        EXPECT_FALSE(again.has_value());
      }
    }  // the destructor returns once every handler has returned
    if (!endRound) handlerReturned.get_future().wait();
    EXPECT_EQ(countTag(*p0, "Finish Last Slot"), 0);
  }
}

}  // namespace
}  // namespace corvane::internal
