#include "tools/netbench/network.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/modp.h"
#include "crypto/fastrng/fastrng.h"
#include "primitives/log/log.h"
#include "server/cmd/conf/config.h"
#include "server/cmd/conf/definition.h"
#include "server/cmd/conf/params.h"
#include "server/globals/user.h"
#include "server/io/impl.h"
#include "server/io/phase.h"
#include "server/io/realtime.h"
#include "server/internal/round/round.h"
#include "crypto/tls/identity.h"
#include "tools/localnet/ports.h"

#include <google/protobuf/io/coded_stream.h>

namespace corvane::netbench {

using namespace std::chrono_literals;
using current::Activity;
using Clock = RoundRecord::Clock;

// ------------------------------------------------------------------ Recorder

void Recorder::AddBytes(id::Round r, phase::Type t, std::uint64_t bytes, std::uint64_t messages) {
  // Adds to what is there, so the calls of several nodes for the same phase sum up. The first call
  // for a round creates its record.
  std::lock_guard lock(mu_);
  auto& rec = rounds_[r];
  rec.Bytes[phase::Number(t)] += bytes;
  rec.Messages[phase::Number(t)] += messages;
}

// Kept per node, not per round: the change of state that calls this carries no round ID. The
// node's next entry overwrites the time, so MarkPrecompStart has to pick it up before then.
void Recorder::MarkEntered(const id::Node& n) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  entered_[n] = now;
}

// Copies the time the node entered precomputing, not the time of this call, into the round. The
// first mark stands; without a recorded entry the start stays unset.
void Recorder::MarkPrecompStart(id::Round r, const id::Node& n) {
  std::lock_guard lock(mu_);
  auto it = entered_.find(n);
  auto& rec = rounds_[r];
  if (it != entered_.end() && !rec.PrecompStart) rec.PrecompStart = it->second;
}

// A later call replaces the time. The clock is read before the lock is taken, so waiting for other
// nodes' marks does not add to the measurement.
void Recorder::MarkPrecompDone(id::Round r) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  rounds_[r].PrecompDone = now;
}

void Recorder::MarkBatchCompleted(id::Round r) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  rounds_[r].BatchCompleted = now;
}

// Returns a copy, so the caller can read it while nodes go on recording. An unknown round yields
// an empty record and is not added to the map.
RoundRecord Recorder::Get(id::Round r) const {
  std::lock_guard lock(mu_);
  auto it = rounds_.find(r);
  return it == rounds_.end() ? RoundRecord{} : it->second;
}

// ------------------------------------------------------- recording handlers

namespace {

// Decides how a transmission is counted: whether slots carry field framing, and by how many
// receivers bytes and messages are multiplied.
enum class kind {
  unary,      // one message to the next node
  stream,     // one message per slot to the next node
  broadcast,  // one message to every node of the round
  finish,     // the completed batch to the gateway, then a message to every node
};

// The round's circuit and current phase as the sending node holds them.
struct sending {
  id::Node node;
  phase::Type type = phase::PrecompGeneration;
  int nodes = 1;
  bool first = false;
};

// Yields nothing if the instance is not an internal::Instance or no longer knows the round. The
// transmission then still goes out, but its bytes are not counted.
std::optional<sending> sendingOf(phase::GenericInstance* instance, id::Round roundID) {
  auto* inst = dynamic_cast<internal::Instance*>(instance);
  if (inst == nullptr) return std::nullopt;
  auto r = inst->GetRoundManager().GetRound(roundID);
  if (!r) return std::nullopt;
  sending s;
  s.node = inst->GetID();
  s.type = (*r)->GetCurrentPhaseType();
  s.nodes = (*r)->GetTopology()->Len();
  s.first = (*r)->GetTopology()->IsFirstNode(inst->GetID());
  return s;
}

// Wraps a handler without changing what it sends or returns: the two getters passed to it are
// replaced by ones that count on the way through. The recorder is held by reference and must
// outlive the returned handler.
phase::Transmit recording(phase::Transmit inner, Recorder& rec, kind k) {
  return [inner = std::move(inner), &rec, k](id::Round roundID, phase::GenericInstance* instance,
                                             const phase::GetChunk& getChunk,
                                             const phase::GetMessage& getMessage) -> Status {
    // Taken before the send, so the bytes are booked under the phase that was current when it
    // began, even if the round moves on meanwhile.
    const std::optional<sending> s = sendingOf(instance, roundID);
    // The first node's generation output is the first thing a round sends;
    // its precomputation started when that node took the round.
    if (s && s->first && s->type == phase::PrecompGeneration) rec.MarkPrecompStart(roundID, s->node);
    // Atomic so that the sums hold whichever threads the inner handler calls the getter on.
    // Relaxed order is enough, as only the totals matter.
    std::atomic<std::uint64_t> bytes{0}, slots{0};
    // A slot of a batch message is a field of it (tag and length before
    // its bytes); a slot on a stream is a message of its own.
    const bool field = k != kind::stream;
    // Example: a slot of 300 bytes counts as 303 within a batch message (one byte of tag, two of
    // length, 300 of content) and as 300 on a stream. One byte of tag holds for field numbers up
    // to 15.
    const phase::GetMessage counted = [&](std::uint32_t i) {
      mixmessages::Slot m = getMessage(i);
      const std::size_t n = m.ByteSizeLong();
      const std::size_t framed =
          field ? n + 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) : n;
      bytes.fetch_add(framed, std::memory_order_relaxed);
      slots.fetch_add(1, std::memory_order_relaxed);
      return m;
    };
    // An empty chunk means the output has ended. For the finishing handler that is the moment the
    // whole batch has been read, before the rest of the send, and it is the time recorded as
    // completion.
    const phase::GetChunk chunks = [&]() -> std::optional<services::Chunk> {
      auto c = getChunk();
      if (!c && k == kind::finish) rec.MarkBatchCompleted(roundID);
      return c;
    };
    // Both getters refer to locals of this call, so they are valid only until the inner handler
    // returns.
    Status st = inner(roundID, instance, chunks, counted);
    // Booked whether or not the send succeeded; after a failure the bytes are those of the slots
    // fetched up to then.
    if (s) {
      std::uint64_t b = bytes.load(), messages = 0;
      switch (k) {
        case kind::unary:
          messages = 1;
          break;
        case kind::stream:
          messages = slots.load();
          break;
        case kind::broadcast:
          // The slots are fetched once but sent to each node: with 3 nodes, 1000 counted bytes
          // become 3000 bytes and 3 messages.
          b *= static_cast<std::uint64_t>(s->nodes);
          messages = static_cast<std::uint64_t>(s->nodes);
          break;
        // The batch goes out once, to the gateway, and is not multiplied; only the small round
        // message is. With 3 nodes that makes 1 + 3 = 4 messages.
        case kind::finish: {
          mixmessages::RoundInfo info;
          info.set_id(roundID);
          b += info.ByteSizeLong() * static_cast<std::uint64_t>(s->nodes);
          messages = 1 + static_cast<std::uint64_t>(s->nodes);
          break;
        }
      }
      rec.AddBytes(roundID, s->type, b, messages);
      // Marked only after the broadcast of the precomputed values succeeded, so a failed one
      // leaves no completion time behind.
      if (st && k == kind::broadcast && s->type == phase::PrecompReveal) rec.MarkPrecompDone(roundID);
    }
    return st;
  };
}

}  // namespace

// Each kind has to match the way its handler really sends, since the counting relies on it alone.
// The result refers to the recorder and must not outlive it.
phase::TransmissionHandlers RecordingHandlers(Recorder& rec) {
  const phase::TransmissionHandlers& io = io::Handlers();
  return phase::TransmissionHandlers{
      .TransmitPhase = recording(io.TransmitPhase, rec, kind::unary),
      .StreamTransmitPhase = recording(io.StreamTransmitPhase, rec, kind::stream),
      .TransmitRoundPublicKey = recording(io.TransmitRoundPublicKey, rec, kind::broadcast),
      .TransmitPrecompResult = recording(io.TransmitPrecompResult, rec, kind::broadcast),
      .TransmitFinishRealtime = recording(io.TransmitFinishRealtime, rec, kind::finish),
  };
}

// ------------------------------------------------------------------- Network

namespace {

// One identity per name for the life of the process (minting a key is the
// slow part of a start), or OpenSSL's error.
Result<const tls::Identity*> identity(const std::string& name) {
  // Callers keep pointers into this map; they stay valid because std::map does not move its
  // elements and none is erased. The lock is held while minting, so two callers cannot mint the
  // same name twice. A failure is not stored, and the next call tries again.
  static std::mutex mu;
  static std::map<std::string, tls::Identity> ids;
  std::lock_guard lock(mu);
  auto it = ids.find(name);
  if (it == ids.end()) {
    auto made = tls::NewSelfSigned(name + ".corvane.test");
    if (!made) return Fail(Wrapf(made.error(), "cannot mint the identity of {}", name));
    it = ids.emplace(name, std::move(*made)).first;
  }
  return &it->second;
}

// The stream is closed before it is checked, because a failed write of buffered text may only show
// when it is flushed.
Status writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return Fail(Errorf("could not write {}", path));
  return Ok();
}

// Anything but 2048 gives the 4096-bit prime; Start has already refused other sizes.
std::string_view primeHex(int bits) { return bits == 2048 ? cyclic::kModp2048PrimeHex : cyclic::kModp4096PrimeHex; }

connect::Timing standInTiming() {
  connect::Timing t;
  t.ShutdownGrace = 1s;
  t.ShutdownWait = 0ms;
  t.DialUnit = 200ms;
  return t;
}

// The node's own time limits, but for the pauses of joining and of
// shutting down, and a short buffer release (the harness holds the rounds
// it measures).
internal::Timing nodeTiming(const Settings& s) {
  internal::Timing t;
  t.NotStartedPause = 20ms;
  t.PollPeriod = s.NodePollPeriod;
  t.PollStartWait = 5s;
  t.AskOnlineCheck = 10ms;
  t.BufferRelease = 1s;
  t.Comms.ShutdownGrace = 2s;
  t.Comms.ShutdownWait = 0ms;
  t.Comms.DialUnit = 200ms;
  return t;
}

}  // namespace

// The order of the fields matters: members are destroyed in reverse, so the cell outlives the
// instance, whose state handlers hold a bare pointer to it.
struct Network::member {
  std::string dir;
  int port = 0;
  int gatewayPort = 0;
  std::shared_ptr<node::InstanceCell> cell;
  std::unique_ptr<internal::Instance> instance;
  std::unique_ptr<gateway::Gateway> gateway;
};

Network::Network(Settings settings, cyclic::Group group) : settings_(std::move(settings)), group_(std::move(group)) {}

// The nodes keep their files in the directory, so they are stopped before it is removed. The
// error_code form keeps a failed removal from throwing out of the destructor.
Network::~Network() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Gateways stop first, since they poll the nodes, and the permissioning server last, since the
// nodes talk to it. Members stay in the list with empty pointers, so Node and Gateway must not be
// called afterwards. The null checks allow for a network that was only partly started.
void Network::Stop() {
  for (auto& n : nodes_) {
    if (n->gateway) n->gateway->Stop();
  }
  for (auto& n : nodes_) {
    if (n->instance) n->instance->Stop();
  }
  for (auto& n : nodes_) {
    n->instance.reset();
    n->gateway.reset();
  }
  if (perm_) perm_->Shutdown();
}

internal::Instance& Network::Node(std::uint32_t i) { return *nodes_.at(i)->instance; }
gateway::Gateway& Network::Gateway(std::uint32_t i) { return *nodes_.at(i)->gateway; }

// Compares with the ID's string form and returns -1 if no node has it. Nodes already stopped are
// passed over.
int Network::IndexOf(const std::string& nodeID) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->instance && nodes_[i]->instance->GetID().String() == nodeID) return static_cast<int>(i);
  }
  return -1;
}

// On any failure after the object exists, its destructor stops what was started and removes the
// directory.
Result<std::unique_ptr<Network>> Network::Start(Settings s) {
  if (s.Nodes < 1) return Fail("the network needs at least one node");
  if (s.BatchSize < 1) return Fail("the network needs a batch size of at least 1");
  if (s.GroupBits != 2048 && s.GroupBits != 4096) {
    return Fail(Errorf("group size must be 2048 or 4096 bits, not {}", s.GroupBits));
  }
  cyclic::Group grp = s.GroupBits == 2048 ? cyclic::Modp2048() : cyclic::Modp4096();
  std::unique_ptr<Network> net(new Network(s, grp));

  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-netbench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so tmpl holds the real path afterwards.
  // It is stored only on success; until then the destructor has nothing to remove.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("could not make a temporary directory");
  net->dir_ = tmpl;

  permissioning_standin::Config c;
  auto permID = identity("perm");
  if (!permID) return Fail(permID.error());
  c.CertPem = (*permID)->CertPem;
  c.KeyPem = (*permID)->KeyPem;
  // Gives code0, code1 and so on; startNode writes the same code into the configuration of the
  // node with that index.
  for (std::uint32_t i = 0; i < s.Nodes; ++i) c.RegistrationCodes.push_back("code" + std::to_string(i));
  const ndf::Group g{std::string(primeHex(s.GroupBits)), "", "2"};
  c.Cmix = g;
  c.E2E = g;
  c.Schedule = true;
  c.MaxRounds = static_cast<int>(s.Rounds);
  c.BatchSize = s.BatchSize;
  // The members waiting for the others hear of the round's next step
  // when it is made (within the nodes' poll period).
  c.AnswerOnChange = s.NodePollPeriod;
  c.Timing = standInTiming();
  auto perm = permissioning_standin::Server::Start(c);
  if (!perm) return Fail(Wrap(perm.error(), "the permissioning stand-in did not start"));
  // Must be set before the nodes are started: startNode reads the server's certificate and address
  // from it.
  net->perm_ = std::move(*perm);

  for (std::uint32_t i = 0; i < s.Nodes; ++i) {
    if (auto st = net->startNode(i); !st) return Fail(Wrapf(st.error(), "node {}", i));
  }
  return net;
}

Status Network::Join() {
  const std::uint32_t n = Len();
  // Every node at once: each start-up waits until every node registered.
  std::vector<std::thread> starts;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<Status> started(n, Ok());
  for (std::uint32_t i = 0; i < n; ++i) {
    nodes_[i]->gateway->Start();
    starts.emplace_back([&, i] { started[i] = nodes_[i]->instance->Run(); });
  }
  // All threads are joined before any result is looked at: they write into a local vector, and
  // destroying a thread not yet joined would end the process.
  for (auto& t : starts) t.join();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!started[i]) return Fail(Wrapf(started[i].error(), "node {} did not join", i));
  }
  return Ok();
}

// Writes the node's files, builds the instance from them, then makes its gateway. The member
// enters the list only at the end, so a failure leaves no half-built entry there.
Status Network::startNode(std::uint32_t index) {
  auto m = std::make_unique<member>();
  m->dir = dir_ + "/node" + std::to_string(index);
  std::error_code ec;
  std::filesystem::create_directories(m->dir, ec);
  if (ec) return Fail(Errorf("could not make {}: {}", m->dir, ec.message()));
  auto nodeIDOr = identity("node" + std::to_string(index));
  if (!nodeIDOr) return Fail(nodeIDOr.error());
  auto gwIDOr = identity("gw" + std::to_string(index));
  if (!gwIDOr) return Fail(gwIDOr.error());
  const tls::Identity& nodeID = **nodeIDOr;
  const tls::Identity& gwID = **gwIDOr;
  for (auto [name, text] : {std::pair<const char*, const std::string*>{"/node.crt", &nodeID.CertPem},
                            {"/node.key", &nodeID.KeyPem},
                            {"/gw.crt", &gwID.CertPem},
                            {"/perm.crt", &perm_->CertPem()}}) {
    if (auto st = writeText(m->dir + name, *text); !st) return st;
  }
  const std::string prime(primeHex(settings_.GroupBits));

  // A free port can be taken by someone else before the node binds it, so the whole set-up is
  // repeated with a new node port, up to 5 times. A gateway port once found is kept.
  for (int attempt = 0; attempt < 5; ++attempt) {
    m->port = localrun::FreeLoopbackPort();
    if (attempt == 0 || m->gatewayPort == 0) m->gatewayPort = localrun::FreeLoopbackPort();
    if (m->port == 0 || m->gatewayPort == 0) continue;
    const std::string d = m->dir;
    const std::string yaml =
        "node:\n"
        "  addresses: [\"127.0.0.1:" + std::to_string(m->port) + "\"]\n"
        "  paths:\n"
        "    cert: \"" + d + "/node.crt\"\n"
        "    key: \"" + d + "/node.key\"\n"
        "    log: \"" + d + "/node.log\"\n"
        "gateways:\n"
        "  addresses: [\"127.0.0.1:" + std::to_string(m->gatewayPort) + "\"]\n"
        "  paths:\n"
        "    cert: \"" + d + "/gw.crt\"\n"
        "permissioning:\n"
        "  address: \"" + perm_->Address() + "\"\n"
        "  registrationCode: \"code" + std::to_string(index) + "\"\n"
        "  paths:\n"
        "    cert: \"" + d + "/perm.crt\"\n"
        "groups:\n"
        "  cmix:\n"
        "    prime: \"" + prime + "\"\n"
        "    generator: \"2\"\n"
        "  e2e:\n"
        "    prime: \"" + prime + "\"\n"
        "    generator: \"2\"\n"
        "metrics:\n"
        "  log: \"" + d + "/metrics/round-*.json\"\n";
    if (auto st = writeText(d + "/node.yaml", yaml); !st) return st;
    conf::Config config;
    config.SetConfigFile(d + "/node.yaml");
    if (auto st = config.ReadInConfig(); !st) return Fail(Wrap(st.error(), "configuration"));
    auto params = conf::NewParams(config);
    if (!params) return Fail(Wrap(params.error(), "configuration"));
    auto def = conf::ConvertToDefinition(*params);
    if (!def) return Fail(Wrap(def.error(), "definition"));
    def->UserRegistry = std::make_shared<globals::UserMap>();
    def->DisableStreaming = settings_.DisableStreaming;
    // hardware_concurrency may return 0 when the count is unknown; the generator then gets one
    // stream.
    const unsigned streams = std::max(1u, std::thread::hardware_concurrency());
    def->RngStreamGen = std::shared_ptr<fastRNG::StreamGenerator>(
        fastRNG::NewStreamGenerator(10000, streams, [] { return csprng::NewSystemRNG(); }));

    // The state table is needed to create the instance, yet its handlers need the instance. The
    // cell breaks the circle: they look it up when they run, and it is filled once the instance
    // exists.
    m->cell = std::make_shared<node::InstanceCell>();
    state::Changes table = node::NewStateChanges(m->cell, false);
    node::InstanceCell* cell = m->cell.get();
    Recorder* rec = &recorder_;
    const std::chrono::nanoseconds limit = settings_.PhaseTimeout;
    auto handlers = std::make_shared<phase::TransmissionHandlers>(RecordingHandlers(recorder_));
    // Stands in for the usual handler in order to note the time of entry before any work starts,
    // and to pass on the recording transmission handlers.
    table[static_cast<std::size_t>(Activity::PRECOMPUTING)] = [cell, rec, limit, handlers](Activity) -> Status {
      internal::Instance* inst = cell->Instance.load();
      if (inst == nullptr) return Fail("the server instance does not exist yet");
      rec->MarkEntered(inst->GetID());
      return node::Precomputing(*inst, limit, *handlers);
    };
    table[static_cast<std::size_t>(Activity::REALTIME)] = [cell](Activity) -> Status {
      internal::Instance* inst = cell->Instance.load();
      if (inst == nullptr) return Fail("the server instance does not exist yet");
      return node::Realtime(*inst);
    };
    auto inst = internal::Instance::CreateServerInstance(
        std::move(*def), [](internal::Instance& i) { return io::NewImplementation(i); }, state::Machine(table),
        false, nodeTiming(settings_));
    // Only a port already in use leads to another attempt, and it is recognised by the error's
    // text; other errors end the start.
    if (!inst && inst.error().Text().find("Address already in use") != std::string::npos) continue;
    if (!inst) return Fail(Wrap(inst.error(), "the server instance"));
    m->instance = std::move(*inst);
    // Has to happen before Join runs the instance, or the handlers above would fail for want of
    // it.
    m->cell->Instance.store(m->instance.get());

    gateway::Settings gs;
    gs.NodeID = m->instance->GetID();
    gs.NodeAddress = "127.0.0.1:" + std::to_string(m->port);
    gs.NodeCertPem = nodeID.CertPem;
    gs.CertPem = gwID.CertPem;
    gs.KeyPem = gwID.KeyPem;
    gs.PollPeriod = settings_.GatewayPollPeriod;
    gs.MaxPolls = 1000000;
    gs.MaxDuration = std::chrono::hours(24);
    gs.Timing = standInTiming();
    auto g = gateway::Gateway::New(gs);
    if (!g) return Fail(Wrap(g.error(), "the gateway stand-in"));
    m->gateway = std::move(*g);
    nodes_.push_back(std::move(m));
    return Ok();
  }
  return Fail("no free port after 5 attempts");
}

}  // namespace corvane::netbench
