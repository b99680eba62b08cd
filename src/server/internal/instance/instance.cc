#include "server/internal/instance/instance.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "primitives/log/log.h"
#include "primitives/utils/duration.h"

namespace corvane::internal {

namespace {

constexpr std::uint64_t kGpuMemorySize = 268435456;

// The port of a listening address: the text after its first colon.
std::string portOf(const std::string& address) {
  auto colon = address.find(':');
  return colon == std::string::npos ? std::string() : address.substr(colon + 1);
}

}  // namespace

id::Gateway TemporaryGatewayID() {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 't';
  bytes[1] = 'm';
  bytes[2] = 'p';
  return id::NewNodeFromBytes(bytes).NewGateway();
}

Instance::Instance(Definition definition, state::Machine machine, Timing timing)
    : definition_(std::move(definition)), machine_(std::move(machine)), timing_(std::move(timing)) {}

Instance::~Instance() { Stop(); }

Result<std::shared_ptr<nodecomms::Comms>> Instance::startComms(const ImplementationFactory& factory, bool noTLS) {
  auto comms = std::make_shared<nodecomms::Comms>(factory(*this), timing_.Comms);
  std::string cert(definition_.TlsCert.begin(), definition_.TlsCert.end());
  std::string key(definition_.TlsKey.begin(), definition_.TlsKey.end());
  if (auto st = comms->Start(definition_.ID.String(), definition_.Address, cert, key); !st) {
    return Fail(st.error());
  }
  if (noTLS) comms->DisableAuth();
  return comms;
}

Result<std::unique_ptr<Instance>> Instance::CreateServerInstance(Definition definition,
                                                                 ImplementationFactory factory,
                                                                 state::Machine machine, bool noTLS,
                                                                 Timing timing) {
  std::unique_ptr<Instance> inst(new Instance(std::move(definition), std::move(machine), std::move(timing)));
  inst->factory_ = factory;
  Definition& def = inst->definition_;

  if (def.Flags.UseGPU) {
    log::Infof("Initializing GPU maths, CUDA backend, with memory size {}", kGpuMemorySize);
    log::Errorf("Couldn't initialize GPU. Falling back to CPU math. Error: {}",
                "gpumaths stubbed build doesn't support CUDA stream pool");
  } else {
    log::Info("Using CPU maths, rather than CUDA");
  }

  auto comms = inst->startComms(factory, noTLS);
  if (!comms) return Fail(comms.error());
  // Stored before the next step that can fail, so that Stop can find and shut down the running
  // comms if creation is abandoned.
  inst->network_ = *comms;

  auto consensus = network::NewInstance(inst->network_, &def.PartialNDF, &def.FullNDF);
  if (!consensus) return Fail(Wrap(consensus.error(), "Could not initialize network instance"));
  inst->consensus_ = std::move(*consensus);
  // Set after consensus_ is filled: GetCmixGroup may already run on a comms thread, and it reads
  // the pointer only once this is true.
  inst->consensusMade_.store(true);

  if (auto st = inst->consensus_->UpdateGatewayConnections(); !st) {
    return Fail(Errorf("Could not update gateway connections: {}", st.error().Full()));
  }

  if (!def.Gateway.Address.empty()) {
    auto host = inst->network_->AddHost(TemporaryGatewayID().String(), def.Gateway.Address,
                                        std::string(def.Gateway.TlsCert.begin(), def.Gateway.TlsCert.end()),
                                        false, true);
    if (!host) {
      return Fail(Errorf("Count not add gateway {} as host: {}", def.Gateway.ID.String(), host.error().Full()));
    }
  } else {
    log::Warn("No Gateway avalible, starting without gateway");
  }
  log::Info("Network Interface Initilized for Node ");
  return inst;
}

Status Instance::Run() {
  // A failed Start leaves the queue's thread running until Stop or the destructor ends it.
  resourceQueue_.Start(*this);
  return machine_.Start();
}

std::shared_ptr<nodecomms::Comms> Instance::GetNetwork() const {
  std::lock_guard lock(commsMu_);
  return network_;
}

namespace {
constexpr int kRestartBindTries = 20;
constexpr std::chrono::milliseconds kRestartBindPause{100};
}  // namespace

Result<std::shared_ptr<nodecomms::Comms>> Instance::startCommsAgain(const ImplementationFactory& factory, bool noTLS,
                                                                       std::shared_ptr<nodecomms::Comms>& old) {
  auto comms = startComms(factory, noTLS);
  // The old server's listener can hold the port a moment past its shutdown
  // (seen on a busy machine): the same port is tried again for a bounded
  // time before the refusal stands.
  for (int attempt = 1; !comms && attempt < kRestartBindTries &&
                        comms.error().Text().find("Address already in use") != std::string::npos;
       ++attempt) {
    old.reset();
    std::this_thread::sleep_for(kRestartBindPause);
    log::Infof("Restarting network: the port is still in use, try {} of {}", attempt + 1, kRestartBindTries);
    comms = startComms(factory, noTLS);
  }
  return comms;
}

Status Instance::addRestartHosts(nodecomms::Comms& comms, const std::string& gatewayCert) {
  std::string permCert(definition_.Permissioning.TlsCert.begin(), definition_.Permissioning.TlsCert.end());
  if (auto h = comms.AddHost(network::kPermissioningId, definition_.Permissioning.Address, permCert, true, true);
      !h) {
    return Fail(h.error());
  }
  if (auto h = comms.AddHost(definition_.Gateway.ID.String(), definition_.Gateway.Address, gatewayCert, false, true);
      !h) {
    // Without it the gateway cannot authenticate: say so, and go on as the
    // rest of the node still works.
    log::Errorf("Could not add gateway host {} after restart: {}", definition_.Gateway.ID.String(),
                h.error().Text());
  }
  return Ok();
}

Status Instance::RestartNetwork(const ImplementationFactory& factory, bool noTLS, const std::string& nodeCert,
                                const std::string& gatewayCert) {
  log::Info("Restarting network...");
  std::shared_ptr<nodecomms::Comms> old;
  {
    std::lock_guard lock(commsMu_);
    old = network_;
  }
  // The old comms stay alive (handlers in flight hold them too) until their
  // shutdown, bounded by the comms' grace period, has returned.
  if (old) old->Shutdown();

  definition_.TlsCert.assign(nodeCert.begin(), nodeCert.end());
  definition_.Gateway.TlsCert.assign(gatewayCert.begin(), gatewayCert.end());

  auto comms = startCommsAgain(factory, noTLS, old);
  if (!comms) return Fail(comms.error());
  {
    std::lock_guard lock(commsMu_);
    network_ = *comms;
  }
  old.reset();

  if (auto st = addRestartHosts(**comms, gatewayCert); !st) return st;
  consensus_->SetProtoComms(*comms);
  return consensus_->UpdateNodeConnections();
}

std::string Instance::String() const {
  auto comms = GetNetwork();
  std::string port = comms && comms->GetListeningPort() != 0 ? std::to_string(comms->GetListeningPort())
                                                              : portOf(definition_.Address);
  return definition_.ID.String() + ":" + port;
}

std::chrono::nanoseconds Instance::GetGatewayConnnectionTimeout() const {
  return timing_.GatewayConnTimeout ? *timing_.GatewayConnTimeout : definition_.GwConnTimeout;
}

std::optional<cyclic::Group> Instance::GetCmixGroup() const {
  if (!consensusMade_.load()) return std::nullopt;
  return consensus_->GetCmixGroup();
}

void Instance::Stop() {
  std::call_once(stopped_, [this] {
    Online.store(false);
    gatewayPoll_.Close();
    // Threads still dialling a peer that is gone (a measurement request to
    // a node that stopped first, say) give up, so the group joins soon.
    if (auto comms = GetNetwork()) comms->StopDialing();
    // No call or task is held for a wait's limit (a phase state up to 15 s,
    // an activity up to 5 s) by a node that goes away: every wait ends now
    // and every round is given up, so the phases' handlers end and the
    // server's stop below does not wait for them.
    machine_.EndWaits();
    roundManager_.EndAll();
    tasks_.Stop();
    resourceQueue_.Kill();
    if (auto comms = GetNetwork()) comms->Shutdown();
  });
}

void Instance::RoundFailed(id::Round round, const std::string& text) {
  roundErrors_.Report(text);
  if (!roundErrors_.WaitSent(timing_.RoundErrorReportWait)) {
    log::Warnf("[{}]: RID {} the round's error did not reach the permissioning server within {}", String(), round,
               utils::DurationString(timing_.RoundErrorReportWait));
  }
}

std::string AwaitedPeer(const connect::Circuit& circuit, const id::Node& self, phase::Type type, phase::State state,
                        const std::string& gateway) {
  const int pos = circuit.GetNodeLocation(self);
  if (pos < 0 || circuit.Len() == 0) return {};
  const id::Node last = circuit.GetLastNode();
  auto node = [](const id::Node& n) { return "node " + n.String(); };
  if (state == phase::Computed) {
    // Share, reveal and the realtime permute are verified by the last
    // node's broadcast.
    return "its verification from " + node(last);
  }
  if (pos != 0) return "its input from " + node(circuit.GetPrevNode(self));
  switch (type) {
    case phase::PrecompGeneration:
    case phase::PrecompShare:
      return "its input from this node";
    case phase::PrecompDecrypt:
      return "the round public key from " + node(last);
    case phase::RealDecrypt:
      return "the realtime batch from the gateway " + gateway;
    default:
      return "its input from " + node(last);
  }
}

std::string Instance::Awaited(id::Round round, phase::Type type) {
  auto r = roundManager_.GetRound(round);
  if (!r) return {};
  auto p = (*r)->GetPhase(type);
  if (!p) return {};
  return AwaitedPeer(*(*r)->GetTopology(), GetID(), type, (*p)->GetState(), GetGatewayIdText());
}

std::string Instance::HeldUpBy(phase::Type type) {
  if (type != phase::RealDecrypt || !definition_.UserRegistry) return {};
  auto why = definition_.UserRegistry->Unavailable();
  if (!why) return {};
  return "the user database is unavailable (" + *why + ")";
}

}  // namespace corvane::internal
