// Lists the services of a server through gRPC server reflection (v1alpha),
// one name a line. A program of its own: it compiles reflection.proto,
// which a process that links the reflection library must not do.
//   reflection_client <address> <certificate file> <server name>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "testing/grpc_tsan.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: reflection_client <address> <certificate file> <server name>\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream pem;
  pem << in.rdbuf();
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = pem.str();
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(argv[3]);
  auto channel = grpc::CreateCustomChannel(argv[1], grpc::SslCredentials(opts), args);
  auto stub = grpc::reflection::v1alpha::ServerReflection::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto stream = stub->ServerReflectionInfo(&ctx);
  grpc::reflection::v1alpha::ServerReflectionRequest req;
  req.set_list_services("");
  if (!stream->Write(req)) {
    std::cerr << "write failed\n";
  }
  stream->WritesDone();
  grpc::reflection::v1alpha::ServerReflectionResponse resp;
  while (stream->Read(&resp)) {
    for (const auto& s : resp.list_services_response().service()) std::cout << s.name() << "\n";
  }
  auto status = stream->Finish();
  if (!status.ok()) {
    std::cerr << "reflection failed: " << status.error_message() << "\n";
    return 1;
  }
  return 0;
}
