/*
 * Turns messages from other nodes into work on a round's phases: an Accept function finds the
 * phase through the round manager, takes a measurement on it, then either feeds it slots or
 * completes a verification with UpdateFinalStates. Slots pass through PostPhase, which stores them
 * with Input before it announces their index range with Send. Where a broadcast carries values,
 * they are checked, then stored, and only then is the verification completed. An ended round comes
 * back as a failed result, while a failed lookup in a live round stops the process.
 */
#include "server/io/protocol.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "crypto/cyclic/bytes.h"
#include "primitives/log/log.h"
#include "primitives/utils/duration.h"
#include "server/graphs/slots.h"
#include "server/services/errors.h"
#include "server/services/pool.h"

namespace corvane::io {

namespace {

using phase::Type;

// The verification phase a broadcast of the last node completes: the
// phase named `tag`, with "Verification" recorded on it. A lookup that
// fails stops the process, unless the round was ended.
Result<std::shared_ptr<phase::Phase>> verificationPhase(const Receiver& to, const round::Round& rnd,
                                                        std::string_view comm, const std::string& tag) {
  // The tag is looked up first and IsEnded asked only after a failure, so a round that ends while
  // the lookup waits gives an ordinary error instead of stopping the process.
  auto found = to.Node.GetRoundManager().HandleIncomingComm(rnd.GetID(), tag);
  if (!found && rnd.IsEnded()) return Fail(found.error());
  if (!found) {
    log::Fatalf("[{}]: Error on reception of {} comm, should be able to return: \n {}", to.Node.String(), comm,
                found.error().Full());
  }
  auto p = found->second;
  p->Measure("Verification");
  return p;
}

// The batch that starts the first node's precomputation decrypt: every
// slot's four values the identity element.
mixmessages::Batch identityBatch(id::Round roundID, std::uint32_t batchSize) {
  mixmessages::Batch batch;
  batch.mutable_round()->set_id(roundID);
  // PostPhase expects FromPhase to name the phase being fed, so decrypt itself is named here, as
  // AcceptBatch does for its batches.
  batch.set_fromphase(static_cast<std::int32_t>(phase::Number(phase::PrecompDecrypt)));
  const std::string one(1, '\x01');
  batch.mutable_slots()->Reserve(static_cast<int>(batchSize));
  for (std::uint32_t i = 0; i < batchSize; ++i) {
    auto* s = batch.add_slots();
    s->set_encryptedpayloadakeys(one);
    s->set_encryptedpayloadbkeys(one);
    s->set_partialpayloadacyphertext(one);
    s->set_partialpayloadbcyphertext(one);
  }
  return batch;
}

// Stands in for the message a first node has no predecessor to send. The phase is taken from the
// round by its type, without HandleIncomingComm, then queued and fed like any other. A failure at
// any step stops the process.
void startDecrypt(const Receiver& to, round::Round& rnd) {
  const id::Round roundID = rnd.GetID();
  mixmessages::Batch batch = identityBatch(roundID, rnd.GetBuffer()->GetBatchSize());
  auto decrypt = rnd.GetPhase(phase::PrecompDecrypt);
  if (!decrypt) {
    log::Fatalf("Error on first node PostRoundPublicKey comm, should be able to get decrypt phase: {}",
                decrypt.error().Full());
  }
  log::Infof("[{}]: RID {} PostRoundPublicKey FIRST NODE START PHASE \"{}\"", to.Node.String(), roundID,
             (*decrypt)->GetType());
  // The result is kept and tested after the measurement. AcceptPhase ignores the same result, but
  // here a phase that can't be queued is fatal.
  const bool queued = (*decrypt)->AttemptToQueue(to.Queue.GetPhaseQueue());
  (*decrypt)->Measure("Receive Header/Edge Checks");
  if (!queued) log::Fatal("Error on first node PostRoundPublicKey comm, should be able to queue decrypt phase");
  if (auto st = PostPhase(**decrypt, batch); !st) {
    log::Fatalf("Error on first node PostRoundPublicKey comm, should be able to post to decrypt phase: {}",
                st.error().Full());
  }
}

}  // namespace

Result<Type> PhaseOf(std::int32_t v) {
  // Valid values run from 0 to NUM_PHASES - 1, so with seven phases 6 passes while 7 and -1 are
  // refused. The test must precede the cast, because callers use the resulting Type to look up a
  // name.
  if (v < 0 || static_cast<std::uint32_t>(v) >= phase::NUM_PHASES) {
    return Fail(Errorf("phase type {} is not a phase of a round", v));
  }
  return static_cast<Type>(v);
}

// One Send per run of kPostRun slots instead of one per slot: each Send
// takes the graph's locks and may wake a worker, tens of microseconds on a
// busy machine, so slot by slot a 1,000-slot batch waited milliseconds
// before the graph had it all.
Status PostPhase(phase::Phase& p, const mixmessages::Batch& batch) {
  const auto n = static_cast<std::uint32_t>(batch.slots_size());
  // Slots from begin up to, but not including, i are stored and not yet announced. An empty batch
  // skips the loop and returns Ok without a Send.
  std::uint32_t begin = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& slot = batch.slots(static_cast<int>(i));
    if (auto st = p.Input(i, slot); !st) {
      // Announces the tail stored before the refused slot. If slot 10 is refused, 0 to 7 have
      // already gone out and this sends [8, 10). If slot 8 is refused, begin equals i and no empty
      // chunk is sent.
      if (begin != i) p.Send(services::Chunk(begin, i));
      // The batch's FromPhase is used for this text alone; it doesn't influence which phase
      // receives the slots.
      return Fail(Wrapf(st.error(), "Error on Round {}, phase \"{}\" slot {}, contents: {}", batch.round().id(),
                        phase::String(static_cast<Type>(batch.fromphase())), i, slot.ShortDebugString()));
    }
    // The first test closes a full run, the second flushes a shorter last one: 20 slots go out as
    // [0, 8), [8, 16) and [16, 20).
    if (i + 1 - begin == kPostRun || i + 1 == n) {
      p.Send(services::Chunk(begin, i + 1));
      begin = i + 1;
    }
  }
  return Ok();
}

void AnnounceStored(phase::Phase& p, std::vector<std::uint32_t>& stored) {
  // Runs are found by comparing neighbours, so the indices must be in ascending order first. For
  // example 5, 1, 2, 6, 9 becomes 1, 2, 5, 6, 9 and is sent as [1, 3), [5, 7) and [9, 10).
  std::sort(stored.begin(), stored.end());
  for (std::size_t i = 0; i < stored.size();) {
    // j ends one past the last index of the run. A duplicate breaks the run and would be announced
    // again, so each index should be in the vector once.
    std::size_t j = i + 1;
    while (j < stored.size() && stored[j] == stored[j - 1] + 1) ++j;
    p.Send(services::Chunk(stored[i], stored[j - 1] + 1));
    i = j;
  }
  stored.clear();
}

Result<std::shared_ptr<phase::Phase>> AcceptPhase(const Receiver& to, const round::Round& rnd, Type fromPhase,
                                                  std::string_view comm, std::string_view toWord) {
  const id::Round roundID = rnd.GetID();
  // The lookup goes by the name of the sending phase; the second part of the answer is the phase
  // on this node that takes its output.
  auto found = to.Node.GetRoundManager().HandleIncomingComm(roundID, phase::String(fromPhase));
  if (!found && rnd.IsEnded()) return Fail(found.error());
  if (!found) {
    log::Fatalf("[{}]: Error on reception of {} comm, should be able to return: \n {}", to.Node.String(), comm,
                found.error().Full());
  }
  auto p = found->second;
  p->Measure("Receive Header/Edge Checks");
  log::Infof("[{}]: RID {} {} FROM \"{}\" {} \"{}\" RECIEVE/START", to.Node.String(), roundID, comm, fromPhase,
             toWord, p->GetType());
  // A false result is not an error here: the phase is returned either way and the caller goes on
  // to feed it.
  p->AttemptToQueue(to.Queue.GetPhaseQueue());
  return p;
}

// Takes the batch by value because it may cut the slots and rewrites FromPhase before feeding.
// Malformed input and an ended round are returned as errors; a slot the phase refuses stops the
// process.
Status AcceptBatch(const Receiver& to, const round::Round& rnd, mixmessages::Batch batch) {
  auto fromPhase = PhaseOf(batch.fromphase());
  if (!fromPhase) return Fail(fromPhase.error());
  auto accepted = AcceptPhase(to, rnd, *fromPhase, "PostPhase", "FOR");
  if (!accepted) return Fail(accepted.error());
  phase::Phase& p = **accepted;
  const id::Round roundID = rnd.GetID();
  // A share batch that already has one slot passes with its key untouched. A longer one is reduced
  // to slot 0, whose key becomes the group's generator: of 32 slots, 31 are deleted.
  if (p.GetType() == phase::PrecompShare && batch.slots_size() != 1) {
    // Must come before the cut, since with no slots the count to delete would be -1 and there
    // would be no slot 0 to write to.
    if (batch.slots_size() == 0) return Fail(Errorf("RID {}: a share phase batch without any slot", roundID));
    if (!to.Group) return Fail("the node has no cMix group");
    batch.mutable_slots()->DeleteSubrange(1, batch.slots_size() - 1);
    batch.mutable_slots(0)->set_partialroundpubliccypherkey(graphs::ElementField(to.Group->GetGCyclic()));
    log::Infof("[{}]: RID {} PostPhase PRECOMP SHARE HACK HACK HACK", to.Node.String(), roundID);
  }
  // The batch now belongs to the receiving phase: its FromPhase names that
  // phase when it is fed.
  batch.set_fromphase(static_cast<std::int32_t>(phase::Number(p.GetType())));
  if (auto st = PostPhase(p, batch); !st) {
    log::Fatalf("Error on PostPhase comm, should be able to return: {}", st.error().Full());
  }
  return Ok();
}

Status AcceptRoundPublicKey(const Receiver& to, round::Round& rnd, const std::string& key) {
  const id::Round roundID = rnd.GetID();
  log::Infof("[{}]: RID {} PostRoundPublicKey START", to.Node.String(), roundID);
  // The "Verification" suffix makes this a different lookup from the one AcceptPhase does with the
  // plain phase name.
  auto verifying = verificationPhase(to, rnd, "PostRoundPublicKey", phase::String(phase::PrecompShare) + "Verification");
  if (!verifying) return Fail(verifying.error());
  // A missing group is tested first, so the optional is not read when empty, and it ends in the
  // same stop as a key outside the group.
  if (!to.Group || !to.Group->BytesInside({graphs::FieldBytes(key)})) {
    log::Fatalf("[{}]: Error on posting PostRoundPublicKey to io, should be able to return: {}", to.Node.String(),
                services::ErrIntOutsideGroup.Full());
  }
  round::Buffer& buf = *rnd.GetBuffer();
  // The key has to be in the buffer before the table task copies it and before startDecrypt sets
  // the first node's decrypt phase going.
  to.Group->SetBytes(buf.CypherPublicKey, graphs::FieldBytes(key));
  log::Infof("[{}]: RID {} PostRoundPublicKey PK is: {}", to.Node.String(), roundID,
             buf.CypherPublicKey.TextVerbose(16, 10));
  // The decrypt and permute phases' table of the key is built now, on
  // every core, rather than by the first decrypt worker once this node's
  // decrypt input arrives (workers that come while it is built wait for
  // it). The pooled thread holds the buffer and a copy of the key.
  services::threadPool::Default().Go([grp = *to.Group, held = rnd.GetBuffer(),
                                      pk = std::make_shared<const cyclic::Int>(buf.CypherPublicKey.DeepCopy())] {
    // hardware_concurrency may return 0 when the count is unknown; max then still asks for one
    // thread.
    held->CypherPublicKeyTable.Get(grp, *pk, std::max(1u, std::thread::hardware_concurrency()));
  });
  (*verifying)->UpdateFinalStates();
  log::Infof("[{}]: RID {} PostRoundPublicKey END", to.Node.String(), roundID);
  // Comes last, once the key is stored and the share verification is complete. Other nodes do not
  // start decrypt here.
  if (rnd.GetTopology()->IsFirstNode(to.Node.GetID())) startDecrypt(to, rnd);
  return Ok();
}

Status AcceptPrecompResult(const Receiver& to, round::Round& rnd,
                            const google::protobuf::RepeatedPtrField<mixmessages::Slot>& slots) {
  const id::Round roundID = rnd.GetID();
  log::Infof("[{}]: RID {} PostPrecompResult START", to.Node.String(), roundID);
  auto verifying = verificationPhase(to, rnd, "PostPrecompResult", phase::String(phase::PrecompReveal) + "Verification");
  if (!verifying) return Fail(verifying.error());
  // Unlike in AcceptRoundPublicKey, a missing group is returned as an error and does not stop the
  // process.
  if (!to.Group) {
    return Fail(Errorf("Couldn't post precomp result for round {}: the node has no cMix group", roundID));
  }
  const cyclic::Group& grp = *to.Group;
  round::Buffer& buf = *rnd.GetBuffer();
  // Equal counts also keep every index of the loops below within the buffer's batch size.
  if (static_cast<std::uint32_t>(slots.size()) != buf.GetBatchSize()) {
    return Fail(Wrapf(Error::New("PostPrecompResult: The number of slots we got wasn't equal to the number of slots "
                                 "in the buffer"),
                      "Couldn't post precomp result for round {}", roundID));
  }
  // Every value is checked before any is stored. Zero in any encoding is
  // refused too: the byte test passes "00 00".
  for (int i = 0; i < slots.size(); ++i) {
    const auto& s = slots[i];
    if (!cyclic::InGroupNonZero(grp, graphs::FieldBytes(s.encryptedpayloadakeys())) ||
        !cyclic::InGroupNonZero(grp, graphs::FieldBytes(s.encryptedpayloadbkeys()))) {
      return Fail(Wrapf(Errorf("PostPrecompResult: slot {}: {}", i, services::ErrIntOutsideGroup.Text()),
                        "Couldn't post precomp result for round {}", roundID));
    }
  }
  for (int i = 0; i < slots.size(); ++i) {
    // Nothing writes a and b back, so this relies on Get giving Ints that refer to the buffer's
    // own storage, which SetBytes then fills.
    cyclic::Int a = buf.PayloadAPrecomputation.Get(static_cast<std::uint32_t>(i));
    cyclic::Int b = buf.PayloadBPrecomputation.Get(static_cast<std::uint32_t>(i));
    grp.SetBytes(a, graphs::FieldBytes(slots[i].encryptedpayloadakeys()));
    grp.SetBytes(b, graphs::FieldBytes(slots[i].encryptedpayloadbkeys()));
  }
  (*verifying)->UpdateFinalStates();
  return Ok();
}

Status AcceptFinishRealtime(const Receiver& to, round::Round& rnd,
                             const std::function<void(phase::Phase&)>& verified) {
  const id::Round roundID = rnd.GetID();
  log::Infof("[{}]: RID {} ReceiveFinishRealtime START", to.Node.String(), roundID);
  auto verifying = verificationPhase(to, rnd, "FinishRealtime", phase::String(phase::RealPermute) + "Verification");
  if (!verifying) return Fail(verifying.error());
  (*verifying)->UpdateFinalStates();
  // The callback defaults to an empty function, and calling an empty std::function throws.
  if (verified) verified(**verifying);
  log::Infof("[{}]: RID {} ReceiveFinishRealtime END", to.Node.String(), roundID);
  // Measured on the system clock, so a clock adjustment during the round changes the logged
  // duration.
  log::Infof("[{}]: RID {} Round took {} seconds", to.Node.String(), roundID,
             utils::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now() - rnd.GetTimeStart())));
  // The monostate carries no data, only the signal. The result is not looked at, so a signal that
  // isn't taken does not fail the round.
  rnd.GetMeasurementsReadyChan().TrySend(std::monostate{});
  return Ok();
}

}  // namespace corvane::io
