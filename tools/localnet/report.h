// What a local network run prints at its end: the table of its rounds,
// the line of a run that went well, the text of one that failed.
#pragma once

#include <string>

#include "tools/localnet/runner.h"

namespace corvane::localrun {

// The line of a run that went well: rounds, rates and start-up time.
std::string SummaryText(const Report& report);

// The failure, every node's ending and the failed node's last log lines
// (`failedLogPath`: that node's log); `faultName` names the injected fault
// a kill-to-end time is measured from ("the kill", "the partition").
std::string FailureText(const Report& report, const std::string& faultName, const std::string& failedLogPath);

}  // namespace corvane::localrun
