/*
 * Carries a round's measurements between nodes as JSON text inside a protobuf message. The
 * receiving side finds the round, checks the sender against its circuit, waits for the signal and
 * only then builds and encodes the record. The asking side decodes each answer into the entry of
 * that node's position and carries on past nodes that fail.
 */
#include "server/io/metrics.h"

#include <string>

#include "primitives/log/log.h"
#include "server/internal/round/round.h"

namespace corvane::io {

namespace {

std::string senderId(const connect::Auth& auth) { return auth.Sender ? auth.Sender->GetId() : ""; }

// Compares text forms, since the sender's ID is at hand only as text.
bool inCircuit(const connect::Circuit& c, const std::string& idText) {
  for (int i = 0; i < c.Len(); ++i) {
    if (c.GetNodeAtIndex(i).String() == idText) return true;
  }
  return false;
}

}  // namespace

Result<mixmessages::RoundMetrics> ReceiveGetMeasure(internal::Instance& inst, const mixmessages::RoundInfo& info,
                                                    const connect::Auth& auth) {
  auto r = inst.GetRoundManager().GetRound(info.id());
  if (!r) return Fail(r.error());
  const connect::Circuit& c = *(*r)->GetTopology();
  // Checked before the wait, because the wait takes the round's one signal: a request from outside
  // the circuit must not use it up.
  if (!auth.IsPeer() || !inCircuit(c, senderId(auth))) {
    return Fail("Failed to authenticate id: " + senderId(auth));
  }
  if (!(*r)->GetMeasurementsReadyChan().ReceiveFor(inst.GetTiming().GetMeasureWait)) {
    return Fail("Timer expired, could not receive measurement");
  }
  const int index = c.GetNodeLocation(inst.GetID());
  const auto& monitor = inst.GetDefinition().ResourceMonitor;
  const measure::ResourceMetric sample = monitor ? monitor->Get() : measure::ResourceMetric{};
  const measure::RoundMetrics record = (*r)->GetMeasurements(inst.GetID().String(), c.Len(), index, sample);
  auto json = measure::ToJSON(record, false);
  if (!json) return Fail(Wrapf(json.error(), "could not encode the measurements of round {}", info.id()));
  mixmessages::RoundMetrics answer;
  answer.set_roundmetricjson(std::move(*json));
  return answer;
}

std::pair<std::vector<measure::RoundMetrics>, Status> TransmitGetMeasure(nodecomms::Comms& comms,
                                                                         const connect::Circuit& circuit,
                                                                         id::Round round) {
  const int n = circuit.Len();
  // Sized up front so that positions hold despite failures: with three nodes and the second
  // failing, records[1] stays empty and records[2] is still the third node's.
  std::vector<measure::RoundMetrics> records(static_cast<std::size_t>(n));
  std::string failures;
  auto add = [&](const std::string& text) {
    if (!failures.empty()) failures += "; ";
    failures += text;
  };
  mixmessages::RoundInfo info;
  info.set_id(round);
  for (int i = 0; i < n; ++i) {
    const std::string node = circuit.GetNodeAtIndex(i).String();
    // A round's circuit holds a host for each of its nodes (the round is
    // not made otherwise).
    auto host = circuit.GetHostAtIndex(i);
    // A missing host takes the same path as a failed call, so it is reported and the loop goes on.
    Result<mixmessages::RoundMetrics> answer =
        host ? comms.SendGetMeasure(host, info) : Fail("the node has no host in the round's circuit");
    if (!answer) {
      // Positions are printed from 1: i = 0 of 5 nodes gives (1/5).
      add(fmt::format("Could not contact cMix node {} on round {} ({}/{}): {}", node, round, i + 1, n,
                      answer.error().Full()));
      continue;
    }
    auto record = measure::RoundMetricsFromJSON(answer->roundmetricjson());
    if (!record) {
      add(fmt::format("Unable to unmarshal response on node {} on round {} ({}/{}): {}", node, round, i + 1, n,
                      record.error().Text()));
      continue;
    }
    records[static_cast<std::size_t>(i)] = std::move(*record);
  }
  // The records go back even with a failure, so the caller can still use those that arrived.
  if (!failures.empty()) return {std::move(records), Fail(std::move(failures))};
  return {std::move(records), Ok()};
}

}  // namespace corvane::io
