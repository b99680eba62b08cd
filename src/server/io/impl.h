// The node's handler of incoming requests: the comms' placeholder
// implementation with the node's protocol handlers in place. Each wired
// function calls its handler with the instance, the request and its Auth,
// logs a failure at ERROR with the handler's line, and returns the
// handler's result unchanged.
//
// Every function is wired except CreateNewRound, GetRoundBufferInfo and
// GetCompletedBatch, which keep the placeholders.
#pragma once

#include <memory>

#include "comms/node/handler.h"
#include "server/internal/instance/instance.h"

namespace corvane::io {

// The instance must outlive the implementation's use by the comms.
std::shared_ptr<nodecomms::Implementation> NewImplementation(internal::Instance& instance);

}  // namespace corvane::io
