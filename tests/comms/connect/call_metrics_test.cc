// What a comms server counts of the calls it answers, and its standard
// health service, over real gRPC and TLS on 127.0.0.1.
#include "comms/connect/call_metrics.h"

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>

#include "comms/connect/comms.h"
#include "crypto/tls/tls.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "primitives/metrics/metrics.h"
#include "testing/certs.h"

namespace corvane::connect {
namespace {

using HealthResponse = grpc::health::v1::HealthCheckResponse;

// The value of one sample line of the process registry (0 when absent).
double sample(const std::string& line) {
  // The search text starts with a newline and ends with a space, so the name must fill a whole
  // line up to its value; a longer series name with the same beginning does not match. The 2 added
  // to the length skips those two characters, leaving stod at the number.
  const std::string out = metrics::Default().Render();
  auto pos = out.find("\n" + line + " ");
  if (pos == std::string::npos) return 0;
  return std::stod(out.substr(pos + line.size() + 2));
}

// A running server and a client channel to it. The channel is built last because port 0 lets the
// system pick the port, which is known only once the server listens. The server's own certificate
// is the client's trust root.
struct Served {
  Served() : ident(testing::MakeTestIdentity("m.corvane.test")) {
    Timing t;
    t.ShutdownGrace = std::chrono::seconds(1);
    t.ShutdownWait = std::chrono::milliseconds(0);
    comms = std::make_unique<ProtoComms>(t);
    auto st = comms->StartCommServer("m", "127.0.0.1:0", ident.CertPem, ident.KeyPem, {});
    EXPECT_TRUE(st) << st.error().Text();
    auto creds = tls::NewCredentialsFromPEM(ident.CertPem, ident.DNSName).value();
    grpc::ChannelArguments args;
    creds.Apply(args);
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(comms->GetListeningPort()), creds.Creds, args);
  }
  ~Served() { comms->Shutdown(); }
  testing::TestIdentity ident;
  std::unique_ptr<ProtoComms> comms;
  std::shared_ptr<grpc::Channel> channel;
};

// An RPC that fails gives nullopt, which compares unequal to every serving status, so callers can
// compare the result directly. The deadline turns a server that does not answer into such a
// failure after five seconds.
std::optional<HealthResponse::ServingStatus> health(const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = grpc::health::v1::Health::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  HealthResponse resp;
  if (!stub->Check(&ctx, grpc::health::v1::HealthCheckRequest(), &resp).ok()) return std::nullopt;
  return resp.status();
}

TEST(CallMetrics, CountsCallsByMethodAndCodeAndTheRefusals) {
  Served s;
  const std::string ok = "corvane_grpc_calls_total{method=\"mixmessages.Generic/RequestToken\",code=\"OK\"}";
  const std::string refusedCall =
      "corvane_grpc_calls_total{method=\"mixmessages.Generic/AuthenticateToken\",code=\"UNKNOWN\"}";
  const std::string refusal = "corvane_auth_refusals_total{method=\"mixmessages.Generic/AuthenticateToken\"}";
  // The registry is shared by the whole process and may already hold counts from other tests, so
  // the values before the calls are kept and only differences are checked.
  const double ok0 = sample(ok), refusedCall0 = sample(refusedCall), refusal0 = sample(refusal);

  mixmessages::Generic::Stub stub(s.channel);
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    mixmessages::AssignToken resp;
    ASSERT_TRUE(stub.RequestToken(&ctx, mixmessages::Ping(), &resp).ok());
  }
  {
    // A token handshake from nobody the server knows, unsigned: refused.
    grpc::ClientContext ctx;
    mixmessages::AuthenticatedMessage env;
    env.set_id("stranger");
    mixmessages::Ack ack;
    // This one call must move two counters: the calls counter under code UNKNOWN and the refusals
    // counter, each by exactly 1.
    EXPECT_FALSE(stub.AuthenticateToken(&ctx, env, &ack).ok());
  }
  EXPECT_EQ(sample(ok) - ok0, 3);
  EXPECT_EQ(sample(refusedCall) - refusedCall0, 1);
  EXPECT_EQ(sample(refusal) - refusal0, 1);
}

// A method no service has, named by the caller, is not a label of its
// own: callers cannot grow the registry.
TEST(CallMetrics, UnknownMethodsAreNoLabelsOfTheirOwn) {
  Served s;
  grpc::GenericStub generic(s.channel);
  grpc::CompletionQueue cq;
  for (const char* method : {"/evil.Service/Grow1", "/evil.Service/Grow2"}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::ByteBuffer req, resp;
    grpc::Status st;
    auto call = generic.PrepareUnaryCall(&ctx, method, req, &cq);
    call->StartCall();
    // Finish writes into resp and st when the operation completes, so the wait on cq below must
    // come before they and ctx leave scope at the end of the iteration.
    call->Finish(&resp, &st, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  // gRPC requires a completion queue to be shut down and drained before it is destroyed; the empty
  // loop below takes whatever is left until Next returns false.
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  EXPECT_EQ(metrics::Default().Render().find("evil."), std::string::npos);
  EXPECT_EQ(MethodLabel("/mixmessages.Node/Poll"), "mixmessages.Node/Poll");
  EXPECT_STREQ(CodeName(8), "RESOURCE_EXHAUSTED");
  // 99 is no gRPC status code, so it shares the text of UNKNOWN.
  EXPECT_STREQ(CodeName(99), "UNKNOWN");
}

TEST(Health, NotServingUntilTheOwnerSaysSo) {
  Served s;
  EXPECT_EQ(health(s.channel), HealthResponse::NOT_SERVING);
  s.comms->SetServing(true);
  EXPECT_EQ(health(s.channel), HealthResponse::SERVING);
  EXPECT_TRUE(s.comms->Serving());
  s.comms->SetServing(false);
  EXPECT_EQ(health(s.channel), HealthResponse::NOT_SERVING);
  s.comms->SetServing(true);
  s.comms->Shutdown();
  EXPECT_FALSE(s.comms->Serving());
  // Nothing is asserted after this call: it only has to return. The destructor then calls Shutdown
  // a second time, so a repeated Shutdown must be harmless too.
  s.comms->SetServing(true);  // after the stop: kept, applied to nothing
}

}  // namespace
}  // namespace corvane::connect
