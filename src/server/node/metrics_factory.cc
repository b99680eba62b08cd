/*
 * Binds a node instance to GatherMetrics. The comms are fetched from the instance on each call
 * rather than once at creation, and the request lambda holds a shared pointer that keeps them
 * alive while it is in use.
 */
#include "server/node/metrics_factory.h"

#include "server/internal/instance/instance.h"
#include "server/io/metrics.h"
#include "server/node/metrics_handler.h"

namespace corvane::node {

internal::MetricsHandler NewMetricsHandler(bool whitespace) {
  return [whitespace](internal::Instance& inst, id::Round round) -> Status {
    std::shared_ptr<nodecomms::Comms> comms = inst.GetNetwork();
    if (!comms) return Fail("the node has no comms to ask the round's nodes with");
    GetMeasures ask = [comms](const connect::Circuit& circuit, id::Round r) {
      return io::TransmitGetMeasure(*comms, circuit, r);
    };
    return GatherMetrics(inst.GetRoundManager(), round, ask, inst.GetDefinition().MetricLogPath, whitespace);
  };
}

}  // namespace corvane::node
