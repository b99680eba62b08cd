// The start-up answers of the permissioning server as the node's client
// reads them over the wire: the answer to RegisterNode (an Ack), to PollNdf
// (an NDF, read by RetrieveNdf) and to Poll (a PermissionPollResponse), from
// a permissioning stand-in served in this process that answers with what
// the input holds.
//
// Input: for each of the three calls a status byte (0 answers OK, any
// other value fails the call with that code and a text from the input) and
// the answer's bytes (parsed by protobuf; bytes that do not parse answer an
// empty message). Properties: RegisterNode succeeds exactly when the call
// does; RetrieveNdf returns the answer's document text exactly (nothing for
// an empty one), keeps asking only while the text says "Permissioning
// server does not have an ndf to give" and otherwise fails with "Failed to
// get ndf from permissioning: " and the call's text; the poll answer
// arrives equal to what was sent.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "comms/mixmessages/mixmessages.h"
#include "comms/node/comms.h"
#include "fuzz.h"

namespace {

using corvane::fuzz::Check;
namespace mm = corvane::mixmessages;
namespace nc = corvane::nodecomms;

struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string text;
  std::string bytes;
};

struct Answers {
  std::mutex mu;
  Answer registration, ndf, poll;
  int ndfCalls = 0;
};

class Permissioning final : public mm::Registration::Service {
 public:
  explicit Permissioning(Answers& a) : a_(a) {}
  grpc::Status RegisterNode(grpc::ServerContext*, const mm::NodeRegistration*, mm::Ack* resp) override {
    return answer(a_.registration, resp);
  }
  grpc::Status PollNdf(grpc::ServerContext*, const mm::AuthenticatedMessage*, mm::NDF* resp) override {
    {
      std::lock_guard lock(a_.mu);
      ++a_.ndfCalls;
    }
    return answer(a_.ndf, resp);
  }
  grpc::Status Poll(grpc::ServerContext*, const mm::AuthenticatedMessage*, mm::PermissionPollResponse* resp) override {
    return answer(a_.poll, resp);
  }

 private:
  grpc::Status answer(const Answer& from, google::protobuf::Message* resp) {
    std::lock_guard lock(a_.mu);
    if (from.code != grpc::StatusCode::OK) return grpc::Status(from.code, from.text);
    if (!resp->ParseFromString(from.bytes)) resp->Clear();
    return grpc::Status::OK;
  }
  Answers& a_;
};

// Every object here lives for the whole run and is never destroyed (torn
// down among the static destructors it would race gRPC's own shutdown).
struct World {
  Answers answers;
  Permissioning service{answers};
  corvane::connect::ProtoComms perm;
  nc::Comms node{nc::NewImplementation()};
  nc::HostPtr host;
};
World* world = nullptr;

Answer answerOf(corvane::fuzz::Input& in) {
  Answer a;
  const std::uint8_t code = in.Byte() % 17;
  // UNKNOWN and the others; a code past 16 would not be a status.
  a.code = static_cast<grpc::StatusCode>(code);
  a.text = in.Part(64);
  a.bytes = in.Part(1024);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  world = new World;
  if (!world->perm.StartCommServer("Permissioning", "127.0.0.1:0", "", "", {&world->service})) {
    corvane::fuzz::Broken("the permissioning stand-in did not start");
  }
  if (!world->node.Start("node", "127.0.0.1:0", "", "")) corvane::fuzz::Broken("the node did not start");
  world->node.DisableAuth();
  auto h = world->node.AddHost("Permissioning", "127.0.0.1:" + std::to_string(world->perm.GetListeningPort()), "",
                               true, false);
  if (!h) corvane::fuzz::Broken("no permissioning host");
  world->host = *h;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  Answer reg = answerOf(in), ndf = answerOf(in), poll = answerOf(in);
  {
    std::lock_guard lock(world->answers.mu);
    world->answers.registration = reg;
    world->answers.ndf = ndf;
    world->answers.poll = poll;
    world->answers.ndfCalls = 0;
  }

  auto registered = world->node.SendNodeRegistration(world->host, mm::NodeRegistration());
  Check(registered.has_value() == (reg.code == grpc::StatusCode::OK), "RegisterNode's outcome is not the call's");

  // One request only: the retry loop is ended after its first refusal.
  auto got = world->node.RetrieveNdf(std::nullopt, [] { return false; });
  {
    std::lock_guard lock(world->answers.mu);
    Check(world->answers.ndfCalls == 1, "RetrieveNdf asked again although told to stop");
  }
  if (ndf.code == grpc::StatusCode::OK) {
    mm::NDF sent;
    if (!sent.ParseFromString(ndf.bytes)) sent.Clear();
    Check(got.has_value(), "RetrieveNdf failed on an answer");
    if (sent.ndf().empty()) {
      Check(!got->has_value(), "RetrieveNdf made up a document");
    } else {
      Check(got->has_value() && **got == sent.ndf(), "RetrieveNdf returned another document text");
    }
  } else {
    Check(!got.has_value(), "RetrieveNdf passed a failed call as an answer");
    const std::string text = got.error().Text();
    Check(text.rfind("Failed to get ndf from permissioning: ", 0) == 0, "RetrieveNdf's failure lost its prefix");
  }

  auto polled = world->node.SendPoll(world->host, mm::PermissioningPoll());
  if (poll.code == grpc::StatusCode::OK) {
    mm::PermissionPollResponse sent;
    if (!sent.ParseFromString(poll.bytes)) sent.Clear();
    Check(polled.has_value(), "a poll answer was refused");
    Check(google::protobuf::util::MessageDifferencer::Equals(*polled, sent), "the poll answer arrived changed");
  } else {
    Check(!polled.has_value(), "a failed poll passed as an answer");
  }
  return 0;
}
