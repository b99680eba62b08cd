// The checks of a local network's options, made before anything starts.
#pragma once

#include "base/error.h"
#include "tools/localnet/runner.h"

namespace corvane::localrun {

// The first option out of range, as the error's text.
Status ValidateOptions(const Options& o);

}  // namespace corvane::localrun
