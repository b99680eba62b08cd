#include "server/node/inprocess/network.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <ctime>
#include <thread>
#include <utility>

#include "primitives/log/log.h"
#include "server/io/protocol.h"
#include "server/node/round.h"
#include "server/globals/user.h"
#include "server/services/graph.h"

namespace corvane::inprocess {

namespace {

using phase::Type;

LocalNode* localNode(phase::GenericInstance* instance) { return dynamic_cast<LocalNode*>(instance); }

const Error& invalidInstance() {
  static const Error e = Error::Sentinel("Invalid server instance passed in");
  return e;
}

// "<label> - (<position>/<nodes>)", the transmission label of log lines.
std::string transmissionLabel(LocalNode& n) {
  return fmt::format("{} - ({}/{})", n.String(), n.Index() + 1, n.GetNetwork().Len());
}

// What a transmission handler works with: its node, the round and the
// round's current phase, which is the phase whose handler runs (the resource
// queue starts the handler with the phase).
struct transmitting {
  LocalNode* node = nullptr;
  std::shared_ptr<round::Round> round;
  std::shared_ptr<phase::Phase> phase;
};

// The instance and round checks every transmission handler starts with.
Result<transmitting> currentPhase(phase::GenericInstance* instance, id::Round roundID, round::MissingRound missing) {
  LocalNode* n = localNode(instance);
  if (n == nullptr) return Fail(invalidInstance());
  auto cur = round::CurrentPhase(n->GetRoundManager(), roundID, missing);
  if (!cur) return Fail(cur.error());
  return transmitting{n, std::move(cur->At), std::move(cur->Current)};
}

// At most this many threads encode, and as many store, one stream; a
// whole-batch transmission is encoded on as many.
constexpr unsigned kTransmitThreads = 4;

// The encoding threads of one transmission: a quarter of the logical
// processors, 1 to kTransmitThreads.
unsigned transmitHelpers() { return std::clamp(std::thread::hardware_concurrency() / 4, 1u, kTransmitThreads); }

// Drains the chunk source into a list of the round's batch size, by index.
// Encoding a 4096-bit slot takes microseconds, so a 1,000-slot batch is
// encoded on several threads, each taking whole chunks (every slot is
// written at its own index, so the list is the same whatever thread made
// which slot).
Result<std::vector<::mixmessages::Slot>> drain(std::uint32_t batchSize, const phase::GetChunk& getChunk,
                                               const phase::GetMessage& getMessage) {
  std::vector<::mixmessages::Slot> slots(batchSize);
  std::mutex errMu;
  std::optional<Error> failure;
  auto encode = [&] {
    while (auto chunk = getChunk()) {
      for (std::uint32_t i = chunk->Begin(); i < chunk->End(); ++i) {
        if (i >= batchSize) {
          std::lock_guard lock(errMu);
          if (!failure) failure = Errorf("output slot {} outside the batch of {}", i, batchSize);
          break;
        }
        slots[i] = getMessage(i);
      }
    }
  };
  std::vector<std::thread> encoders;
  for (unsigned i = 1; i < transmitHelpers(); ++i) encoders.emplace_back(encode);
  encode();
  for (auto& t : encoders) t.join();
  if (failure) return Fail(*failure);
  return slots;
}

// A phase's whole output as the wire carries it: the slots by position,
// the sending phase's type.
::mixmessages::Batch toBatch(id::Round roundID, Type fromPhase, std::vector<::mixmessages::Slot> slots) {
  ::mixmessages::Batch batch;
  batch.mutable_round()->set_id(roundID);
  batch.set_fromphase(static_cast<std::int32_t>(phase::Number(fromPhase)));
  batch.mutable_slots()->Reserve(static_cast<int>(slots.size()));
  for (auto& s : slots) *batch.add_slots() = std::move(s);
  return batch;
}

// TransmitPhase: the whole output as one batch to the next node.
Status transmitPhase(id::Round roundID, phase::GenericInstance* instance, const phase::GetChunk& getChunk,
                     const phase::GetMessage& getMessage) {
  auto cur = currentPhase(instance, roundID, round::MissingRound::CompletedBatch);
  if (!cur) return Fail(cur.error());
  auto [n, rnd, ph] = *cur;
  const Type type = ph->GetType();
  auto slots = drain(ph->GetGraph()->GetBatchSize(), getChunk, getMessage);
  if (!slots) return Fail(slots.error());
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) return st;
  ph->Measure("Transmit Last Slot");
  log::Infof("[{}]: RID {} TransmitPhase FOR \"{}\" COMPLETE/SEND", transmissionLabel(*n), roundID, type);
  Network& net = n->GetNetwork();
  return net.ReceivePostPhase(net.NextNode(*n), *n, toBatch(roundID, type, std::move(*slots)));
}

// How many stored slots the stream receiver lets wait before it announces
// them to the graph.
constexpr std::size_t kAnnounceAfter = 64;

// One in-memory stream: one queue entry per output chunk, a hand-over
// (and a wake-up) per chunk rather than per slot.
using slotStream = Queue<std::vector<::mixmessages::Slot>>;

// What the receiving side of a stream reports: its first failure and how
// many slots it stored. Shared by its storers.
class streamReceipt {
 public:
  void Record(Status st) {
    std::lock_guard lock(mu_);
    if (received_) received_ = std::move(st);
  }
  bool Failed() const {
    std::lock_guard lock(mu_);
    return !received_;
  }
  Status Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::atomic<std::uint32_t> Count{0};

 private:
  mutable std::mutex mu_;
  Status received_ = Ok();
};

// One storer of a stream. Each slot is stored at its own Index. A storer
// announces the slots it stored once the stream holds nothing more at hand
// (or once kAnnounceAfter of them wait): every run of consecutive indices
// among them goes to the graph as one range. Each Send takes the graph's
// locks and may wake a worker, so fewer, longer ranges cost less.
void storeFromStream(slotStream& stream, const Result<std::shared_ptr<phase::Phase>>& target,
                     streamReceipt& receipt) {
  std::vector<std::uint32_t> stored;
  stored.reserve(kAnnounceAfter + 8);
  auto announce = [&] { io::AnnounceStored(**target, stored); };
  auto slots = stream.Receive();
  while (slots) {
    if (target && !receipt.Failed()) {
      for (const ::mixmessages::Slot& slot : *slots) {
        const std::uint32_t index = slot.index();
        if (auto st = (*target)->Input(index, slot); !st) {
          receipt.Record(
              Fail(Wrapf(st.error(), "Failed on phase input {} for slot {}", index, slot.ShortDebugString())));
          break;
        }
        stored.push_back(index);
        receipt.Count.fetch_add(1, std::memory_order_relaxed);
      }
      if (receipt.Failed() || stored.size() >= kAnnounceAfter) announce();
    }
    slots = stream.TryReceive();
    if (!slots) {
      if (target) announce();
      slots = stream.Receive();
    }
  }
}

// The receiving side of a stream: looks up and queues the next node's
// phase, then stores on `helpers` threads (this one among them). A failed
// lookup is recorded and the stream is still drained.
void receiveStream(Network& net, LocalNode& to, const LocalNode& from, id::Round roundID, Type type,
                   slotStream& stream, streamReceipt& receipt, unsigned helpers) {
  auto target = net.BeginStreamPostPhase(to, from, roundID, type);
  if (!target) receipt.Record(Fail(target.error()));
  auto store = [&] { storeFromStream(stream, target, receipt); };
  std::vector<std::thread> storers;
  for (unsigned i = 1; i < helpers; ++i) storers.emplace_back(store);
  store();
  for (auto& t : storers) t.join();
}

// The sending side: `helpers` encoders (this thread among them) take whole
// chunks from the graph, each chunk one entry of the stream.
void encodeToStream(const phase::GetChunk& getChunk, const phase::GetMessage& getMessage, slotStream& stream,
                    unsigned helpers) {
  auto encode = [&] {
    while (auto chunk = getChunk()) {
      std::vector<::mixmessages::Slot> slots;
      slots.reserve(chunk->Len());
      for (std::uint32_t i = chunk->Begin(); i < chunk->End(); ++i) slots.push_back(getMessage(i));
      if (!stream.Send(std::move(slots))) break;
    }
  };
  std::vector<std::thread> encoders;
  for (unsigned i = 1; i < helpers; ++i) encoders.emplace_back(encode);
  encode();
  for (auto& t : encoders) t.join();
}

// StreamTransmitPhase: every slot to the next node as soon as its chunk is
// done, so that the two nodes' graphs overlap. As on a real stream, the
// sender does not wait for the receiver to accept the stream before it
// sends: the receiving side runs on a thread of its own and takes the slots
// from a queue with room for the whole batch (a one-node round sends to
// itself, and its receiver waits until this very phase has finished).
Status streamTransmitPhase(id::Round roundID, phase::GenericInstance* instance,
                           const phase::GetChunk& getChunk, const phase::GetMessage& getMessage) {
  auto cur = currentPhase(instance, roundID, round::MissingRound::Other);
  if (!cur) return Fail(cur.error());
  auto [n, rnd, ph] = *cur;
  const Type type = ph->GetType();
  const std::uint32_t batchSize = rnd->GetBatchSize();
  Network& net = n->GetNetwork();
  LocalNode& next = net.NextNode(*n);
  LocalNode& self = *n;

  slotStream stream(batchSize);
  streamReceipt receipt;
  // Encoding and storing a 4096-bit slot take microseconds each, so one
  // thread per side would hold a 1,000-slot hand-over for milliseconds:
  // several encoders take chunks from the graph and several storers take
  // them from the stream, each chunk whole on one thread.
  const unsigned helpers = transmitHelpers();
  std::thread receiver([&] { receiveStream(net, next, self, roundID, type, stream, receipt, helpers); });
  encodeToStream(getChunk, getMessage, stream, helpers);
  ph->Measure("Transmit Last Slot");
  stream.Close();
  receiver.join();
  log::Infof("[{}] RID {} StreamTransmitPhase FOR \"{}\" COMPLETE/SEND", transmissionLabel(self), roundID, type);
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) return st;
  if (auto st = receipt.Received(); !st) return st;
  if (receipt.Count.load() != batchSize) {
    return Fail(Errorf("Mismatch between batch size {}and received num slots {}", batchSize, receipt.Count.load()));
  }
  return Ok();
}

// Runs f for every node in `targets` on a thread of its own and combines
// the failures: the first becomes the result, each later one is put in
// front of it ("later: earlier").
Status broadcast(std::vector<LocalNode*> targets, const std::function<Status(LocalNode&)>& f) {
  Queue<Error> errs(targets.size());
  std::vector<std::thread> threads;
  threads.reserve(targets.size());
  for (LocalNode* t : targets) {
    threads.emplace_back([&, t] {
      if (auto st = f(*t); !st) errs.TrySend(st.error());
    });
  }
  for (auto& th : threads) th.join();
  std::optional<Error> result;
  while (auto e = errs.TryReceive()) {
    result = result ? Wrap(*result, e->Text()) : *e;
  }
  if (result) return Fail(*result);
  return Ok();
}

std::vector<LocalNode*> allBut(Network& net, int skip) {
  std::vector<LocalNode*> out;
  for (int i = 0; i < net.Len(); ++i) {
    if (i != skip) out.push_back(&net.Node(i));
  }
  return out;
}

// The last node's broadcasts of the precomputation: every node but the
// first (the sender included) in parallel, then, if none failed, the first,
// whose receipt starts its next phase.
Status toOthersThenFirst(Network& net, const std::function<Status(LocalNode&)>& f) {
  if (auto st = broadcast(allBut(net, 0), f); !st) return st;
  return f(net.Node(0));
}

// TransmitRoundPublicKey (last node, share phase).
Status transmitRoundPublicKey(id::Round roundID, phase::GenericInstance* instance,
                              const phase::GetChunk& getChunk, const phase::GetMessage& getMessage) {
  auto cur = currentPhase(instance, roundID, round::MissingRound::Other);
  if (!cur) return Fail(cur.error());
  auto [n, rnd, ph] = *cur;
  std::vector<std::string> keys;
  while (auto chunk = getChunk()) {
    for (std::uint32_t i = chunk->Begin(); i < chunk->End(); ++i) {
      keys.push_back(getMessage(i).partialroundpubliccypherkey());
    }
  }
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) return st;
  if (keys.size() != 1) return Fail("Round public keys buffer slice contains invalid data");
  ph->Measure("Transmit Last Slot");
  Network& net = n->GetNetwork();
  return toOthersThenFirst(net, [&](LocalNode& to) { return net.ReceivePostRoundPublicKey(to, *n, roundID, keys[0]); });
}

// TransmitPrecompResult (last node, reveal phase with the strip graph).
Status transmitPrecompResult(id::Round roundID, phase::GenericInstance* instance,
                             const phase::GetChunk& getChunk, const phase::GetMessage& getMessage) {
  auto cur = currentPhase(instance, roundID, round::MissingRound::Other);
  if (!cur) return Fail(cur.error());
  auto [n, rnd, ph] = *cur;
  auto slots = drain(rnd->GetBatchSize(), getChunk, getMessage);
  if (!slots) return Fail(slots.error());
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) return st;
  ph->Measure("Transmit Last Slot");
  Network& net = n->GetNetwork();
  const ::mixmessages::Batch results = toBatch(roundID, ph->GetType(), std::move(*slots));
  return toOthersThenFirst(
      net, [&](LocalNode& to) { return net.ReceivePostPrecompResult(to, *n, roundID, results.slots()); });
}

// TransmitFinishRealtime (last node, realtime permute with the identify
// graph): the completed batch, then the end of realtime to every node.
Status transmitFinishRealtime(id::Round roundID, phase::GenericInstance* instance,
                              const phase::GetChunk& getChunk, const phase::GetMessage& getMessage) {
  auto cur = currentPhase(instance, roundID, round::MissingRound::Other);
  if (!cur) return Fail(cur.error());
  auto [n, rnd, ph] = *cur;
  auto slots = drain(rnd->GetBatchSize(), getChunk, getMessage);
  if (!slots) return Fail(slots.error());
  if (auto st = phase::RefuseEnded(*ph, roundID); !st) return st;
  Network& net = n->GetNetwork();
  if (auto st = net.SendCompleted(CompletedRound{roundID, std::move(*slots)}); !st) {
    return Fail(Wrap(st.error(), "Failed to send to CompletedBatch"));
  }
  ph->Measure("Transmit Last Slot");
  std::vector<LocalNode*> everyone = allBut(net, -1);
  return broadcast(everyone, [&](LocalNode& to) { return net.ReceiveFinishRealtime(to, *n, roundID); });
}

Status authenticate(const LocalNode& from, const id::Node& expected) {
  if (from.GetID() != expected) return Fail("Failed to authenticate id: " + from.GetID().String());
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------- LocalNode

LocalNode::LocalNode(Network& net, int index, id::Node nodeID, std::unique_ptr<globals::UserRegistry> registry,
                     std::unique_ptr<fastRNG::StreamGenerator> rng)
    : net_(net),
      index_(index),
      id_(nodeID),
      registry_(std::move(registry)),
      rng_(std::move(rng)),
      queue_(std::make_unique<internal::ResourceQueue>()) {}

LocalNode::~LocalNode() = default;

std::string LocalNode::String() const { return fmt::format("{}:{}", id_.String(), index_); }

// ---------------------------------------------------------------- Network

Network::Network(const cyclic::Group& grp, Options opts, services::GraphGenerator generator)
    : grp_(grp), opts_(std::move(opts)), generator_(std::move(generator)) {}

Result<std::unique_ptr<Network>> Network::New(const cyclic::Group& grp, Options opts) {
  if (opts.NumNodes < 1) return Fail("a local network needs at least one node");
  if (!opts.NewRegistry) return Fail("a local network needs a user registry for its nodes");
  // The phases' measurement reports read the local time zone; glibc sets
  // up its zone strings on the first use, which must not happen on several
  // node threads at once.
  ::tzset();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (opts.DefaultNumThreads == 0) opts.DefaultNumThreads = static_cast<std::uint8_t>(std::min(cores, 255u));
  if (opts.RngStreams == 0) opts.RngStreams = cores;
  auto gen = services::NewGraphGenerator(
      opts.MinInputSize, services::FatalGraphErrorHandler, opts.DefaultNumThreads, opts.OutputSize, opts.OutputThreshold);

  std::unique_ptr<Network> net(new Network(grp, opts, gen));
  std::vector<id::Node> ids;
  for (std::uint32_t i = 0; i < opts.NumNodes; ++i) {
    std::array<std::uint8_t, id::ArrIDLen> b{};
    const std::string_view tag = "local node";
    std::copy(tag.begin(), tag.end(), b.begin());
    b[28] = static_cast<std::uint8_t>(i >> 24);
    b[29] = static_cast<std::uint8_t>(i >> 16);
    b[30] = static_cast<std::uint8_t>(i >> 8);
    b[31] = static_cast<std::uint8_t>(i);
    ids.emplace_back(b);
    auto rng = fastRNG::NewStreamGenerator(opts.RngScalingFactor, opts.RngStreams, opts.NewEntropy);
    net->nodes_.push_back(
        std::make_unique<LocalNode>(*net, static_cast<int>(i), ids.back(), opts.NewRegistry(), std::move(rng)));
  }
  net->topology_ = connect::NewCircuit(ids);
  for (auto& n : net->nodes_) n->queue_->Start(*n);
  return net;
}

Network::~Network() {
  // Rounds still running are given up first, so that no handler waits for
  // their output while the queues end.
  std::set<id::Round> held;
  {
    std::lock_guard lock(progressMu_);
    held = rounds_;
  }
  for (id::Round r : held) EndRound(r);
  for (auto& n : nodes_) n->queue_->Kill();
}

void Network::EndRound(id::Round roundID) {
  {
    std::lock_guard lock(progressMu_);
    ended_.insert(roundID);
  }
  for (auto& n : nodes_) {
    if (auto r = n->manager_.GetRound(roundID)) (*r)->End();
  }
}

bool Network::Ended(id::Round roundID) {
  std::lock_guard lock(progressMu_);
  return ended_.contains(roundID);
}

LocalNode& Network::NextNode(const LocalNode& n) {
  return Node(topology_->GetNodeLocation(topology_->GetNextNode(n.GetID())));
}

const phase::TransmissionHandlers& Network::Handlers() {
  static const phase::TransmissionHandlers handlers{
      .TransmitPhase = transmitPhase,
      .StreamTransmitPhase = streamTransmitPhase,
      .TransmitRoundPublicKey = transmitRoundPublicKey,
      .TransmitPrecompResult = transmitPrecompResult,
      .TransmitFinishRealtime = transmitFinishRealtime,
  };
  return handlers;
}

std::shared_ptr<Network::progress> Network::progressOf(id::Round roundID) {
  std::lock_guard lock(progressMu_);
  auto& p = progress_[roundID];
  if (!p) p = std::make_shared<progress>();
  return p;
}

void Network::markStandby(id::Round roundID) {
  auto p = progressOf(roundID);
  {
    std::lock_guard lock(p->mu);
    ++p->standby;
  }
  p->cv.notify_all();
}

void Network::markFinished(id::Round roundID) {
  auto p = progressOf(roundID);
  {
    std::lock_guard lock(p->mu);
    ++p->finished;
  }
  p->cv.notify_all();
}

bool Network::waitFor(id::Round roundID, bool standby, std::chrono::nanoseconds limit) {
  auto p = progressOf(roundID);
  std::unique_lock lock(p->mu);
  return p->cv.wait_for(lock, limit, [&] { return (standby ? p->standby : p->finished) >= Len(); });
}

Result<std::vector<std::shared_ptr<round::Round>>> Network::makeRounds(id::Round roundID, std::uint32_t batchSize) {
  std::vector<std::shared_ptr<round::Round>> rounds;
  for (auto& n : nodes_) {
    auto [phases, responses] = node::NewRoundComponents(generator_, *topology_, n->id_, opts_.PhaseTimeout, nullptr,
                                                        opts_.DisableStreaming, Handlers());
    auto r = round::New(grp_, n->registry_.get(), roundID, std::move(phases), std::move(responses), topology_,
                        n->id_, batchSize, n->rng_.get(), nullptr, "127.0.0.1");
    if (!r) {
      for (auto& m : nodes_) m->manager_.DeleteRound(roundID);
      return Fail(Wrap(r.error(), "Failed to create new round"));
    }
    n->manager_.AddRound(*r);
    {
      std::lock_guard lock(progressMu_);
      rounds_.insert(roundID);
    }
    log::Infof("[{}]: RID {} CreateNewRound COMPLETE", n->String(), roundID);
    rounds.push_back(*r);
  }
  return rounds;
}

Status Network::Precompute(id::Round roundID, std::uint32_t batchSize) {
  if (batchSize == 0) return Fail("Cannot make a round with a <=0 batch size");
  for (auto& n : nodes_) {
    if (n->manager_.GetRound(roundID)) return Fail(Errorf("round {} already exists on the local nodes", roundID));
  }
  auto made = makeRounds(roundID, batchSize);
  if (!made) return Fail(made.error());
  const std::vector<std::shared_ptr<round::Round>>& rounds = *made;

  // StartLocalPrecomp on the first node: an empty batch into generation.
  LocalNode& first = *nodes_.front();
  auto gen = rounds.front()->GetCurrentPhase();
  gen->AttemptToQueue(first.queue_->GetPhaseQueue());
  gen->Measure("Receive Header/Edge Checks");
  if (auto st = io::PostPhase(*gen, toBatch(roundID, phase::PrecompGeneration,
                                            std::vector<::mixmessages::Slot>(batchSize)));
      !st) {
    log::Stopf(log::Level::Error, "Error first node generation init: should be able to return: {}",
               st.error().Full());
  }
  if (!waitFor(roundID, true, opts_.RoundTimeout)) {
    EndRound(roundID);
    return Fail(Errorf("precomputation of round {} did not finish in time", roundID));
  }
  return Ok();
}

Result<CompletedRound> Network::Realtime(id::Round roundID, const std::vector<::mixmessages::Slot>& batch) {
  LocalNode& first = *nodes_.front();
  auto r = first.manager_.GetRound(roundID);
  if (!r) return Fail(Wrap(r.error(), "Failed to get round object from manager"));
  log::Infof("[{}]: RID {} PostNewBatch START", first.String(), roundID);
  if (batch.size() != (*r)->GetBuffer()->GetBatchSize()) {
    return Fail(Errorf("[{}]: RID {} PostNewBatch ERROR - Gateway sent batch with improper size", first.String(),
                       roundID));
  }
  auto p = (*r)->GetPhase(phase::RealDecrypt);
  if (!p) return Fail(p.error());
  if ((*p)->GetState() != phase::Active) {
    return Fail(Errorf("[{}]: RID {} Error on incoming PostNewBatch comm, phase \"{}\" at incorrect state (\"{}\" vs "
                       "\"Active\")",
                       first.String(), roundID, (*p)->GetType(), (*p)->GetState()));
  }
  (*p)->Measure("Receive Header/Edge Checks");
  (*p)->AttemptToQueue(first.queue_->GetPhaseQueue());
  if (auto st = io::PostPhase(**p, toBatch(roundID, phase::RealDecrypt, batch)); !st) {
    // The phase is queued and holds part of the batch; it can never
    // complete. The round is given up at once, not left to time out.
    EndRound(roundID);
    return Fail(Wrapf(st.error(), "[{}]: RID {} Error on incoming PostNewBatch comm at io PostPhase", first.String(),
                      roundID));
  }
  log::Infof("[{}]: RID {} PostNewBatch END", first.String(), roundID);
  if (!waitFor(roundID, false, opts_.RoundTimeout)) {
    EndRound(roundID);
    return Fail(Errorf("realtime of round {} did not finish in time", roundID));
  }
  // The completed batch is queued before any node is told that realtime
  // has finished.
  while (auto c = completed_.TryReceive()) {
    if (c->RoundID == roundID) return std::move(*c);
  }
  return Fail(Errorf("no completed batch for round {}", roundID));
}

void Network::Release(id::Round roundID) {
  for (auto& n : nodes_) {
    if (auto r = n->manager_.GetRound(roundID)) (*r)->GetBuffer()->Erase();
    n->manager_.DeleteRound(roundID);
  }
  std::lock_guard lock(progressMu_);
  progress_.erase(roundID);
  rounds_.erase(roundID);
  ended_.erase(roundID);
}

Result<std::shared_ptr<round::Round>> Network::GetRound(int node, id::Round roundID) {
  return Node(node).manager_.GetRound(roundID);
}

std::vector<PhaseTiming> Network::PhaseTimings(id::Round roundID) {
  std::vector<PhaseTiming> out;
  for (std::uint32_t t = 0; t < phase::NUM_PHASES; ++t) {
    measure::Time start{}, end{};
    for (auto& n : nodes_) {
      auto p = n->manager_.GetPhase(roundID, static_cast<std::int32_t>(t));
      if (!p) continue;
      for (const auto& ev : (*p)->GetMeasure().GetEvents()) {
        if (ev.Tag == "Receive First Slot" && (start == measure::Time{} || ev.Timestamp < start)) start = ev.Timestamp;
        if (ev.Tag == "Finish Last Slot" && ev.Timestamp > end) end = ev.Timestamp;
      }
    }
    PhaseTiming pt;
    pt.Type = static_cast<Type>(t);
    if (start != measure::Time{} && end > start) pt.Span = end - start;
    out.push_back(pt);
  }
  return out;
}

io::Receiver Network::receiverOf(LocalNode& n) { return io::Receiver{n, *n.queue_, grp_}; }

Status Network::ReceivePostPhase(LocalNode& to, const LocalNode& from, ::mixmessages::Batch batch) {
  const id::Round roundID = batch.round().id();
  auto r = to.manager_.GetRound(roundID);
  if (!r) return Fail(Wrapf(r.error(), "Failed to get round {}", roundID));
  if (auto st = authenticate(from, topology_->GetPrevNode(to.id_)); !st) return st;
  return io::AcceptBatch(receiverOf(to), **r, std::move(batch));
}

Result<std::shared_ptr<phase::Phase>> Network::BeginStreamPostPhase(LocalNode& to, const LocalNode& from,
                                                                    id::Round roundID, Type fromPhase) {
  auto r = to.manager_.GetRound(roundID);
  if (!r) return Fail(Wrapf(r.error(), "Failed to get round {}", roundID));
  if (auto st = authenticate(from, topology_->GetPrevNode(to.id_)); !st) return Fail(st.error());
  auto type = io::PhaseOf(static_cast<std::int32_t>(phase::Number(fromPhase)));
  if (!type) return Fail(type.error());
  return io::AcceptPhase(receiverOf(to), **r, *type, "StreamPostPhase", "TO");
}

Status Network::ReceivePostRoundPublicKey(LocalNode& to, const LocalNode& from, id::Round roundID,
                                          const std::string& key) {
  auto r = to.manager_.GetRound(roundID);
  if (!r) return Fail(Wrapf(r.error(), "Failed to retrieve round {}", roundID));
  if (auto st = authenticate(from, topology_->GetLastNode()); !st) return st;
  return io::AcceptRoundPublicKey(receiverOf(to), **r, key);
}

Status Network::ReceivePostPrecompResult(LocalNode& to, const LocalNode& from, id::Round roundID,
                                         const google::protobuf::RepeatedPtrField<::mixmessages::Slot>& slots) {
  auto r = to.manager_.GetRound(roundID);
  if (!r) return Fail(Wrapf(r.error(), "Failed to retrieve round {}", roundID));
  if (auto st = authenticate(from, topology_->GetLastNode()); !st) return st;
  if (auto st = io::AcceptPrecompResult(receiverOf(to), **r, slots); !st) return st;
  markStandby(roundID);
  return Ok();
}

Status Network::ReceiveFinishRealtime(LocalNode& to, const LocalNode& from, id::Round roundID) {
  auto r = to.manager_.GetRound(roundID);
  if (!r) return Fail(Wrap(r.error(), "Failed to get round"));
  if (auto st = authenticate(from, topology_->GetLastNode()); !st) return st;
  if (auto st = io::AcceptFinishRealtime(receiverOf(to), **r); !st) return st;
  markFinished(roundID);
  return Ok();
}

Status Network::SendCompleted(CompletedRound completed) {
  const id::Round rid = completed.RoundID;
  if (!completed_.TrySend(std::move(completed))) {
    return Fail(Errorf("Completed batch queue full at len {}, batch dropped for round {}. Check Gateway",
                       completed_.Len(), rid));
  }
  return Ok();
}

}  // namespace corvane::inprocess
