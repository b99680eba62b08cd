/*
 * Carries out a node's work on each change of activity: joining the network, building an announced
 * round, and opening the round's realtime part. NewStateChanges wraps the handlers so that each
 * finds the instance through the shared cell at the moment it runs. Precomputing stores the round
 * in the round manager under its ID, and StartLocalPrecomp and Realtime fetch it from there, so
 * the round has to be stored before either runs. The handlers report most failures as a Status,
 * which passes up through the wrapper to their caller.
 */
#include "server/node/handlers.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "comms/network/instance.h"
#include "primitives/log/log.h"
#include "primitives/utils/duration.h"
#include "primitives/utils/file.h"
#include "server/io/phase.h"
#include "server/io/ping.h"
#include "server/node/round.h"
#include "server/node/round_metrics.h"
#include "server/node/watch.h"
#include "server/permissioning/permissioning.h"
#include "server/internal/round/round.h"

namespace corvane::node {

using current::Activity;

namespace {

// pollForOwnDefinition searches error texts for these two phrases to decide whether to poll again.
// An error that carries neither ends the start-up, so the wording here has to stay equal to that
// of the errors meant to be retried.
constexpr std::string_view kNoNdf = "Permissioning server does not have an ndf to give";
constexpr std::string_view kNotInNdf = "Failed to find node in ndf";

}  // namespace

// Registered depends on the files' existence alone; a read error is only logged and leaves that
// text empty. NotStarted uses nothing but Registered, because the certificates it restarts the
// comms with come from the network definition.
Certificates getCertificates(const std::string& serverCertPath, const std::string& gatewayCertPath) {
  Certificates c;
  bool server = utils::FileExists(serverCertPath);
  bool gateway = utils::FileExists(gatewayCertPath);
  if (server) {
    if (auto r = utils::ReadFile(serverCertPath)) {
      c.ServerCert = *r;
    } else {
      log::Debugf("Received Server's certificate from file {}: {}", serverCertPath, r.error().Text());
    }
  }
  if (gateway) {
    if (auto r = utils::ReadFile(gatewayCertPath)) {
      c.GatewayCert = *r;
    } else {
      log::Debugf("Received Gateway's certificate from file: {}: {}", gatewayCertPath, r.error().Text());
    }
  }
  c.Registered = server && gateway;
  return c;
}

// The server file goes first. If the gateway file then cannot be written and was not there before,
// the next start finds one file of the two, takes the node as unregistered and registers again.
void writeCertificates(const internal::Definition& def, const std::string& serverCert,
                       const std::string& gatewayCert) {
  if (auto st = utils::WriteFile(def.ServerCertPath, serverCert, 0644, 0777); !st) {
    log::Fatalf("Error writing Server certificate to path {}: {}", def.ServerCertPath, st.error().Text());
  }
  if (auto st = utils::WriteFile(def.GatewayCertPath, gatewayCert, 0644, 0777); !st) {
    log::Fatalf("Error writing Gateway certificate to path {}: {}", def.GatewayCertPath, st.error().Text());
  }
}

namespace {

// Waits for the gateway's first poll for at most the gateway connection
// timeout, saying every GatewayWaitReport what it waits for.
Status waitForGateway(internal::Instance& instance) {
  const auto limit = instance.GetGatewayConnnectionTimeout();
  const auto report = std::max(instance.GetTiming().GatewayWaitReport, std::chrono::nanoseconds(1));
  const auto& gateway = instance.GetDefinition().Gateway;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Each turn waits for the shorter of the report interval and the time left. With a limit of 25
    // s and a report every 10 s the waits are about 10, 10 and 5 s, with a log line after the
    // first and the second.
    const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // Clamped at zero, because the elapsed time can pass the limit between two turns and the
    // difference would be negative.
    const auto left = limit > waited ? limit - waited : std::chrono::nanoseconds(0);
    auto st = instance.GetGatewayFirstTime().Receive(std::min(left, report));
    if (st) return Ok();
    // A failed Receive normally means just that one interval has passed. It is final when the
    // instance is stopping, or when the wait already covered all the time left, as with 5 s left
    // and a 10 s interval.
    if (instance.GetTasks().Stopping() || left <= report) {
      return Fail(Errorf("Unable to receive from gateway channel: {}", st.error().Full()));
    }
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    log::Infof("Waiting for the first poll of gateway {} (from {}): {} so far, limit {}", gateway.ID.String(),
               gateway.Address, utils::DurationString(total), utils::DurationString(limit));
  }
}

}  // namespace

namespace {

// A node without both certificates on disk registers with the
// permissioning server first, over a host that does not retry.
Status registerNode(internal::Instance& instance, const std::string& permCert) {
  auto& def = instance.GetDefinition();
  log::Info("Registering with permissioning!");
  auto comms = instance.GetNetwork();
  // Same identifier, address and certificate as the host NotStarted adds for polling; only the
  // last argument differs, false here for no retries and true there.
  auto host = comms->AddHost(network::kPermissioningId, def.Permissioning.Address, permCert, true, false);
  if (!host) return Fail(Errorf("Unable to connect to registration server: {}", host.error().Full()));
  if (auto st = permissioning::RegisterNode(def, *comms, *host); !st) {
    return Fail(Errorf("Failed to register node: {}", st.error().Full()));
  }
  (*host)->Disconnect();
  return Ok();
}

// One poll reporting NOT_STARTED: its answer is applied, then the node
// looks for itself in what was published.
Result<permissioning::SelfCerts> pollOnce(internal::Instance& instance, const std::shared_ptr<connect::Host>& host) {
  auto resp = permissioning::PollPermissioning(host, instance, Activity::NOT_STARTED);
  if (!resp) return Fail(resp.error());
  if (auto st = permissioning::UpdateNDf(*resp, instance); !st) return Fail(st.error());
  // Rounds announced so far ran without this process (it reported only
  // NOT_STARTED): the polling thread leaves them alone.
  auto& mark = instance.GetProgress().HistoryMark;
  // Raises the mark to the highest ID seen, whatever the order of the updates: from 0, the IDs 7,
  // 5, 9 leave it at 7, 7, 9. The load and the store are not one atomic step; the polling thread
  // that the mark is meant for is started only later, by NotStarted.
  for (const auto& u : resp->updates()) {
    if (u.id() > mark.load()) mark.store(u.id());
  }
  // A missing definition ends the polling at once, since this error text contains neither of the
  // two phrases that are tried again.
  auto* full = instance.GetConsensus().GetFullNdf();
  if (!full) return Fail("No full network definition is held");
  return permissioning::FindSelfInNdf(instance.GetDefinition(), *full->Get());
}

// Polls until the permissioning server publishes a definition that lists
// this node, one poll period between attempts. Only "no definition yet"
// and "not in the definition" are tried again.
Result<permissioning::SelfCerts> pollForOwnDefinition(internal::Instance& instance,
                                                      const std::shared_ptr<connect::Host>& host) {
  // Starting with the "no definition yet" failure lets the loop condition hold on entry, so the
  // first poll needs no separate call.
  Result<permissioning::SelfCerts> last = Fail(std::string(kNoNdf));
  for (bool first = true; !last && (last.error().Text().find(kNoNdf) != std::string::npos ||
                                    last.error().Text().find(kNotInNdf) != std::string::npos);
       first = false) {
    // The first attempt goes out without a pause. Later ones sleep first, and a sleep that reports
    // false, because the instance is stopping, ends the loop without another poll.
    if (!first && !instance.GetTasks().SleepFor(instance.GetTiming().PollPeriod)) {
      return Fail("Failed to get ndf: the instance is stopping");
    }
    last = pollOnce(instance, host);
  }
  log::Debug("Recieved ndf for first time!");
  if (!last) return Fail(Errorf("Failed to get ndf: {}", last.error().Full()));
  return last;
}

}  // namespace

Status NotStarted(internal::Instance& instance, bool noTLS) {
  auto& def = instance.GetDefinition();
  auto certs = getCertificates(def.ServerCertPath, def.GatewayCertPath);
  std::string permCert(def.Permissioning.TlsCert.begin(), def.Permissioning.TlsCert.end());

  // Decided once, before anything is written, and used again below: the same answer says whether
  // to register now and whether to write the files later.
  if (!certs.Registered) {
    if (auto st = registerNode(instance, permCert); !st) return st;
  }

  auto comms = instance.GetNetwork();
  auto host = comms->AddHost(network::kPermissioningId, def.Permissioning.Address, permCert, true, true);
  if (!host) return Fail(Errorf("Unable to connect to registration server: {}", host.error().Full()));
  auto self = pollForOwnDefinition(instance, *host);
  if (!self) return Fail(self.error());

  // Reached only after a definition listing this node has been applied. The wait that follows
  // blocks this handler until the gateway polls, the limit passes or the instance stops.
  instance.SetGatewayAsReady();
  if (auto st = waitForGateway(instance); !st) return st;
  // The gateway's poll can arrive while the instance is stopping, and the wait then succeeds. This
  // second check keeps such a start from writing files and restarting the comms.
  if (instance.GetTasks().Stopping()) return Fail("Unable to start: the instance is stopping");

  // Written this late so that a failure in any step above leaves the files absent, and the next
  // start registers again instead of taking the node as registered.
  if (!certs.Registered) writeCertificates(def, self->NodeCert, self->GatewayCert);

  // The published certificates are used on every start, also when the files already existed, so
  // the comms follow the definition and not the disk.
  if (auto st = instance.RestartNetwork(instance.GetImplementationFactory(), noTLS, self->NodeCert,
                                        self->GatewayCert);
      !st) {
    return Fail(Errorf("Unable to restart network with new certificates: {}", st.error().Full()));
  }
  log::Infof("Comms restarted with the network's certificates; polling permissioning in {}",
             utils::DurationString(instance.GetTiming().NotStartedPause));
  if (!instance.GetTasks().SleepFor(instance.GetTiming().NotStartedPause)) {
    return Fail("Unable to start: the instance is stopping");
  }
  // Started last, so no failing return above leaves the polling thread or the round watch behind.
  permissioning::StartPollingThread(instance);
  StartRoundWatch(instance);
  return Ok();
}

Status Precomputing(internal::Instance& instance, std::chrono::nanoseconds limit) {
  return Precomputing(instance, limit, io::Handlers());
}

Status Precomputing(internal::Instance& instance, std::chrono::nanoseconds limit,
                    const phase::TransmissionHandlers& handlers) {
  // The round leaves the queue here and is not put back, so a failure further down gives up this
  // announcement.
  auto info = instance.GetQueues().CreateRound.Receive();
  if (!info) {
    log::Tracef("Error with create round queue: {}", info.error().Full());
    return Fail(info.error());
  }
  // Refers into the message that info holds, so info has to live as long as ri is used.
  const mixmessages::RoundInfo& ri = **info;
  std::vector<std::string> topology(ri.topology().begin(), ri.topology().end());
  auto circuit = connect::NewCircuitChecked(topology);
  if (!circuit) return Fail(Errorf("Unable to convert topology into a node list: {}", circuit.error().Full()));
  auto comms = instance.GetNetwork();
  // Hosts are added in the order of the circuit's nodes. One unknown node refuses the whole round,
  // before anything has been stored.
  for (int i = 0; i < (*circuit)->Len(); ++i) {
    const id::Node n = (*circuit)->GetNodeAtIndex(i);
    auto h = comms->GetHost(n.String());
    if (!h) return Fail(Errorf("Host not available for node {} in round", n.String()));
    (*circuit)->AddHost(h);
  }
  const internal::Definition& def = instance.GetDefinition();
  auto grp = instance.GetCmixGroup();
  // The group and the generator are both dereferenced or handed on below, so their absence has to
  // be turned into an error first.
  if (!grp) return Fail("Failed to create new round: the node has no cMix group");
  if (!def.RngStreamGen) return Fail("Failed to create new round: the node has no random stream generator");
  auto [phases, responses] = NewRoundComponents(def.GraphGenerator, **circuit, instance.GetID(), limit, nullptr,
                                                def.DisableStreaming, handlers);
  auto r = round::New(*grp, def.UserRegistry.get(), ri.id(), std::move(phases), std::move(responses), *circuit,
                      instance.GetID(), ri.batchsize(), def.RngStreamGen.get(), nullptr, def.Address);
  if (!r) return Fail(Wrap(r.error(), "Failed to create new round"));
  // Has to come before StartLocalPrecomp, which looks the round up by its ID and treats a missing
  // one as fatal.
  instance.GetRoundManager().AddRound(*r);
  instance.GetProgress().CurrentRound.store(ri.id());
  NoteRoundCreated(ri.id());
  // Kept for the batch size callback in NewStateChanges, which reads it when a round completes.
  instance.GetProgress().LastRoundBatchSize.store(ri.batchsize());
  log::Infof("[{}]: RID {} CreateNewRound COMPLETE", instance.String(), ri.id());
  if ((*circuit)->IsFirstNode(instance.GetID())) {
    if (auto st = StartLocalPrecomp(instance, ri.id()); !st) {
      return Fail(Wrap(st.error(), "Failed to TransmitCreateNewRound"));
    }
  }
  return Ok();
}

Status StartLocalPrecomp(internal::Instance& instance, id::Round roundID) {
  auto r = instance.GetRoundManager().GetRound(roundID);
  if (!r) {
    // The lines below dereference r with no further check, so they count on this call not
    // returning.
    log::Stopf(log::Level::Critical, "First Node Round Init: Could not get round ({}) right after round init",
               roundID);
  }
  // The batch carries no messages, only the round's ID, the generation phase's number and one
  // blank slot for each place in the batch: a batch size of 32 gives 32 blank slots.
  mixmessages::Batch batch;
  batch.mutable_round()->set_id(roundID);
  batch.set_fromphase(static_cast<std::int32_t>(phase::Number(phase::PrecompGeneration)));
  for (std::uint32_t i = 0; i < (*r)->GetBatchSize(); ++i) batch.add_slots();
  auto info = instance.GetConsensus().GetRound(roundID);
  if (!info) {
    log::Stopf(log::Level::Critical, "Could not get round info from instance: {}", info.error().Text());
  }
  // The ping travels on a thread of the task group, so precomputation does
  // not wait for it and stopping the instance joins it.
  internal::Instance* inst = &instance;
  // The shared pointers are copied into the task so that the round and its info outlive this
  // function. The instance goes in as a plain pointer, which relies on the task group being joined
  // before the instance is destroyed.
  std::shared_ptr<round::Round> rnd = *r;
  dataStructures::RoundInfoPtr ri = *info;
  // The ping's result is dropped on purpose: a failed ping does not fail the precomputation.
  instance.GetTasks().Go([inst, rnd, ri] { (void)io::DoRoundTripPing(rnd, *inst, *ri); });
  auto gen = (*r)->GetCurrentPhase();
  gen->AttemptToQueue(instance.GetResourceQueue().GetPhaseQueue());
  gen->Measure("Receive Header/Edge Checks");
  if (auto st = io::PostPhase(*gen, batch); !st) {
    log::Stopf(log::Level::Error, "Error first node generation init: should be able to return: {}",
               st.error().Full());
  }
  return Ok();
}

Status Realtime(internal::Instance& instance) {
  auto info = instance.GetQueues().Realtime.Receive();
  if (!info) return Fail(Errorf("Unable to receive from RealtimeRoundQueue: {}", info.error().Full()));
  auto r = instance.GetRoundManager().GetRound((*info)->id());
  if (!r) return Fail(Errorf("Unable to get round from round info: {}", r.error().Full()));
  // A node that is not first does nothing beyond these checks. They still matter there, because an
  // unknown round or one not yet at RealDecrypt makes the change to REALTIME fail.
  const phase::Type current = (*r)->GetCurrentPhaseType();
  if (current != phase::RealDecrypt) {
    return Fail(Errorf("Not in correct phase. Expected phase: {}. Current phase: {}", phase::RealDecrypt, current));
  }
  if ((*r)->GetTopology()->IsFirstNode(instance.GetID())) {
    if (auto st = instance.GetQueues().RequestNewBatch.Send(*info); !st) {
      return Fail(Errorf("Unable to send to RequestNewBatch queue: {}", st.error().Full()));
    }
  }
  return Ok();
}

state::Changes NewStateChanges(std::shared_ptr<InstanceCell> cell, bool noTLS) {
  // The cell is captured and read on each run, not when the table is built, because the table is
  // made before the instance exists. Sharing ownership keeps the cell alive for as long as any
  // handler does.
  auto withInstance = [cell](auto fn) {
    return [cell, fn](Activity) -> Status {
      internal::Instance* inst = cell->Instance.load();
      if (!inst) return Fail("the server instance does not exist yet");
      return fn(*inst);
    };
  };
  state::Changes c{};
  c[static_cast<std::size_t>(Activity::NOT_STARTED)] =
      withInstance([noTLS](internal::Instance& i) { return NotStarted(i, noTLS); });
  c[static_cast<std::size_t>(Activity::PRECOMPUTING)] =
      withInstance([](internal::Instance& i) { return Precomputing(i, kPhaseTimeout); });
  c[static_cast<std::size_t>(Activity::REALTIME)] =
      withInstance([](internal::Instance& i) { return Realtime(i); });
  c[static_cast<std::size_t>(Activity::CRASH)] = Dummy;
  // The batch size of the round that completes: the last round made here,
  // which the round manager still holds when COMPLETED is entered.
  auto batchSize = [cell]() -> std::uint32_t {
    // Read when the callback runs, so it gives the size of the latest round made here, or 0 while
    // the cell is empty.
    internal::Instance* inst = cell->Instance.load();
    if (!inst) return 0;
    return inst->GetProgress().LastRoundBatchSize.load();
  };
  return ObserveRounds(std::move(c), batchSize);
}

}  // namespace corvane::node
