/*
 * Checks that a fault in a running phase ends the whole process with a message naming the phase
 * and round. In each test the child process makes a round, starts a resource queue, queues the
 * first phase and then sleeps while the queue's own threads meet the fault. The 10 s sleep is only
 * an upper bound: if the node is not stopped by then, the statement returns and the test fails.
 */
#include <gtest/gtest.h>

#include <thread>

#include "resource_queue_fixture.h"
#include "server/internal/resource_queue.h"

namespace corvane::internal {
namespace {

using namespace std::chrono_literals;
using namespace corvane::internal::testing;

class ResourceQueueDeathTest : public ::testing::Test {
 protected:
  // The queue runs threads, and forking a process with threads can hang the child. This style
  // starts the test binary afresh for the child; it must be set before the death test begins.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Reads chunks until there are none left and drops them, so it succeeds once the phase's output
// ends and blocks while that output is still awaited.
phase::Transmit drain = [](id::Round, phase::GenericInstance*, const phase::GetChunk& chunks,
                           const phase::GetMessage&) -> Status {
  while (chunks()) {
  }
  return Ok();
};

TEST_F(ResourceQueueDeathTest, PhaseThatNeverFinishesStopsTheNode) {
  // Death tests match only what the child writes to standard error, so the log's standard output
  // is sent there first. The pattern also fixes the order: the timeout is logged before the node
  // is stopped.
  EXPECT_DEATH(
      {
        log::SetStdoutStream(stderr);
        testInstance inst;
        ResourceQueue rq;
        auto r = makeRound(inst, {{phase::PrecompGeneration, drain, 1, 1, 200ms}}, 4);
        auto p = *r->GetPhase(phase::PrecompGeneration);
        rq.Start(inst);
        p->AttemptToQueue(rq.GetPhaseQueue());  // its input never arrives
        std::this_thread::sleep_for(10s);
      },
      "ERROR .*\\]: RID 5 Graph PrecompGenerationGraph of phase PrecompGeneration has timed "
      "out\n(.|\n)*ERROR .*A round has failed killing node");
}

// A phase held up by a store of the node that does not answer (its user
// database) names that store in its error, the one reported for the round,
// not the peer it would otherwise be said to wait for.
TEST_F(ResourceQueueDeathTest, PhaseHeldUpByTheDatabaseSaysSo) {
  EXPECT_DEATH(
      {
        log::SetStdoutStream(stderr);
        testInstance inst;
        inst.heldUpBy = [](phase::Type t) {
          // The reason is given for RealDecrypt alone; an empty string means nothing is holding
          // the phase up.
          return t == phase::RealDecrypt ? std::string("the user database is unavailable (refused)") : "";
        };
        ResourceQueue rq;
        auto r = makeRound(inst, {{phase::RealDecrypt, drain, 1, 1, 200ms}}, 4);
        auto p = *r->GetPhase(phase::RealDecrypt);
        rq.Start(inst);
        p->AttemptToQueue(rq.GetPhaseQueue());
        std::this_thread::sleep_for(10s);
      },
      "ERROR .*\\]: RID 5 Graph RealDecryptGraph of phase RealDecrypt has timed out: the user database is "
      "unavailable \\(refused\\)\n(.|\n)*round 5 error reported: .*RID 5 Graph RealDecryptGraph of phase "
      "RealDecrypt has timed out: the user database is unavailable \\(refused\\)\n(.|\n)*ERROR .*A round has "
      "failed killing node");
}

TEST_F(ResourceQueueDeathTest, FailingTransmissionHandlerStopsTheNode) {
  // Fails at once without asking for a chunk, so no input is needed and the 5 s default timeout
  // plays no part.
  phase::Transmit failing = [](id::Round, phase::GenericInstance*, const phase::GetChunk&,
                               const phase::GetMessage&) -> Status { return Fail("boom"); };
  EXPECT_DEATH(
      {
        testInstance inst;
        ResourceQueue rq;
        auto r = makeRound(inst, {{phase::PrecompGeneration, failing}}, 4);
        auto p = *r->GetPhase(phase::PrecompGeneration);
        rq.Start(inst);
        p->AttemptToQueue(rq.GetPhaseQueue());
        std::this_thread::sleep_for(10s);
      },
      "FATAL .*Transmission Handler for phase PrecompGeneration of round 5 errored: boom");
}

TEST_F(ResourceQueueDeathTest, CompletionOfAnotherPhaseStopsTheNode) {
  // Keeps its phase running, so the queue is still busy with it when the wrong completion arrives
  // after 100 ms, well within the 5 s timeout.
  phase::Transmit waiting = [](id::Round, phase::GenericInstance*, const phase::GetChunk&,
                               const phase::GetMessage&) -> Status {
    std::this_thread::sleep_for(10s);
    return Ok();
  };
  EXPECT_DEATH(
      {
        testInstance inst;
        ResourceQueue rq;
        auto r = makeRound(inst, {{phase::PrecompGeneration, waiting}, {phase::PrecompShare, drain}}, 4);
        auto p = *r->GetPhase(phase::PrecompGeneration);
        rq.Start(inst);
        p->AttemptToQueue(rq.GetPhaseQueue());
        std::this_thread::sleep_for(100ms);
        rq.DenotePhaseCompletion(*r->GetPhase(phase::PrecompShare));
        std::this_thread::sleep_for(10s);
      },
      "FATAL .*INCORRECT PHASE RECIEVED phase PrecompGeneration of round 5 is currently running, a "
      "completion signal of PrecompShare  cannot be processed");
}

}  // namespace
}  // namespace corvane::internal
