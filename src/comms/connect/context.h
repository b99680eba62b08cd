// Call contexts of the comms: one with a deadline for dial attempts and
// unary calls, one without for streams.
#pragma once

#include <chrono>
#include <memory>

#include <grpcpp/client_context.h>

namespace corvane::connect {

// Logs "Timing out in: <duration>" at DEBUG and returns a context whose
// deadline is `timeout` from now (saturating). Cancel it with TryCancel().
std::unique_ptr<grpc::ClientContext> ConnectionContext(std::chrono::milliseconds timeout);

// A context without deadline; cancel it with TryCancel().
std::unique_ptr<grpc::ClientContext> StreamingContext();

// now + timeout on the system clock, saturated at the clock's maximum.
std::chrono::system_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout);

// The Go-style text of a duration ("2s", "1.5s", "300ms").
std::string DurationText(std::chrono::milliseconds d);

}  // namespace corvane::connect
