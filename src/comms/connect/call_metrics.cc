/*
 * Counts finished gRPC calls and authentication refusals by way of a server interceptor. For each
 * call the factory turns the method path into a bounded label and gives it to a new interceptor,
 * which reads the status just before it is sent and increments the counters. The counter families
 * are created on first use and then shared, as is the mutex-guarded set of labels already handed
 * out. MethodLabel and CodeName keep no state and supply the label values.
 */
#include "comms/connect/call_metrics.h"

#include <mutex>
#include <set>
#include <string>

#include "comms/connect/comms.h"
#include "primitives/metrics/metrics.h"

namespace corvane::connect {
namespace {

metrics::Family<metrics::Counter>& calls() {
  // The static is initialised once, even when several threads arrive together. Values passed to
  // With must follow the label order given here: method, then code.
  static auto& f = metrics::Default().Counters("corvane_grpc_calls_total",
                                               "gRPC calls answered by the node, by method and status code",
                                               {"method", "code"});
  return f;
}

metrics::Family<metrics::Counter>& refusals() {
  static auto& f = metrics::Default().Counters(
      "corvane_auth_refusals_total", "Calls refused because the sender did not authenticate, by method", {"method"});
  return f;
}

// A caller chooses the method name it sends, and gRPC may run the
// interceptors for a method no service knows: names outside the node's
// services, and any past a fixed number of distinct ones, count as
// "other", so a caller cannot grow the registry.
std::string boundedLabel(std::string_view method) {
  static constexpr std::size_t kMaxMethods = 100;
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  const bool known = method.starts_with("mixmessages.") || method.starts_with("grpc.health.v1.") ||
                     method.starts_with("grpc.reflection.");
  // Unknown names return before the lock is taken, so they neither wait for it nor use up a place
  // in `seen`.
  if (!known) return "other";
  std::lock_guard lock(mu);
  // Tested before the limit, so a name already recorded keeps its own label when the set is full:
  // with 100 names stored, those 100 still count separately and the 101st becomes "other".
  if (seen.contains(method)) return std::string(method);
  if (seen.size() >= kMaxMethods) return "other";
  return *seen.emplace(method).first;
}

class CallMetrics final : public grpc::experimental::Interceptor {
 public:
  explicit CallMetrics(std::string method) : method_(std::move(method)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // gRPC runs an interceptor at several points of one call; acting only where the status goes
    // out counts an answered call once, with its final code.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status s = methods->GetSendStatus();
      calls().With({method_, CodeName(s.error_code())}).Inc();
      // A failed AuthenticateToken counts as a refusal whatever its message says; other methods
      // are recognised by the failure text.
      const bool tokenRefused = !s.ok() && method_.ends_with("/AuthenticateToken");
      if (tokenRefused || (!s.ok() && s.error_message().find(kAuthFailure) != std::string::npos)) {
        refusals().With({method_}).Inc();
      }
    }
    // Needed at every hook point, counted or not: without it gRPC would not carry on with the
    // call.
    methods->Proceed();
  }

 private:
  std::string method_;
};

class CallMetricsFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // gRPC owns the interceptor it is handed and deletes it with the call.
    return new CallMetrics(boundedLabel(MethodLabel(info->method() ? info->method() : "")));
  }
};

}  // namespace

std::string_view MethodLabel(std::string_view fullMethod) {
  // Drops one leading slash at most. The result is a view into the caller's text and must not
  // outlive it.
  if (!fullMethod.empty() && fullMethod.front() == '/') fullMethod.remove_prefix(1);
  return fullMethod;
}

const char* CodeName(int code) {
  // Indexed by the numeric gRPC status code, so the order is fixed: 0 is "OK", 5 is "NOT_FOUND",
  // 16 is "UNAUTHENTICATED".
  static const char* const names[] = {"OK",
                                      "CANCELLED",
                                      "UNKNOWN",
                                      "INVALID_ARGUMENT",
                                      "DEADLINE_EXCEEDED",
                                      "NOT_FOUND",
                                      "ALREADY_EXISTS",
                                      "PERMISSION_DENIED",
                                      "RESOURCE_EXHAUSTED",
                                      "FAILED_PRECONDITION",
                                      "ABORTED",
                                      "OUT_OF_RANGE",
                                      "UNIMPLEMENTED",
                                      "INTERNAL",
                                      "UNAVAILABLE",
                                      "DATA_LOSS",
                                      "UNAUTHENTICATED"};
  if (code < 0 || code >= static_cast<int>(std::size(names))) return "UNKNOWN";
  return names[code];
}

std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> CallMetricsInterceptors() {
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> v;
  v.push_back(std::make_unique<CallMetricsFactory>());
  return v;
}

}  // namespace corvane::connect
