#include "server/io/phase.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "primitives/log/log.h"
#include "server/io/broadcast.h"
#include "server/io/realtime.h"
#include "server/internal/round/round.h"
#include "server/services/graph.h"

namespace corvane::io {

namespace {

using current::Activity;
using phase::Type;

// Built on first use and then shared, so each failure of this kind carries the same sentinel
// error.
const Error& invalidInstance() {
  static const Error e = Error::Sentinel("Invalid server instance passed in");
  return e;
}

// Gives null both for a null pointer and for an instance of another type; currentPhase turns
// either into the sentinel error.
internal::Instance* serverInstance(phase::GenericInstance* instance) {
  return dynamic_cast<internal::Instance*>(instance);
}

// "<node text> - (<position>/<nodes>)".
std::string transmissionLabel(internal::Instance& inst, const connect::Circuit& c) {
  // Positions count from 0 in the circuit and from 1 in the label, so the first of three nodes is
  // shown as (1/3).
  return fmt::format("{} - ({}/{})", inst.String(), c.GetNodeLocation(inst.GetID()) + 1, c.Len());
}

std::string senderId(const connect::Auth& auth) { return auth.Sender ? auth.Sender->GetId() : ""; }

bool authenticatedAs(const connect::Auth& auth, const id::Node& expected) {
  return auth.IsFrom(expected.String());
}

// The check every node-to-node receiver makes before any wait, lookup or
// work: an unauthenticated caller or a client's dynamic host is refused at
// once, with the text the full check gives, and holds no call thread.
Status refuseNonPeer(const connect::Auth& auth) {
  if (auth.IsPeer()) return Ok();
  return Fail("Failed to authenticate id: " + senderId(auth));
}

// The activity a round at its current phase belongs to.
std::optional<Activity> expectedActivity(Type t) {
  switch (t) {
    case phase::PrecompGeneration:
    case phase::PrecompShare:
    case phase::PrecompDecrypt:
    case phase::PrecompPermute:
    case phase::PrecompReveal:
      return Activity::PRECOMPUTING;
    case phase::RealDecrypt:
    case phase::RealPermute:
      return Activity::REALTIME;
    // Other phases belong to no activity. The receivers turn the empty result into an error
    // instead of accepting data for such a phase.
    default:
      return std::nullopt;
  }
}

// This node as the round protocol sees it.
Receiver receiverOf(internal::Instance& inst) { return Receiver{inst, inst.GetResourceQueue(), inst.GetCmixGroup()}; }

// What a transmit function works on. The shared pointers keep the round and its phase alive until
// the sending is over, while the instance is only borrowed.
struct transmitting {
  internal::Instance* inst = nullptr;
  std::shared_ptr<round::Round> round;
  std::shared_ptr<phase::Phase> phase;
};

// The common first step of the transmit functions: it resolves the generic instance and the
// round's current phase, or returns the error to pass on. `missing` is handed through to the round
// lookup, and the callers choose different values for it.
Result<transmitting> currentPhase(phase::GenericInstance* instance, id::Round roundID, round::MissingRound missing) {
  internal::Instance* inst = serverInstance(instance);
  if (inst == nullptr) return Fail(invalidInstance());
  auto cur = round::CurrentPhase(inst->GetRoundManager(), roundID, missing);
  if (!cur) return Fail(cur.error());
  return transmitting{inst, std::move(cur->At), std::move(cur->Current)};
}

Result<std::shared_ptr<connect::Host>> nextHost(internal::Instance& inst, const connect::Circuit& c) {
  // A position below 0 means that the node is not in the circuit; it is caught here so that it
  // never serves as an index.
  const int at = c.GetNodeLocation(c.GetNextNode(inst.GetID()));
  auto h = at < 0 ? nullptr : c.GetHostAtIndex(at);
  if (!h) return Fail("the next node of the round has no host");
  return h;
}

// Collects the whole output in slot order, whatever the order of the chunks, because each message
// is stored at its own index. It blocks as long as getChunk does and ends when getChunk gives
// nothing; an index that no chunk covered keeps an empty slot.
Result<std::vector<mixmessages::Slot>> drain(std::uint32_t batchSize, const phase::GetChunk& getChunk,
                                             const phase::GetMessage& getMessage) {
  std::vector<mixmessages::Slot> slots(batchSize);
  while (auto chunk = getChunk()) {
    for (std::uint32_t i = chunk->Begin(); i < chunk->End(); ++i) {
      // Guards the write below. With a batch of 4, a chunk of 2 to 6 stores slots 2 and 3 and then
      // fails at index 4.
      if (i >= batchSize) return Fail(Errorf("output slot {} outside the batch of {}", i, batchSize));
      slots[i] = getMessage(i);
    }
  }
  return slots;
}

Status waitForPrecomputing(internal::Instance& inst) {
  auto w = inst.GetStateMachine().WaitFor(inst.GetTiming().BroadcastWait, {Activity::PRECOMPUTING});
  if (!w.status) return Fail(Wrapf(w.status.error(), "Waiting for {} failed", Activity::PRECOMPUTING));
  // WaitFor reads the activity again at its return, so the machine may already have left
  // PRECOMPUTING although the wait itself succeeded.
  if (w.activity != Activity::PRECOMPUTING) return Fail(Errorf("Could not wait for {}", Activity::PRECOMPUTING));
  return Ok();
}

}  // namespace

// ------------------------------------------------------------ transmitting

Status TransmitPhase(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                     const phase::GetMessage& getMessage) {
  auto cur = currentPhase(instance, roundID, round::MissingRound::CompletedBatch);
  if (!cur) return Fail(cur.error());
  auto [inst, rnd, ph] = *cur;
  const Type type = ph->GetType();
  auto host = nextHost(*inst, *rnd->GetTopology());
  if (!host) return Fail(host.error());
  mixmessages::Batch batch;
  batch.mutable_round()->set_id(roundID);
  batch.set_fromphase(static_cast<std::int32_t>(phase::Number(type)));
  auto slots = drain(ph->GetGraph()->GetBatchSize(), getChunk, getMessage);
  if (!slots) return Fail(slots.error());
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) return st;
  for (auto& s : *slots) *batch.add_slots() = std::move(s);
  ph->Measure("Transmit Last Slot");
  log::Infof("[{}]: RID {} TransmitPhase FOR \"{}\" COMPLETE/SEND", transmissionLabel(*inst, *rnd->GetTopology()),
             roundID, type);
  auto comms = inst->GetNetwork();
  return AckStatus(comms->SendPostPhase(*host, batch), "Remote Server Error: {}");
}

Status StreamTransmitPhase(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                           const phase::GetMessage& getMessage) {
  auto cur = currentPhase(instance, roundID, round::MissingRound::Other);
  if (!cur) return Fail(cur.error());
  auto [inst, rnd, ph] = *cur;
  const Type type = ph->GetType();
  auto host = nextHost(*inst, *rnd->GetTopology());
  if (!host) return Fail(host.error());
  mixmessages::BatchInfo info;
  info.mutable_round()->set_id(roundID);
  info.set_fromphase(static_cast<std::int32_t>(phase::Number(type)));
  info.set_batchsize(rnd->GetBatchSize());
  // Nothing is dialled for a phase already ended (the node stopping).
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) return st;
  auto comms = inst->GetNetwork();
  auto stream = comms->GetPostPhaseStreamClient(*host, info);
  if (!stream) return Fail(Errorf("Error on comm, unable to get streaming client: {}", stream.error().Full()));
  // Every slot but the batch's last may be held back by gRPC and sent with
  // the following ones.
  const std::uint32_t last = rnd->GetBatchSize() - 1;
  while (auto chunk = getChunk()) {
    for (std::uint32_t i = chunk->Begin(); i < chunk->End(); ++i) {
      if (!(*stream)->Send(getMessage(i), i != last)) {
        auto closed = (*stream)->Close();
        return Fail(Errorf("Error on comm, not able to send slot: {}",
                           closed ? std::string("the stream broke") : closed.error().Full()));
      }
    }
  }
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) {
    // Cancelled, not closed: the next node must not take the slots sent so
    // far for the whole of the phase.
    (*stream)->Cancel();
    return st;
  }
  ph->Measure("Transmit Last Slot");
  auto ack = (*stream)->Close();
  log::Infof("[{}] RID {} StreamTransmitPhase FOR \"{}\" COMPLETE/SEND", transmissionLabel(*inst, *rnd->GetTopology()),
             roundID, type);
  (*stream)->Cancel();
  return AckStatus(ack, "Remote Server Error: {}");
}

Status TransmitRoundPublicKey(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                              const phase::GetMessage& getMessage) {
  auto cur = currentPhase(instance, roundID, round::MissingRound::Other);
  if (!cur) return Fail(cur.error());
  auto [inst, rnd, ph] = *cur;
  std::vector<std::string> keys;
  while (auto chunk = getChunk()) {
    for (std::uint32_t i = chunk->Begin(); i < chunk->End(); ++i) {
      keys.push_back(getMessage(i).partialroundpubliccypherkey());
    }
  }
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) return st;
  if (keys.size() != 1) return Fail("Round public keys buffer slice contains invalid data");
  mixmessages::RoundPublicKey key;
  key.mutable_round()->set_id(roundID);
  key.set_key(keys[0]);
  ph->Measure("Transmit Last Slot");
  auto comms = inst->GetNetwork();
  const connect::Circuit& c = *rnd->GetTopology();
  if (auto st = Broadcast(c, 1, [&](const std::shared_ptr<connect::Host>& h) {
        return AckStatus(comms->SendPostRoundPublicKey(h, key), "Remote Server Error: {}");
      });
      !st) {
    return st;
  }
  const std::string first = c.GetNodeAtIndex(0).String();
  auto h = comms->GetHost(first);
  if (!h) return Fail(Errorf("Could not find cMix server {} in comm manager", first));
  auto ack = comms->SendPostRoundPublicKey(h, key);
  if (!ack) return Fail(ack.error());
  if (!ack->error().empty()) return Fail(Errorf("Remote Server Error: {}, {}", first, ack->error()));
  return Ok();
}

Status TransmitPrecompResult(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                             const phase::GetMessage& getMessage) {
  auto cur = currentPhase(instance, roundID, round::MissingRound::Other);
  if (!cur) return Fail(cur.error());
  auto [inst, rnd, ph] = *cur;
  auto drained = drain(rnd->GetBatchSize(), getChunk, getMessage);
  if (!drained) return Fail(drained.error());
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) return st;
  nodecomms::Slots slots;
  for (auto& s : *drained) *slots.Add() = std::move(s);
  ph->Measure("Transmit Last Slot");
  auto comms = inst->GetNetwork();
  const connect::Circuit& c = *rnd->GetTopology();
  auto send = [&](const std::shared_ptr<connect::Host>& h) -> Status {
    auto ack = comms->SendPostPrecompResult(h, roundID, slots);
    if (!ack) return Fail(Wrap(ack.error(), ""));
    if (!ack->error().empty()) return Fail(Errorf("Remote error: {}", ack->error()));
    return Ok();
  };
  if (auto st = Broadcast(c, 1, send); !st) return st;
  auto first = c.GetHostAtIndex(0);
  if (!first) return Fail("the first node of the round has no host");
  return send(first);
}

const phase::TransmissionHandlers& Handlers() {
  static const phase::TransmissionHandlers handlers{
      .TransmitPhase = TransmitPhase,
      .StreamTransmitPhase = StreamTransmitPhase,
      .TransmitRoundPublicKey = TransmitRoundPublicKey,
      .TransmitPrecompResult = TransmitPrecompResult,
      .TransmitFinishRealtime = TransmitFinishRealtime,
  };
  return handlers;
}

// --------------------------------------------------------------- receiving

Status ReceivePostPhase(const mixmessages::Batch& in, internal::Instance& inst, const connect::Auth& auth) {
  auto& machine = inst.GetStateMachine();
  const internal::Timing& timing = inst.GetTiming();
  if (auto st = refuseNonPeer(auth); !st) {
    log::Warnf("Error on PostPhase: Attempted communication by {} has not been authenticated", senderId(auth));
    return st;
  }
  auto fromPhase = PhaseOf(in.fromphase());
  if (!fromPhase) return Fail(fromPhase.error());
  (void)machine.WaitFor(timing.PhaseWaitingWait, {Activity::WAITING});
  auto w = machine.WaitFor(timing.PhaseActivityWait, {Activity::PRECOMPUTING, Activity::REALTIME});
  if (!w.status) return Fail(Wrapf(w.status.error(), "Waiting for {} failed", "from: " + phase::String(*fromPhase)));
  const id::Round roundID = in.round().id();
  auto r = inst.GetRoundManager().GetRound(roundID);
  if (!r) return Fail(Wrapf(r.error(), "Failed to get round {}", roundID));
  if (!authenticatedAs(auth, (*r)->GetTopology()->GetPrevNode(inst.GetID()))) {
    log::Warnf("Error on PostPhase: Attempted communication by {} has not been authenticated", senderId(auth));
    return Fail("Failed to authenticate id: " + senderId(auth));
  }
  const Type current = (*r)->GetCurrentPhaseType();
  auto expected = expectedActivity(current);
  if (!expected) return Fail(Errorf("Phase {} has not associated node activity", current));
  if (w.activity != *expected) {
    return Fail(Errorf("System in wrong state. Expected state: {}\nActual state: {}\n Current phase: {}", *expected,
                       w.activity, *fromPhase));
  }
  return AcceptBatch(receiverOf(inst), **r, in);
}

namespace {

// What the phase lookup of a stream hands to the reading call thread.
//
// A refused stream cancels its lookup: a lookup that has not begun to
// accept the phase gives up without touching the round (after its wait it
// would queue the phase, and the round may be gone by then, which stops the
// node); one that has begun is waited for, so nothing of the refused
// stream runs after its answer.
struct streamTarget {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool accepting = false;
  bool cancelled = false;
  Result<std::shared_ptr<phase::Phase>> result = Fail("not looked up");

  // The lookup's side: false when the stream was refused meanwhile.
  bool BeginAccepting() {
    std::lock_guard lock(mu);
    if (cancelled) return false;
    accepting = true;
    return true;
  }
  // The stream's side, on every refusal after the lookup started.
  void Cancel() {
    std::unique_lock lock(mu);
    cancelled = true;
    if (accepting) cv.wait(lock, [&] { return done; });
  }
};

// Cancels the lookup of a stream unless it was let go (the stream was
// accepted whole).
class cancelOnExit {
 public:
  explicit cancelOnExit(std::shared_ptr<streamTarget> t) : t_(std::move(t)) {}
  ~cancelOnExit() {
    if (t_) t_->Cancel();
  }
  cancelOnExit(const cancelOnExit&) = delete;
  cancelOnExit& operator=(const cancelOnExit&) = delete;
  void Release() { t_.reset(); }

 private:
  std::shared_ptr<streamTarget> t_;
};

// Hands the stored slots of a stream to the phase's graph from a thread of
// its own: it takes every index stored since it last looked and sends each
// run of consecutive indices as one range. Each Send takes the graph's
// locks and may wake a worker, which costs tens of microseconds on a busy
// machine; slot by slot on the reading thread that held a 1,000-slot
// hand-over for tens of milliseconds, while slots that arrive together go
// to the graph together this way. A slot that arrives alone is sent alone,
// at once.
class streamAnnouncer {
 public:
  explicit streamAnnouncer(std::shared_ptr<phase::Phase> p) : phase_(std::move(p)), thread_([this] { run(); }) {}
  // Closing does not drop anything: the thread sends what is still stored before it ends, and the
  // join makes the destructor wait for that.
  ~streamAnnouncer() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  streamAnnouncer(const streamAnnouncer&) = delete;
  streamAnnouncer& operator=(const streamAnnouncer&) = delete;

  // The index must already be stored in the phase, because the thread may announce it at once. The
  // notification is skipped while the thread is busy sending, since it checks `stored_` again
  // before it sleeps.
  void Add(std::uint32_t index) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      stored_.push_back(index);
      wake = waiting_;
    }
    if (wake) cv_.notify_one();
  }

 private:
  void run() {
    std::vector<std::uint32_t> taken;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        waiting_ = true;
        cv_.wait(lock, [&] { return closed_ || !stored_.empty(); });
        waiting_ = false;
        if (stored_.empty()) return;  // closed, everything sent
        taken.swap(stored_);
      }
      AnnounceStored(*phase_, taken);
    }
  }

  std::shared_ptr<phase::Phase> phase_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> stored_;
  bool waiting_ = false;
  bool closed_ = false;
  // Declared last because members are built in this order: the thread starts running in the
  // constructor and uses the mutex, the list and the flags above.
  std::thread thread_;
};

// A stream whose sender and header were accepted.
struct streamHeader {
  id::Round roundID = 0;
  std::shared_ptr<round::Round> rnd;
  Type from = phase::PrecompGeneration;
  std::uint32_t batchSize = 0;
};

// The checks made before a stream is read: the caller is a peer, the
// header names a round this node has, the caller is the round's previous
// node, the phase is known and the batch size is the round's.
Result<streamHeader> acceptStreamHeader(const nodecomms::PostPhaseStream& stream, internal::Instance& inst,
                                        const connect::Auth& auth) {
  if (auto st = refuseNonPeer(auth); !st) {
    log::Errorf("[{}]: Reception of StreamPostPhase comm failed authentication: {}", inst.String(), st.error().Text());
    return Fail(st.error());
  }
  auto header = nodecomms::GetPostPhaseStreamHeader(stream);
  if (!header) return Fail(header.error());
  const id::Round roundID = header->round().id();
  auto r = inst.GetRoundManager().GetRound(roundID);
  if (!r) return Fail(Wrapf(r.error(), "Failed to get round {}", roundID));
  std::shared_ptr<round::Round> rnd = *r;
  const id::Node prev = rnd->GetTopology()->GetPrevNode(inst.GetID());
  if (!authenticatedAs(auth, prev)) {
    Error e = Errorf(
        "[{}]: Reception of StreamPostPhase comm failed authentication: (Expected ID: {}, received id: {}.\n Auth: "
        "{})",
        inst.String(), prev.String(), senderId(auth), auth.IsAuthenticated);
    log::Errorf("{}", e.Text());
    return Fail(e);
  }
  auto fromPhase = PhaseOf(header->fromphase());
  if (!fromPhase) return Fail(fromPhase.error());
  const std::uint32_t batchSize = header->batchsize();
  if (batchSize != rnd->GetBatchSize()) {
    return Fail(Errorf("stream of round {} announces {} slots, the round has {}", roundID, batchSize,
                       rnd->GetBatchSize()));
  }
  return streamHeader{roundID, std::move(rnd), *fromPhase, batchSize};
}

// The lookup's task: waits for the activity of the round's current phase,
// then accepts the phase the stream feeds unless the stream was refused
// meanwhile, and hands the outcome to the reading thread.
void lookUpStreamPhase(streamTarget& target, internal::Instance& inst, round::Round& rnd, Type from) {
  auto finish = [&](Result<std::shared_ptr<phase::Phase>> res) {
    {
      std::lock_guard lock(target.mu);
      target.result = std::move(res);
      target.done = true;
    }
    target.cv.notify_all();
  };
  const Type current = rnd.GetCurrentPhaseType();
  auto expected = expectedActivity(current);
  auto w = inst.GetStateMachine().WaitFor(inst.GetTiming().PhaseActivityWait, {expected.value_or(Activity::ERROR)});
  if (!w.status) return finish(Fail(Wrapf(w.status.error(), "Waiting for {} failed", current)));
  if (!expected) return finish(Fail(Errorf("Phase {} has not associated node activity", current)));
  if (w.activity != *expected) {
    return finish(Fail(Errorf("System in wrong state. Expected state: {}\nActual state: {}\n Current phase: {}",
                              *expected, w.activity, current)));
  }
  if (!target.BeginAccepting()) return finish(Fail("StreamPostPhase: the stream was refused"));
  finish(AcceptPhase(receiverOf(inst), rnd, from, "StreamPostPhase", "TO"));
}

// Starts the lookup on a task of the instance, so that this thread reads
// the stream meanwhile; nothing when the node is stopping.
std::shared_ptr<streamTarget> startStreamLookup(internal::Instance& inst, const streamHeader& h) {
  auto target = std::make_shared<streamTarget>();
  internal::Instance* ip = &inst;
  const bool started = inst.GetTasks().Go(
      [target, ip, rnd = h.rnd, from = h.from] { lookUpStreamPhase(*target, *ip, *rnd, from); });
  if (!started) return nullptr;
  return target;
}

// Reads a stream's slots into a buffer until its phase is known, then into
// the phase: every slot is checked (inside the batch, not seen before) as
// it arrives, and the buffered ones go to the phase as soon as the lookup
// has ended.
class streamFeed {
 public:
  streamFeed(streamTarget& target, const streamHeader& h)
      : target_(target), roundID_(h.roundID), batchSize_(h.batchSize), seen_(h.batchSize, false) {}

  // Every slot of the stream, until it ends or a slot is refused.
  Status ReadAll(nodecomms::PostPhaseStream& stream) {
    mixmessages::Slot slot;
    while (stream.Recv(slot)) {
      if (auto st = take(slot); !st) return st;
      slot.Clear();
    }
    return Ok();
  }

  // Waits for the lookup and feeds what is still buffered; afterwards every
  // slot stored is with the graph.
  Status Finish() {
    auto rd = ready(true);
    if (!rd) return Fail(rd.error());
    if (auto st = feed(); !st) return st;
    announcer_.reset();
    return Ok();
  }

  std::uint32_t Count() const { return count_; }

 private:
  // One slot: checked, buffered, and fed at once when the phase is known.
  Status take(mixmessages::Slot& slot) {
    const std::uint32_t index = slot.index();
    if (index >= batchSize_) {
      return Fail(Errorf("RID {}: slot index {} outside the batch of {}", roundID_, index, batchSize_));
    }
    if (seen_[index]) return Fail(Errorf("RID {}: slot index {} received twice", roundID_, index));
    seen_[index] = true;
    ++count_;
    pending_.push_back(std::move(slot));
    auto rd = ready(false);
    if (!rd) return Fail(rd.error());
    if (*rd) return feed();
    return Ok();
  }

  // Stores the buffered slots in the phase and announces them.
  Status feed() {
    if (!announcer_ && !pending_.empty()) announcer_ = std::make_unique<streamAnnouncer>(ph_);
    for (const auto& slot : pending_) {
      const std::uint32_t index = slot.index();
      if (auto st = ph_->Input(index, slot); !st) {
        return Fail(Errorf("Failed on phase input {} for slot {}: {}", index, slot.ShortDebugString(),
                           st.error().Full()));
      }
      announcer_->Add(index);
    }
    pending_.clear();
    return Ok();
  }

  // The looked-up phase once the lookup has ended; an error once it failed.
  Result<bool> ready(bool wait) {
    if (ph_) return true;
    std::unique_lock lock(target_.mu);
    if (wait) target_.cv.wait(lock, [&] { return target_.done; });
    if (!target_.done) return false;
    if (!target_.result) return Fail(target_.result.error());
    ph_ = *target_.result;
    return true;
  }

  streamTarget& target_;
  const id::Round roundID_;
  const std::uint32_t batchSize_;
  std::shared_ptr<phase::Phase> ph_;
  // Declared after ph_: it is ended (and every slot stored is sent) before
  // ph_ goes, on every way out.
  std::unique_ptr<streamAnnouncer> announcer_;
  std::vector<mixmessages::Slot> pending_;
  std::vector<bool> seen_;
  std::uint32_t count_ = 0;
};

// The end of a stream that was read whole: every slot of the batch came.
// The answer carries the stream's break, if any; the lookup is let go only
// when the stream is accepted.
Status answerStream(nodecomms::PostPhaseStream& stream, std::uint32_t count, std::uint32_t batchSize,
                    cancelOnExit& lookup) {
  mixmessages::Ack ack;
  if (stream.Cancelled()) ack.set_error("failed to receive all slots: the stream broke");
  if (count != batchSize) {
    return Fail(Errorf("Mismatch between batch size {}and received num slots {}", batchSize, count));
  }
  lookup.Release();
  stream.SendAndClose(ack);
  return Ok();
}

}  // namespace

Status ReceiveStreamPostPhase(nodecomms::PostPhaseStream& stream, internal::Instance& inst, const connect::Auth& auth) {
  auto header = acceptStreamHeader(stream, inst, auth);
  if (!header) return Fail(header.error());
  auto target = startStreamLookup(inst, *header);
  if (!target) return Fail("StreamPostPhase: the node is stopping");
  // Every return below but the last cancels (or waits for) the lookup.
  // Declared before the feed: the feed (its announcer, then its phase) is
  // ended first on every way out.
  cancelOnExit cancelLookup(target);
  streamFeed feed(*target, *header);
  if (auto st = feed.ReadAll(stream); !st) return st;
  if (auto st = feed.Finish(); !st) return st;
  return answerStream(stream, feed.Count(), header->batchSize, cancelLookup);
}

Status ReceivePostRoundPublicKey(internal::Instance& inst, const mixmessages::RoundPublicKey& key,
                                 const connect::Auth& auth) {
  if (auto st = refuseNonPeer(auth); !st) return st;
  if (auto st = waitForPrecomputing(inst); !st) return st;
  const id::Round roundID = key.round().id();
  auto r = inst.GetRoundManager().GetRound(roundID);
  if (!r) return Fail(Wrapf(r.error(), "Failed to retrieve round {}", roundID));
  const id::Node last = (*r)->GetTopology()->GetLastNode();
  if (!authenticatedAs(auth, last)) {
    log::Infof("[{}]: RID {} ReceivePostRoundPublicKey failed auth (expected ID: {}, received ID: {}, auth: {})",
               inst.String(), roundID, last.String(), senderId(auth), auth.IsAuthenticated);
    return Fail("Failed to authenticate id: " + senderId(auth));
  }
  return AcceptRoundPublicKey(receiverOf(inst), **r, key.key());
}

Status ReceivePostPrecompResult(internal::Instance& inst, std::uint64_t roundID, const nodecomms::Slots& slots,
                                const connect::Auth& auth) {
  if (auto st = refuseNonPeer(auth); !st) return st;
  if (auto st = waitForPrecomputing(inst); !st) return st;
  auto r = inst.GetRoundManager().GetRound(roundID);
  if (!r) return Fail(Wrapf(r.error(), "Failed to retrieve round {}", roundID));
  const id::Node last = (*r)->GetTopology()->GetLastNode();
  if (!authenticatedAs(auth, last)) {
    log::Infof("[{}]: RID {} PostPrecompResult failed auth (expected ID: {}, received ID: {}, auth: {})",
               inst.String(), roundID, last.String(), senderId(auth), auth.IsAuthenticated);
    return Fail("Failed to authenticate id: " + senderId(auth));
  }
  if (auto st = AcceptPrecompResult(receiverOf(inst), **r, slots); !st) return st;
  internal::Instance* ip = &inst;
  inst.GetTasks().Go([ip] {
    auto ok = ip->GetStateMachine().Update(Activity::STANDBY);
    if (!ok) log::Fatalf("Failed to transition to state STANDBY: {}", ok.error().Full());
    if (!*ok) log::Fatal("Could not transition to state STANDBY");
  });
  return Ok();
}

}  // namespace corvane::io
