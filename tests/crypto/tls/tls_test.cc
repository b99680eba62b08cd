/*
 * Checks how PEM certificates are loaded, how their RSA key is taken out, and how gRPC client
 * credentials are built from them. The first tests compare keys, error texts and log lines; the
 * last one makes real TLS calls to a server on the loopback address. Tests that look at log output
 * create a LogCapture before the calls they watch, because it redirects the logger's shared stream
 * and threshold for as long as it lives.
 */
#include "crypto/tls/tls.h"

#include <cstdio>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "comms/mixmessages/mixmessages.h"
#include "crypto/signature/fixtures.h"
#include "primitives/log/log.h"

namespace corvane::tls {
namespace {

using testfixtures::ReadTestdata;

// Collects what the logger writes to standard output while it lives.
class LogCapture {
 public:
  // The old threshold is read in the initializer list, before the body sets Warn; read any later,
  // the destructor would put Warn back instead.
  LogCapture() : file_(std::tmpfile()), out_(log::StdoutThreshold()) {
    log::SetStdoutStream(file_);
    log::SetStdoutThreshold(log::Level::Warn);
  }
  // The logger is pointed back at stdout before the file is closed, so it never holds a closed
  // stream.
  ~LogCapture() {
    log::SetStdoutStream(stdout);
    log::SetStdoutThreshold(out_);
    std::fclose(file_);
  }
  // Flushing brings buffered lines into the file before it is read from the start. Reading to the
  // end leaves the position there, so later log lines are appended and each call returns
  // everything since construction.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* file_;
  log::Level out_;
};

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(Certificates, LoadAndTakeTheRsaKey) {
  auto cert = LoadCertificate(ReadTestdata("rsa_cert.pem"));
  ASSERT_TRUE(cert) << cert.error().Text();
  auto key = cert->GetRSAPublicKey();
  ASSERT_TRUE(key);
  auto want = rsa::LoadPublicKeyFromPem(ReadTestdata("rsa_public.pem"));
  EXPECT_EQ(key->GetN().Cmp(want->GetN()), 0);
  // The certificate hands back the PEM text it was loaded from, byte for byte.
  EXPECT_EQ(cert->Pem(), ReadTestdata("rsa_cert.pem"));

  auto direct = NewPublicKeyFromPEM(ReadTestdata("rsa_cert.pem"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->GetN().Cmp(want->GetN()), 0);
  // Only the first block counts.
  auto first = NewPublicKeyFromPEM(ReadTestdata("two_certs.pem"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetN().Cmp(want->GetN()), 0);
}

TEST(Certificates, BadInput) {
  LogCapture logs;
  EXPECT_EQ(LoadCertificate("no pem here").error().Text(), "decoding PEM Failed");
  EXPECT_EQ(NewPublicKeyFromPEM("").error().Text(), "decoding PEM Failed");
  // A key block where the certificate should be.
  auto notCert = LoadCertificate(ReadTestdata("rsa_public.pem"));
  ASSERT_FALSE(notCert);
  EXPECT_TRUE(notCert.error().Text().starts_with("x509: could not parse certificate")) << notCert.error().Text();
  auto pk = NewPublicKeyFromPEM(ReadTestdata("rsa_public.pem"));
  ASSERT_FALSE(pk);
  // Four calls have failed by now, but one ERROR line is expected. The next check ties it to a
  // block that was found and did not parse, so input without any PEM block is not logged.
  EXPECT_EQ(count(logs.Text(), "ERROR"), 1u);
  EXPECT_NE(logs.Text().find("Error parsing PEM into certificate: x509: could not parse certificate"),
            std::string::npos);
  // A certificate whose key is not RSA.
  auto ec = NewPublicKeyFromPEM(ReadTestdata("ec_cert.pem"));
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Text(), "certificate public key is not an RSA key");
  // The same certificate loads without error; the key type matters only once an RSA key is asked
  // for.
  ASSERT_TRUE(LoadCertificate(ReadTestdata("ec_cert.pem")));
  // A truncated certificate.
  std::string c = ReadTestdata("rsa_cert.pem");
  // Keeps the header line and four lines of 64 Base64 characters plus newline, 65 each, then
  // closes the block. The PEM framing and the Base64 stay well formed, 256 characters or 192
  // bytes, so the failure has to come from the cut certificate data.
  std::string cut = c.substr(0, c.find('\n') + 1 + 65 * 4) + "-----END CERTIFICATE-----\n";
  EXPECT_FALSE(LoadCertificate(cut));
}

TEST(Credentials, EmptyOverrideWarnsOnceAndStillWorks) {
  LogCapture logs;
  auto creds = NewCredentialsFromPEM(ReadTestdata("rsa_cert.pem"), "");
  ASSERT_TRUE(creds);
  EXPECT_TRUE(creds->Creds);
  EXPECT_EQ(count(logs.Text(), "WARN"), 1u);
  EXPECT_EQ(count(logs.Text(), "Failure to provide name override can result in TLS connection timeouts"), 1u);
  ASSERT_TRUE(NewCredentialsFromPEM(ReadTestdata("rsa_cert.pem"), ""));
  // The warning comes once per call, not once per process: the second call raises the count to 2,
  // and the call with a name leaves it there.
  EXPECT_EQ(count(logs.Text(), "WARN"), 2u);
  ASSERT_TRUE(NewCredentialsFromPEM(ReadTestdata("rsa_cert.pem"), "node.corvane.test"));
  EXPECT_EQ(count(logs.Text(), "WARN"), 2u);
}

TEST(Credentials, NoCertificateFails) {
  // The last two inputs are valid PEM, but they hold keys and no certificate, so they must fail
  // just as empty text does.
  for (const std::string& pem : {std::string(""), std::string("garbage"), ReadTestdata("rsa_public.pem"),
                                ReadTestdata("rsa_pkcs1.pem")}) {
    // A new capture for each input keeps the ERROR line of one round from satisfying the checks of
    // the next.
    LogCapture logs;
    auto creds = NewCredentialsFromPEM(pem, "x");
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().Text(), "failed to append cert to pool");
    EXPECT_NE(logs.Text().find("ERROR"), std::string::npos);
    EXPECT_NE(logs.Text().find("Error appending certs to cert pool: "), std::string::npos);
  }
  // Blocks that do not parse, or are not PEM at all (bad Base64), are
  // skipped; the certificates among them count.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAB!!CD\n-----END CERTIFICATE-----\n";
  auto mixed =
      NewCredentialsFromPEM(broken + ReadTestdata("rsa_public.pem") + broken + ReadTestdata("two_certs.pem"), "x");
  ASSERT_TRUE(mixed);
  // Skipped blocks leave no trace in RootsPem, and both certificates are kept, while
  // NewPublicKeyFromPEM uses the first block alone.
  EXPECT_EQ(mixed->RootsPem, ReadTestdata("two_certs.pem"));
}

// A server with the node's certificate; the client trusts what it is given.
class TokenService final : public mixmessages::Generic::Service {
  grpc::Status RequestToken(grpc::ServerContext*, const mixmessages::Ping*,
                            mixmessages::AssignToken* out) override {
    out->set_token("token");
    return grpc::Status::OK;
  }
};

TEST(Credentials, TrustExactlyTheGivenCertificateOverTls) {
  // The builder stores just a pointer to the service, so it is declared before the server and
  // outlives it.
  TokenService service;
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({ReadTestdata("rsa_pkcs1.pem"), ReadTestdata("rsa_cert.pem")});
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. The number is written to port by BuildAndStart, so
  // it can't be read earlier.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);

  // Makes one call on a new channel with the given roots and expected server name. The result is
  // true only if the call succeeds and the token arrives.
  auto call = [&](const std::string& roots, const std::string& name) {
    auto creds = NewCredentialsFromPEM(roots, name);
    EXPECT_TRUE(creds);
    grpc::ChannelArguments args;
    // The arguments are read when the channel is created, so Apply has to come first.
    creds->Apply(args);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds->Creds, args);
    auto stub = mixmessages::Generic::NewStub(channel);
    grpc::ClientContext ctx;
    // Keeps a connection that never completes its handshake from hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    mixmessages::AssignToken out;
    auto st = stub->RequestToken(&ctx, mixmessages::Ping(), &out);
    return st.ok() && out.token() == "token";
  };
  EXPECT_TRUE(call(ReadTestdata("rsa_cert.pem"), "node.corvane.test"));
  EXPECT_TRUE(call(ReadTestdata("two_certs.pem"), "node.corvane.test"));
  // Here the name matches but the server's certificate is not among the roots; in the next call
  // the root matches and the name does not. Each mismatch alone must stop the call.
  EXPECT_FALSE(call(ReadTestdata("other_cert.pem"), "node.corvane.test"));
  EXPECT_FALSE(call(ReadTestdata("rsa_cert.pem"), "other.corvane.test"));
  server->Shutdown();
}

}  // namespace
}  // namespace corvane::tls
