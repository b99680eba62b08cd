// Counts every call a comms server answers, by method and result, and the
// calls refused for authentication, in the process's metrics registry:
//   corvane_grpc_calls_total{method="mixmessages.Node/PostPhase",code="OK"}
//   corvane_auth_refusals_total{method=...}
// A refusal is a call whose status carries the authentication failure
// text (every handler refuses an unauthenticated sender with it) or a
// failed AuthenticateToken. Installed on the server builder by
// StartCommServer.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <grpcpp/support/server_interceptor.h>

namespace corvane::connect {

std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> CallMetricsInterceptors();

// "mixmessages.Node/PostPhase" for "/mixmessages.Node/PostPhase".
std::string_view MethodLabel(std::string_view fullMethod);
// The status code's name as gRPC writes it ("OK", "UNKNOWN", ...).
const char* CodeName(int code);

}  // namespace corvane::connect
