/*
 * Carries realtime from the gateway's batch to the release of the round. An incoming batch passes
 * the sender, activity and topology checks, and only the round's first node feeds it to its
 * decrypt phase. At the other end the finished slots are gathered into a completed batch, queued
 * locally, and the finish is then broadcast; each receiver completes its verification, schedules
 * the buffer release and moves to COMPLETED. Both receivers authenticate before they wait for
 * REALTIME, so a refused sender does not hold a thread. Tasks keep a raw pointer to the instance,
 * which must outlive them.
 */
#include "server/io/realtime.h"

#include <vector>

#include "comms/connect/circuit.h"
#include "primitives/log/log.h"
#include "server/internal/round/round.h"
#include "server/io/broadcast.h"
#include "server/io/protocol.h"

namespace corvane::io {

namespace {

using current::Activity;

// An absent sender gives an empty string, so the refusal messages can be built without a null
// check of their own.
std::string senderId(const connect::Auth& auth) { return auth.Sender ? auth.Sender->GetId() : ""; }

// Waits at most BroadcastWait for the node to reach REALTIME. The warn flag only decides whether a
// failed wait is also logged; the error is returned in both cases.
Status waitForRealtime(internal::Instance& inst, bool warn) {
  auto w = inst.GetStateMachine().WaitFor(inst.GetTiming().BroadcastWait, {Activity::REALTIME});
  if (!w.status) {
    if (warn) log::Warnf("Failed to transfer to realtime in time: {}", w.status.error().Text());
    return Fail(Wrapf(w.status.error(), "Waiting for {} failed", Activity::REALTIME));
  }
  // The wait can succeed and still report another activity, which is refused as well.
  if (w.activity != Activity::REALTIME) return Fail(Errorf("Could not wait for {}", Activity::REALTIME));
  return Ok();
}

}  // namespace

Status ReceivePostNewBatch(internal::Instance& inst, const mixmessages::Batch& batch, const PostFunction& post,
                           const connect::Auth& auth) {
  // The gateway's identifier comes from this node's own instance, not from the message, so the
  // sender cannot choose whom it is compared with.
  const std::string expected = inst.GetGatewayIdText();
  if (!auth.IsFrom(expected)) {
    log::Warnf("[{}]: ReceivePostNewBatch failed auth (sender ID: {}, auth: {}, expected: {})", inst.String(),
               senderId(auth), auth.IsAuthenticated, expected);
    return Fail("Failed to authenticate id: " + senderId(auth));
  }
  if (auto st = waitForRealtime(inst, true); !st) return st;
  std::vector<std::string> topology(batch.round().topology().begin(), batch.round().topology().end());
  auto circuit = connect::NewCircuitChecked(topology);
  if (!circuit) return Fail(Errorf("Unable to convert topology into a node list: {}", circuit.error().Full()));
  // The round this node holds decides; a batch whose topology differs is
  // refused rather than trusted.
  const id::Round roundID = batch.round().id();
  auto r = inst.GetRoundManager().GetRound(roundID);
  if (!r) return Fail(Wrap(r.error(), "Failed to get round object from manager"));
  const connect::Circuit& held = *(*r)->GetTopology();
  // Different lengths make same false at once, so the loop never indexes past the shorter circuit.
  // Position counts too: the same nodes in another order are refused.
  bool same = held.Len() == (*circuit)->Len();
  for (int i = 0; same && i < held.Len(); ++i) same = held.GetNodeAtIndex(i) == (*circuit)->GetNodeAtIndex(i);
  if (!same) return Fail(Errorf("RID {}: the batch's topology is not the round's", roundID));
  // Location 0 is the first node. Any other node accepts the message, feeds nothing and returns
  // Ok.
  if (held.GetNodeLocation(inst.GetID()) == 0) {
    if (auto st = HandleRealtimeBatch(inst, batch, post); !st) return st;
  }
  log::Infof("[{}]: RID {} PostNewBatch END", inst.String(), roundID);
  return Ok();
}

// Does not check the sender, the activity or the topology; the caller must have done so. Only an
// unknown round is returned as an error, while a wrong size, phase or state, or a refused post,
// stops the process.
Status HandleRealtimeBatch(internal::Instance& inst, const mixmessages::Batch& batch, const PostFunction& post) {
  const id::Round roundID = batch.round().id();
  auto r = inst.GetRoundManager().GetRound(roundID);
  if (!r) return Fail(Wrap(r.error(), "Failed to get round object from manager"));
  log::Infof("[{}]: RID {} PostNewBatch START", inst.String(), roundID);
  // Checked before the phase is queued or fed, so a batch of the wrong size never reaches the
  // decrypt phase.
  if (static_cast<std::uint32_t>(batch.slots_size()) != (*r)->GetBuffer()->GetBatchSize()) {
    log::Fatalf("[{}]: RID {} PostNewBatch ERROR - Gateway sent batch with improper size", inst.String(), roundID);
  }
  auto p = (*r)->GetPhase(phase::RealDecrypt);
  if (!p) {
    log::Fatalf("[{}]: RID {} Error on incoming PostNewBatch comm, could not find phase \"{}\": {}", inst.String(),
                roundID, phase::RealDecrypt, p.error().Text());
  }
  // The phase must already be Active; this function does not wait for it, unlike the lookups
  // through HandleIncomingComm.
  if ((*p)->GetState() != phase::Active) {
    log::Fatalf("[{}]: RID {} Error on incoming PostNewBatch comm, phase \"{}\" at incorrect state (\"{}\" vs "
                "\"Active\")",
                inst.String(), roundID, (*p)->GetType(), (*p)->GetState());
  }
  (*p)->Measure("Receive Header/Edge Checks");
  (*p)->AttemptToQueue(inst.GetResourceQueue().GetPhaseQueue());
  // The feeding function is passed in by the caller; PostPhase has the matching signature. It runs
  // after the phase was offered to the queue.
  if (auto st = post(**p, batch); !st) {
    log::Fatalf("[{}]: RID {} Error on incoming PostNewBatch comm at io PostPhase: {}", inst.String(), roundID,
                st.error().Full());
  }
  return Ok();
}

namespace {

// The identify graph's output as the completed batch of the round.
Result<std::shared_ptr<round::CompletedRound>> completedBatch(id::Round roundID, std::uint32_t batchSize,
                                                              const phase::GetChunk& getChunk,
                                                              const phase::GetMessage& getMessage) {
  auto done = std::make_shared<round::CompletedRound>();
  done->RoundID = roundID;
  // Sized in advance so each message lands at its own index whatever the order of the chunks: [2,
  // 4) followed by [0, 2) fills a batch of four correctly.
  done->Round.resize(batchSize);
  // An empty result from getChunk ends the output. A slot that no chunk covered keeps its default
  // value.
  while (auto chunk = getChunk()) {
    for (std::uint32_t i = chunk->Begin(); i < chunk->End(); ++i) {
      if (i >= batchSize) return Fail(Errorf("output slot {} outside the batch of {}", i, batchSize));
      done->Round[i] = getMessage(i);
    }
  }
  return done;
}

// FinishRealtime to every node of the circuit, this one too.
Status tellEveryNode(const connect::Circuit& c, nodecomms::Comms& comms, id::Round roundID) {
  mixmessages::RoundInfo info;
  // The identifier is the only field set, and the only one ReceiveFinishRealtime reads.
  info.set_id(roundID);
  return Broadcast(c, 0, [&](const std::shared_ptr<connect::Host>& h) {
    return AckStatus(comms.SendFinishRealtime(h, info), "Remote Server Error: {}");
  });
}

}  // namespace

Status TransmitFinishRealtime(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                              const phase::GetMessage& getMessage) {
  // The cast gives null both for a null pointer and for an instance of another type, so one test
  // refuses both.
  auto* inst = dynamic_cast<internal::Instance*>(instance);
  if (inst == nullptr) return Fail(Error::New("Invalid server instance passed in"));
  auto r = inst->GetRoundManager().GetRound(roundID);
  if (!r) return Fail(Errorf("Could not retrieve round {} from manager  {}", roundID, r.error().Text()));
  // Drains the whole output first, so the graph's chunks are consumed even if the round is then
  // refused.
  auto done = completedBatch(roundID, (*r)->GetBatchSize(), getChunk, getMessage);
  if (!done) return Fail(done.error());
  // An ended round is turned away before its batch is queued and before any node is told of a
  // finish.
  if (auto p = (*r)->GetCurrentPhase()) {
    if (auto st = phase::RefuseEnded(*p, roundID); !st) return st;
  }
  // Queued before the broadcast: if this fails, no node is told that the round finished.
  if (auto st = inst->GetQueues().CompletedBatch.Send(*done); !st) {
    return Fail(Errorf("Failed to send to CompletedBatch: {}", st.error().Full()));
  }
  // The current phase is fetched again rather than reused, and without one the measurement is
  // simply skipped.
  if (auto p = (*r)->GetCurrentPhase()) p->Measure("Transmit Last Slot");
  auto comms = inst->GetNetwork();
  return tellEveryNode(*(*r)->GetTopology(), *comms, roundID);
}

namespace {

// The round's buffers go after the release delay, unless the node keeps
// them: one timer thread of the task group releases every round, so fast
// rounds do not each park a thread for the delay.
void releaseBuffersLater(internal::Instance& inst, std::shared_ptr<round::Round> rnd, id::Round roundID) {
  // Returning here also leaves the round in the manager, because DeleteRound runs in the same
  // delayed task as the erase.
  if (inst.GetDefinition().Flags.KeepBuffers) {
    log::Warnf("[{}]: RID {} ReceiveFinishRealtime MEMORY LEAK - Round buffers not purged ", inst.String(), roundID);
    return;
  }
  internal::Instance* ip = &inst;
  log::Infof("[{}]: RID {} ReceiveFinishRealtime CLEARING CMIX BUFFERS", ip->String(), roundID);
  // The task owns a reference, so the round stays alive through the delay. The lambda is mutable
  // because it resets that reference itself.
  inst.GetTasks().After(ip->GetTiming().BufferRelease, [ip, rnd = std::move(rnd), roundID]() mutable {
    // The order matters: the buffers are erased, this reference and then the manager's are
    // dropped, and only then is freed memory returned, when there may be something to give back.
    rnd->GetBuffer()->Erase();
    rnd.reset();
    ip->GetRoundManager().DeleteRound(roundID);
    round::ReturnFreedMemory();
  });
}

// After a finished round, on tasks: the first node writes the round's
// metrics file, and the node moves to COMPLETED.
void completeRound(internal::Instance& inst, const round::Round& rnd, id::Round roundID) {
  internal::Instance* ip = &inst;
  // The handler runs as its own task, so slow metrics do not delay the move to COMPLETED, and its
  // failure is only logged.
  if (rnd.GetTopology()->IsFirstNode(inst.GetID()) && inst.GetDefinition().MetricsHandler) {
    inst.GetTasks().Go([ip, roundID] {
      if (auto st = ip->GetDefinition().MetricsHandler(*ip, roundID); !st) {
        log::Errorf("Failure in posting metrics for round {}: {}", roundID, st.error().Text());
      }
    });
  }
  inst.GetTasks().Go([ip] {
    // Update can fail with an error or answer false; both are logged and neither reaches the
    // sender, whose call does not wait for this task.
    auto ok = ip->GetStateMachine().Update(Activity::COMPLETED);
    if (!ok) {
      log::Errorf("Update to {} failed: {}", Activity::COMPLETED, ok.error().Full());
    } else if (!*ok) {
      log::Errorf("Could not update to {}", Activity::COMPLETED);
    }
  });
}

}  // namespace

Status ReceiveFinishRealtime(internal::Instance& inst, const mixmessages::RoundInfo& info,
                             const connect::Auth& auth) {
  const id::Round roundID = info.id();
  auto r = inst.GetRoundManager().GetRound(roundID);
  if (!r) return Fail(Wrap(r.error(), "Failed to get round"));
  // The round is looked up before authentication because the expected sender, its last node, is
  // known only from its topology.
  const id::Node last = (*r)->GetTopology()->GetLastNode();
  if (!auth.IsFrom(last.String())) {
    log::Infof("[{}]: RID {} FinishRealtime failed auth (expected ID: {}, received ID: {}, auth: {})", inst.String(),
               roundID, last.String(), senderId(auth), auth.IsAuthenticated);
    return Fail("Failed to authenticate id: " + senderId(auth));
  }
  if (auto st = waitForRealtime(inst, false); !st) return st;
  // Buffer release: the round's final states at once (the protocol), its
  // buffers after the release delay.
  std::shared_ptr<round::Round> rnd = *r;
  const Receiver to{inst, inst.GetResourceQueue(), inst.GetCmixGroup()};
  // The release is scheduled from the callback, so it happens only after the verification is
  // complete. The references captured stay valid because the callback runs before this call
  // returns; releaseBuffersLater receives its own copy of the round pointer.
  if (auto st = AcceptFinishRealtime(to, *rnd, [&](phase::Phase&) { releaseBuffersLater(inst, rnd, roundID); }); !st) {
    return st;
  }
  // Reached only on success, so a failed finish neither writes metrics nor changes the activity.
  completeRound(inst, *rnd, roundID);
  return Ok();
}

}  // namespace corvane::io
