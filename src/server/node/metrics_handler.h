// The metrics files: one JSON array of every node's record per round, and
// their removal at start-up.
//
// The file of round r is the configured pattern with every "*" replaced by
// the decimal text of r; a leading "~" is the user's home directory.
//
// GatherMetrics asks the round's nodes for their records through the
// function it is given (the comms' measurement request) and writes the
// round's file; WriteMetricsFile is the part that turns the records into
// the file. All functions block on the file system and are safe from any
// thread (different rounds write different files).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "comms/connect/circuit.h"
#include "primitives/id/id.h"
#include "server/internal/measure/measure.h"
#include "server/internal/round/manager.h"

namespace corvane::node {

// Asks every node of the circuit, in order, for its record of the round:
// one record per node, an empty one for a node that did not answer, and the
// combined error of the nodes that did not.
using GetMeasures =
    std::function<std::pair<std::vector<measure::RoundMetrics>, Status>(const connect::Circuit&, id::Round)>;

// The metrics handler: takes the round from the manager ("Failed to get
// round with id %+v: " and the cause), gathers the records of its circuit's
// nodes (their combined error is not used: the file is written with the
// empty records) and writes them with WriteMetricsFile.
Status GatherMetrics(const round::Manager& manager, id::Round roundID, const GetMeasures& transmitGetMeasure,
                     std::string_view pattern, bool whitespace);

// The pattern with every "*" replaced by the round number (not expanded).
std::string MetricsFilePath(std::string_view pattern, id::Round round);

// Writes the records (one per node, in circuit order) as a JSON array to the
// round's file: indented with one tab per level when `whitespace` is set,
// else on one line. Missing parent directories are made with 0777 and the
// file written with 0644 (both before the umask), replacing an existing
// file. Errors: "failed to JSON marshal round metrics: %v", "failed to write
// metrics log file %s: %v".
Status WriteMetricsFile(std::string_view pattern, id::Round round, std::span<const measure::RoundMetrics> records,
                        bool whitespace);

// Removes the metrics files of earlier runs: every regular file of the
// pattern's directory whose name matches the pattern's last element, "*"
// standing for any run of characters (other characters match themselves).
// Refused, removing nothing: a "*" before the last element, a last element
// without "*" or made of "*" alone (it would match every file of the
// directory). Directories, symbolic links and other special files are left
// alone. An empty pattern (no metrics files configured) removes nothing. The
// first failure is returned and the remaining files stay.
Status ClearMetricsLogs(std::string_view pattern);

}  // namespace corvane::node
