// The gateway's realtime batch as the node takes it in: a batch from the
// input handed to io::ReceivePostNewBatch, as the PostNewBatch endpoint
// hands it over (with PostPhase as the post function), on a server instance
// in REALTIME that holds two rounds: round 1 with this node first, whose
// realtime decrypt phase is Active and waits for the batch, and round 2
// with this node second, where a batch is only checked and ignored. The
// instance's resource queue runs the decrypt phase the batch feeds; its
// transmission handler here collects the phase's output. A batch that
// reaches round 1's phase consumes the round, which is then made again.
//
// Input (every part from fuzz::Input, so any bytes decode):
//   sender   the gateway authenticated (most values), the gateway without
//            a token, a client that authenticated under the gateway's
//            identifier (a dynamic host), another node, no host; the same
//            byte's upper bits put the node in STANDBY (one change short
//            of REALTIME: the receiver waits its shortened limit) or in
//            COMPLETED (past it) for this batch, else it stays in REALTIME;
//   round    1 (most values), 2, 0 or a 32-bit number from the input;
//   topology the held round's (most values), reversed, empty, this node
//            twice, one node more, or up to three texts from the input;
//   then the batch's FromPhase, and its slots (below).
// A batch that reaches HandleRealtimeBatch has exactly the round's batch
// size of slots, each with both payloads in the group, a 32-byte sender and
// a 32-byte salt. The node stops the process on a batch of another size,
// and on a slot the decrypt phase refuses, by design: this fuzzer stays off
// those stops by construction. Batches the receiver must refuse or ignore
// get any number of slots (up to twice the batch size), so a refusal that
// let one through would reach the stop.
//
// A slot: a flag byte (the sender: the registered client, a client known
// but not registered, or 32 bytes from the input; whether the first KMAC
// is the registered client's correct one), the sender bytes, the salt, the
// two payloads, up to three KMACs, its Index field (never read).
//
// Properties: the batch is accepted exactly when it comes from the
// authenticated gateway (not a client under its name) while the node is in
// REALTIME, names a held round
// and carries that round's topology; each refusal has its reason's text;
// a refused batch, and one for a round this node is not first in, leave
// the round's decrypt phase Active and unqueued. An accepted batch reaches
// the decrypt phase slot by position: output slot i carries input slot i's
// sender and salt, its KMACs without the first one exactly when the sender
// is registered and sent one, and its payloads multiplied by the round's
// R and U and by the sender's keys (1 unless the KMAC was correct), checked
// with GMP.
#include <gmp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comms/connect/circuit.h"
#include "comms/connect/host.h"
#include "crypto/cmix/cmix.h"
#include "crypto/csprng/csprng.h"
#include "crypto/cryptops/cryptops.h"
#include "crypto/cyclic/modp.h"
#include "crypto/fastrng/fastrng.h"
#include "crypto/hash/hash.h"
#include "fuzz.h"
#include "server/globals/user.h"
#include "server/internal/instance/instance.h"
#include "server/io/impl.h"
#include "server/io/protocol.h"
#include "server/io/realtime.h"
#include "server/node/round.h"
#include "server/services/graph_generator.h"
#include "server/services/pool.h"

namespace {

using corvane::fuzz::Broken;
using corvane::fuzz::Check;
namespace mm = ::mixmessages;
namespace cv = corvane;
namespace phase = corvane::phase;

constexpr std::uint32_t kBatch = 10;  // more than one run of io::kPostRun
constexpr cv::id::Round kFirst = 1;   // this node first
constexpr cv::id::Round kSecond = 2;  // this node second

cv::id::Node nodeAt(std::uint8_t i) {
  std::array<std::uint8_t, cv::id::ArrIDLen> b{};
  b[0] = 0x5a;
  b[31] = i;
  return cv::id::Node(b);
}

// What the decrypt phase's transmission handler collected.
struct Delivered {
  std::mutex mu;
  std::condition_variable signal;
  std::map<std::uint32_t, mm::Slot> slots;
  int repeats = 0;
  bool done = false;
};

struct Fixture {
  cv::cyclic::Group grp = cv::cyclic::Modp2048();
  cv::id::Node self = nodeAt(0);
  std::unique_ptr<cv::internal::Instance> inst;
  std::shared_ptr<cv::globals::UserMap> users;
  std::shared_ptr<cv::globals::User> registered, unregistered;
  std::shared_ptr<cv::connect::Host> gateway, gatewayAsClient, otherNode, nobody;
  std::shared_ptr<cv::connect::Circuit> firstTopology, secondTopology;
  std::shared_ptr<cv::round::Round> first;
  Delivered delivered;
  std::string gatewayId;
};

// Built once, never destroyed: torn down among the static destructors the
// instance's threads would race the process's exit. Reachable from here, so
// the leak checker does not count it.
Fixture* fx = nullptr;

cv::Status collect(cv::id::Round, phase::GenericInstance*, const phase::GetChunk& getChunk,
                   const phase::GetMessage& getMessage) {
  std::map<std::uint32_t, mm::Slot> got;
  int repeats = 0;
  while (auto chunk = getChunk()) {
    for (std::uint32_t i = chunk->Begin(); i < chunk->End(); ++i) {
      if (!got.emplace(i, getMessage(i)).second) ++repeats;
    }
  }
  std::lock_guard lock(fx->delivered.mu);
  fx->delivered.slots = std::move(got);
  fx->delivered.repeats = repeats;
  fx->delivered.done = true;
  fx->delivered.signal.notify_all();
  return cv::Ok();
}

// A round of `topology` in the state the gateway's batch finds it: every
// precomputation phase done, the realtime decrypt phase Active.
std::shared_ptr<cv::round::Round> makeRound(cv::id::Round id, const std::shared_ptr<cv::connect::Circuit>& topology) {
  const phase::TransmissionHandlers handlers{collect, collect, collect, collect, collect};
  cv::internal::Instance& inst = *fx->inst;
  auto [phases, responses] = cv::node::NewRoundComponents(inst.GetDefinition().GraphGenerator, *topology, fx->self,
                                                          std::chrono::seconds(20), nullptr, false, handlers);
  auto r = cv::round::New(fx->grp, fx->users.get(), id, std::move(phases), std::move(responses), topology, fx->self,
                          kBatch, inst.GetDefinition().RngStreamGen.get(), nullptr, inst.GetDefinition().Address);
  if (!r) Broken("could not make a round: " + r.error().Full());
  // The first node's round computes g^Z on a thread of its own for the
  // share phase, which never runs here. Joined now, so that the thread does
  // not end (and free its per-thread OpenSSL context) while libFuzzer's
  // leak check of the input runs, which then reports that context.
  (*r)->GetBuffer()->ZPowerOfG.Stop();
  while ((*r)->GetCurrentPhaseType() != phase::RealDecrypt) (*r)->GetCurrentPhase()->UpdateFinalStates();
  inst.GetRoundManager().AddRound(*r);
  return *r;
}

std::shared_ptr<cv::connect::Host> host(const std::string& id) {
  auto h = cv::connect::NewHost(id, "", "", false, true);
  if (!h) Broken("could not make a host: " + h.error().Full());
  return *h;
}

// Moves the node's activity round the cycle of a round until it is
// `target`, emptying the change buffer (which the permissioning poll would
// read) on the way.
void moveTo(cv::current::Activity target) {
  using cv::current::Activity;
  cv::state::Machine& m = fx->inst->GetStateMachine();
  for (int step = 0; m.Get() != target; ++step) {
    if (step == 6) Broken("the node's activity did not reach " + cv::current::String(target));
    Activity next = Activity::WAITING;
    switch (m.Get()) {
      case Activity::WAITING:
        next = Activity::PRECOMPUTING;
        break;
      case Activity::PRECOMPUTING:
        next = Activity::STANDBY;
        break;
      case Activity::STANDBY:
        next = Activity::REALTIME;
        break;
      case Activity::REALTIME:
        next = Activity::COMPLETED;
        break;
      default:
        break;
    }
    auto moved = m.Update(next);
    if (!moved || !*moved) Broken("the node's activity did not move to " + cv::current::String(next));
    while (m.GetBuffer()->TryReceive()) {
    }
  }
}

// Gives pooled threads their per-thread scratch (GMP's, OpenSSL's) before
// the first input, by running the decrypt phase's arithmetic on 16 of them
// at once. A pooled thread never ends, and its first use inside an input
// would otherwise count as an allocation without a free there, which makes
// libFuzzer run its leak check; such a check has reported a thread's
// scratch as leaked, in runs that did not repeat it.
void warmPool() {
  constexpr int kThreads = 16;
  std::mutex mu;
  std::condition_variable all;
  int arrived = 0;
  std::vector<std::function<void()>> fs;
  for (int i = 0; i < kThreads; ++i) {
    fs.push_back([&] {
      {
        std::unique_lock lock(mu);
        ++arrived;
        all.notify_all();
        all.wait(lock, [&] { return arrived == kThreads; });
      }
      const std::string salt(32, 's');
      const auto* sp = reinterpret_cast<const std::uint8_t*>(salt.data());
      cv::cyclic::Int key = fx->grp.NewInt(1), x = fx->grp.NewInt(2);
      cv::cryptops::Keygen(fx->grp, {sp, salt.size()}, fx->registered->BaseKey, key);
      cv::cryptops::Mul3(fx->grp, key, fx->grp.NewInt(3), x);
    });
  }
  for (const auto& t : cv::services::threadPool::Default().GoAll(std::move(fs))) t.Wait();
}

void build() {
  fx = new Fixture;
  cv::internal::Definition def(cv::services::NewGraphGenerator(
      4, [](const std::string& graph, const std::string& module, const cv::Error& e) {
        Broken("graph " + graph + ", module " + module + " failed: " + e.Full());
      },
      1, 4, 0.0f));
  def.ID = fx->self;
  def.Gateway.ID = fx->self.NewGateway();
  def.Address = "127.0.0.1:0";
  const cv::ndf::Group group{std::string(cv::cyclic::kModp2048PrimeHex), "", "2"};
  def.FullNDF.CMIX = def.FullNDF.E2E = group;
  def.PartialNDF = def.FullNDF;
  fx->users = std::make_shared<cv::globals::UserMap>();
  def.UserRegistry = fx->users;
  def.RngStreamGen = std::shared_ptr<cv::fastRNG::StreamGenerator>(
      cv::fastRNG::NewStreamGenerator(10000, 1, [] { return cv::csprng::NewSystemRNG(); }));
  // The receiver's wait for REALTIME, shortened: a batch that finds the
  // node in STANDBY waits it out.
  cv::internal::Timing timing;
  timing.BroadcastWait = std::chrono::milliseconds(2);
  auto inst = cv::internal::Instance::CreateServerInstance(
      std::move(def), [](cv::internal::Instance& i) { return cv::io::NewImplementation(i); }, cv::state::Machine(),
      true, timing);
  if (!inst) Broken("could not make the instance: " + inst.error().Full());
  fx->inst = std::move(*inst);
  if (auto st = fx->inst->Run(); !st) Broken("the instance did not run: " + st.error().Full());
  moveTo(cv::current::Activity::REALTIME);

  fx->registered = std::shared_ptr<cv::globals::User>(fx->users->NewUser(fx->grp));
  fx->registered->IsRegistered = true;
  fx->users->UpsertUser(fx->registered);
  fx->unregistered = std::shared_ptr<cv::globals::User>(fx->users->NewUser(fx->grp));
  fx->unregistered->IsRegistered = false;
  fx->users->UpsertUser(fx->unregistered);

  fx->gatewayId = fx->inst->GetGatewayIdText();
  fx->gateway = host(fx->gatewayId);
  auto dynamic = cv::connect::newDynamicHost(fx->gatewayId, cv::rsa::PublicKey());
  if (!dynamic) Broken("could not make a dynamic host");
  fx->gatewayAsClient = *dynamic;
  fx->otherNode = host(nodeAt(1).String());
  fx->nobody = host("");

  fx->firstTopology = cv::connect::NewCircuit({fx->self, nodeAt(1), nodeAt(2)});
  fx->secondTopology = cv::connect::NewCircuit({nodeAt(1), fx->self, nodeAt(2)});
  fx->first = makeRound(kFirst, fx->firstTopology);
  makeRound(kSecond, fx->secondTopology);
  warmPool();
}

std::vector<std::string> texts(const cv::connect::Circuit& c) {
  std::vector<std::string> out;
  for (int i = 0; i < c.Len(); ++i) out.push_back(c.GetNodeAtIndex(i).String());
  return out;
}

std::string bytesOf(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Exactly 32 bytes from the input (zeros past its end).
std::string fixed32(corvane::fuzz::Input& in) {
  std::string s = in.Bytes(32);
  s.resize(32, '\0');
  return s;
}

// A payload the group check accepts: up to 256 bytes below the prime, not
// empty and not the single byte 0.
std::string payload(corvane::fuzz::Input& in, const std::string& prime) {
  std::string p = in.Part(256);
  if (p.size() == prime.size() && !(p < prime)) p.erase(0, 1);
  if (p.empty() || p == std::string(1, '\0')) p = "\x01";
  return p;
}

struct Sent {
  mm::Slot slot;
  bool registered = false;  // the registry's registered client
  bool kmacValid = false;   // and its first KMAC is the right one
};

Sent decodeSlot(corvane::fuzz::Input& in, const std::string& prime) {
  Sent s;
  const std::uint8_t flags = in.Byte();
  std::string sender;
  switch (flags & 3) {
    case 0:
      sender = bytesOf(fx->registered->ID.Bytes());
      s.registered = true;
      break;
    case 1:
      sender = bytesOf(fx->unregistered->ID.Bytes());
      break;
    default:
      sender = fixed32(in);
      s.registered = sender == bytesOf(fx->registered->ID.Bytes());
      break;
  }
  s.slot.set_senderid(sender);
  s.slot.set_salt(fixed32(in));
  s.slot.set_payloada(payload(in, prime));
  s.slot.set_payloadb(payload(in, prime));
  if (s.registered && (flags & 4)) {
    auto h = cv::hash::NewCMixHash();
    if (!h) Broken("no hash");
    const std::string& salt = s.slot.salt();
    s.slot.add_kmacs(bytesOf(cv::cmix::GenerateKMAC(
        {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()}, fx->registered->BaseKey, **h)));
    s.kmacValid = true;
  }
  for (int k = (flags >> 3) & 3; k > 0; --k) s.slot.add_kmacs(in.Part(48));
  s.slot.set_index(in.U32());
  if (flags & 0x20) s.slot.set_partialroundpubliccypherkey(in.Part(16));
  return s;
}

// GMP's view of a big-endian field.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const std::string& bytes) {
    mpz_init(v);
    mpz_import(v, bytes.size(), 1, 1, 1, 0, bytes.data());
  }
  explicit Mpz(const std::vector<std::uint8_t>& bytes) : Mpz(bytesOf(bytes)) {}
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

// in * key * secret mod p, as GMP computes it.
bool product(const std::string& out, const std::string& in, const cv::cyclic::Int& key, const cv::cyclic::Int& secret,
             const Mpz& p) {
  Mpz want(in), k(key.Bytes()), s(secret.Bytes()), got(out);
  mpz_mul(want.v, want.v, k.v);
  mpz_mod(want.v, want.v, p.v);
  mpz_mul(want.v, want.v, s.v);
  mpz_mod(want.v, want.v, p.v);
  return mpz_cmp(want.v, got.v) == 0;
}

void checkDelivered(const std::vector<Sent>& sent, const cv::round::Round& rnd) {
  std::map<std::uint32_t, mm::Slot> got;
  {
    std::unique_lock lock(fx->delivered.mu);
    if (!fx->delivered.signal.wait_for(lock, std::chrono::seconds(20), [] { return fx->delivered.done; })) {
      Broken("an accepted batch's decrypt phase delivered nothing in 20 s");
    }
    Check(fx->delivered.repeats == 0, "the decrypt phase delivered a slot twice");
    got = fx->delivered.slots;
  }
  Check(got.size() == kBatch, "the decrypt phase did not deliver every slot");
  const Mpz p(fx->grp.GetPBytes());
  const cv::round::Buffer& buf = *rnd.GetBuffer();
  auto h = cv::hash::NewCMixHash();
  if (!h) Broken("no hash");
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    auto it = got.find(i);
    Check(it != got.end(), "an output slot is missing");
    const mm::Slot& out = it->second;
    const Sent& in = sent[i];
    Check(out.index() == i, "an output slot carries another index");
    Check(out.senderid() == in.slot.senderid(), "output slot i has another slot's sender (slots go by position)");
    Check(out.salt() == in.slot.salt(), "output slot i has another salt");
    std::vector<std::string> kmacs(in.slot.kmacs().begin(), in.slot.kmacs().end());
    if (in.registered && !kmacs.empty()) kmacs.erase(kmacs.begin());
    Check(std::vector<std::string>(out.kmacs().begin(), out.kmacs().end()) == kmacs,
          "the KMACs out are not the ones in less this node's");
    cv::cyclic::Int keyA = fx->grp.NewInt(1), keyB = fx->grp.NewInt(1);
    if (in.kmacValid) {
      const std::string& salt = in.slot.salt();
      const auto* sp = reinterpret_cast<const std::uint8_t*>(salt.data());
      cv::cryptops::Keygen(fx->grp, {sp, salt.size()}, fx->registered->BaseKey, keyA);
      (*h)->Reset();
      (*h)->Write({sp, salt.size()});
      const auto saltHash = (*h)->Sum();
      cv::cryptops::Keygen(fx->grp, saltHash, fx->registered->BaseKey, keyB);
    }
    Check(product(out.payloada(), in.slot.payloada(), keyA, buf.R.Get(i), p),
          "payload A out is not payload A times the sender's key and R");
    Check(product(out.payloadb(), in.slot.payloadb(), keyB, buf.U.Get(i), p),
          "payload B out is not payload B times the sender's key and U");
  }
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  build();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  cv::internal::Instance& inst = *fx->inst;

  // The sender.
  cv::connect::Auth auth{true, fx->gateway};
  const std::uint8_t choice = in.Byte();
  const std::uint8_t who = choice % 8;
  if (who == 4) auth = {false, fx->gateway};
  if (who == 5) auth = {true, fx->gatewayAsClient};
  if (who == 6) auth = {true, fx->otherNode};
  if (who == 7) auth = {false, fx->nobody};
  const bool fromGateway = who < 4;
  cv::current::Activity activity = cv::current::Activity::REALTIME;
  if ((choice >> 3) % 8 == 6) activity = cv::current::Activity::STANDBY;
  if ((choice >> 3) % 8 == 7) activity = cv::current::Activity::COMPLETED;
  const bool realtime = activity == cv::current::Activity::REALTIME;

  // The round.
  cv::id::Round roundID = kFirst;
  const std::uint8_t which = in.Byte() % 8;
  if (which == 5) roundID = kSecond;
  if (which == 6) roundID = in.U32();
  if (which == 7) roundID = 0;
  const bool held = roundID == kFirst || roundID == kSecond;
  const cv::connect::Circuit& heldTopology = roundID == kSecond ? *fx->secondTopology : *fx->firstTopology;

  // The topology.
  std::vector<std::string> topology = texts(heldTopology);
  switch (in.Byte() % 8) {
    case 3:
      std::reverse(topology.begin(), topology.end());
      break;
    case 4:
      topology.clear();
      break;
    case 5:
      topology.push_back(fx->self.String());
      break;
    case 6:
      topology.push_back(nodeAt(3).String());
      break;
    case 7:
      topology.clear();
      for (int k = in.Byte() % 4; k > 0; --k) topology.push_back(in.Part(64));
      break;
    default:
      break;
  }
  // What the receiver must decide, from the same conversion of the texts.
  auto circuit = cv::connect::NewCircuitChecked(topology);
  bool same = circuit && (*circuit)->Len() == heldTopology.Len();
  for (int i = 0; same && i < heldTopology.Len(); ++i) {
    same = (*circuit)->GetNodeAtIndex(i) == heldTopology.GetNodeAtIndex(i);
  }
  const bool accepted = fromGateway && realtime && circuit && held && same;
  const bool fed = accepted && roundID == kFirst;

  mm::Batch batch;
  batch.mutable_round()->set_id(roundID);
  for (const auto& t : topology) batch.mutable_round()->add_topology(t);
  batch.mutable_round()->set_batchsize(in.U32());
  batch.set_fromphase(static_cast<std::int32_t>(in.U32()));
  const std::uint32_t n = fed ? kBatch : in.Byte() % (2 * kBatch + 1);
  const std::string prime = bytesOf(fx->grp.GetPBytes());
  std::vector<Sent> sent;
  for (std::uint32_t i = 0; i < n; ++i) {
    sent.push_back(decodeSlot(in, prime));
    *batch.add_slots() = sent.back().slot;
  }

  {
    std::lock_guard lock(fx->delivered.mu);
    fx->delivered.slots.clear();
    fx->delivered.done = false;
  }
  std::shared_ptr<cv::round::Round> target = roundID == kSecond ? *inst.GetRoundManager().GetRound(kSecond) : fx->first;
  auto decrypt = target->GetPhase(phase::RealDecrypt);
  if (!decrypt) Broken("a round without a decrypt phase");

  if (!realtime) moveTo(activity);
  const cv::Status st = cv::io::ReceivePostNewBatch(inst, batch, cv::io::PostPhase, auth);
  if (!realtime) moveTo(cv::current::Activity::REALTIME);

  if (!fromGateway) {
    Check(!st, "a batch from another sender than the authenticated gateway was accepted");
    const std::string id = auth.Sender->GetId();
    Check(st.error().Text() == "Failed to authenticate id: " + id, "a refused sender's error is not its own");
  } else if (!realtime) {
    Check(!st && contains(st.error().Full(), "Waiting for REALTIME failed"),
          "a batch that found the node outside REALTIME was not refused as such");
  } else if (!circuit) {
    Check(!st && startsWith(st.error().Text(), "Unable to convert topology into a node list"),
          "a topology that is no circuit was not refused as such");
  } else if (!held) {
    Check(!st && contains(st.error().Full(), "Failed to get round object from manager"),
          "a batch for a round the node does not hold was not refused as such");
  } else if (!same) {
    Check(!st && contains(st.error().Text(), "the batch's topology is not the round's"),
          "a batch with another topology than the round's was not refused as such");
  } else {
    Check(st.has_value(), "a batch from the gateway for the held round was refused: " +
                              (st ? std::string() : st.error().Full()));
  }
  if (!fed) {
    Check((*decrypt)->GetState() == phase::Active && !(*decrypt)->IsQueued(),
          "a refused or ignored batch moved the round's decrypt phase");
    return 0;
  }
  Check((*decrypt)->IsQueued(), "an accepted batch did not queue the decrypt phase");
  checkDelivered(sent, *fx->first);

  // The batch consumed round 1: a new one takes its place.
  fx->first->End();
  inst.GetRoundManager().DeleteRound(kFirst);
  fx->first = makeRound(kFirst, fx->firstTopology);
  return 0;
}
