// The node's metrics handler: after realtime, the first node of a round
// asks every node of the round for its record over the comms and writes the
// round's metrics file. Start-up and the test networks both use it, so a
// test writes metrics exactly as a running node does.
#pragma once

#include "server/internal/definition/definition.h"

namespace corvane::node {

// GatherMetrics with the comms' measurement request (io::TransmitGetMeasure
// on the instance's current comms), the instance's metrics pattern and the
// whitespace option (indented files when set).
internal::MetricsHandler NewMetricsHandler(bool whitespace);

}  // namespace corvane::node
