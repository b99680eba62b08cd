// The node's unary endpoints over the wire: request bytes of any kind sent
// to every unary method of mixmessages.Node (AskOnline included) and of
// mixmessages.Generic on a node served in this process, as a peer's bytes
// reach it (gRPC's decoding, the receiver check, the strict unpacking of
// the envelope's Any, the hand-over to the handler).
//
// The first input byte picks the method, the rest is the request. The
// request is also decoded here, apart from the endpoint (protobuf's parser,
// then the strict Any unpacking that the any target fuzzes on its own).
// Properties: the handler runs exactly when the request
// decodes and its Any holds the method's type, and then sees the fields as
// decoded here (the endpoint's mapping of NonceRequest,
// RequestRegistrationConfirmation and Batch to the handler's arguments
// included); an unauthenticated request is never authenticated; a call
// the handler did not see fails.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "comms/mixmessages/mixmessages.h"
#include "comms/node/comms.h"
#include "fuzz.h"

namespace {

using corvane::fuzz::Check;
namespace mm = corvane::mixmessages;
namespace nc = corvane::nodecomms;

// What a handler saw: the method and its arguments as one text.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  bool authenticated = false;
  void Note(const std::string& method, const std::string& args, const nc::Auth& a) {
    std::lock_guard lock(mu);
    calls.emplace_back(method, args);
    authenticated = authenticated || a.IsAuthenticated;
  }
};

// The node and the caller's channel live for the whole run and are never
// destroyed: torn down among the static destructors they would race gRPC's
// own shutdown. Reachable from here, so the leak checker does not count
// them.
Seen* seen = nullptr;
nc::Comms* node = nullptr;
std::shared_ptr<grpc::Channel>* channelHolder = nullptr;

std::string ser(const google::protobuf::Message& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}
std::string slotsText(std::uint64_t round, const nc::Slots& slots) {
  std::string s = std::to_string(round) + ":";
  for (const auto& slot : slots) s += ser(slot) + "|";
  return s;
}

std::shared_ptr<nc::Implementation> recording() {
  auto impl = nc::NewImplementation();
  auto& f = impl->Functions;
  f.CreateNewRound = [](const mm::RoundInfo& m, const nc::Auth& a) {
    seen->Note("CreateNewRound", ser(m), a);
    return corvane::Ok();
  };
  f.PostNewBatch = [](const mm::Batch& m, const nc::Auth& a) {
    seen->Note("PostNewBatch", ser(m), a);
    return corvane::Ok();
  };
  f.FinishRealtime = [](const mm::RoundInfo& m, const nc::Auth& a) {
    seen->Note("FinishRealtime", ser(m), a);
    return corvane::Ok();
  };
  f.GetRoundBufferInfo = [](const nc::Auth& a) -> corvane::Result<std::int64_t> {
    seen->Note("GetRoundBufferInfo", "", a);
    return -1;
  };
  f.GetMeasure = [](const mm::RoundInfo& m, const nc::Auth& a) -> corvane::Result<mm::RoundMetrics> {
    seen->Note("GetMeasure", ser(m), a);
    return mm::RoundMetrics();
  };
  f.PostPhase = [](const mm::Batch& m, const nc::Auth& a) {
    seen->Note("PostPhase", ser(m), a);
    return corvane::Ok();
  };
  f.PostRoundPublicKey = [](const mm::RoundPublicKey& m, const nc::Auth& a) {
    seen->Note("PostRoundPublicKey", ser(m), a);
    return corvane::Ok();
  };
  f.RequestNonce = [](const std::string& salt, const std::string& key, const std::string& dh,
                      const std::string& serverSig, const std::string& reqSig,
                      const nc::Auth& a) -> corvane::Result<nc::NonceAnswer> {
    seen->Note("RequestNonce", salt + "|" + key + "|" + dh + "|" + serverSig + "|" + reqSig, a);
    return nc::NonceAnswer{"nonce", "dh"};
  };
  f.ConfirmRegistration = [](const std::string& user, const std::string& sig,
                             const nc::Auth& a) -> corvane::Result<std::string> {
    seen->Note("ConfirmRegistration", user + "|" + sig, a);
    return std::string();
  };
  f.PostPrecompResult = [](std::uint64_t round, const nc::Slots& slots, const nc::Auth& a) {
    seen->Note("PostPrecompResult", slotsText(round, slots), a);
    return corvane::Ok();
  };
  f.GetCompletedBatch = [](const nc::Auth& a) -> corvane::Result<mm::Batch> {
    seen->Note("GetCompletedBatch", "", a);
    return mm::Batch();
  };
  f.Poll = [](const mm::ServerPoll& m, const nc::Auth& a) -> corvane::Result<mm::ServerPollResponse> {
    seen->Note("Poll", ser(m), a);
    return mm::ServerPollResponse();
  };
  f.SendRoundTripPing = [](const mm::RoundTripPing& m, const nc::Auth& a) {
    seen->Note("SendRoundTripPing", ser(m), a);
    return corvane::Ok();
  };
  f.AskOnline = [](const nc::CallEnded&, bool known) {
    seen->Note("AskOnline", known ? "known" : "", nc::Auth{false, nullptr});
    return corvane::Ok();
  };
  return impl;
}

// The arguments the handler of `method` must see for the inner message
// `inner` (already unpacked into its type).
template <typename T>
std::optional<std::string> expectedArgs(const std::string& method, const mm::AuthenticatedMessage& env) {
  T m;
  if (!mm::UnpackAnyTo(env.message(), m)) return std::nullopt;
  if constexpr (std::is_same_v<T, mm::NonceRequest>) {
    return m.salt() + "|" + m.clientrsapubkey() + "|" + m.clientdhpubkey() + "|" +
           m.clientsignedbyserver().signature() + "|" + m.requestsignature().signature();
  } else if constexpr (std::is_same_v<T, mm::RequestRegistrationConfirmation>) {
    return m.userid() + "|" + m.noncesignedbyclient().signature();
  } else if constexpr (std::is_same_v<T, mm::Batch>) {
    if (method == "PostPrecompResult") return slotsText(m.has_round() ? m.round().id() : 0, m.slots());
    return ser(m);
  } else {
    return ser(m);
  }
}

struct Method {
  const char* service;
  const char* name;
  // The handler's arguments for a request that decodes, or nothing when
  // the endpoint must refuse it before the handler.
  std::optional<std::string> (*expect)(const std::string&, const mm::AuthenticatedMessage&);
  bool enveloped = true;
  bool reachesHandler = true;
};

template <typename T>
std::optional<std::string> unpack(const std::string& method, const mm::AuthenticatedMessage& env) {
  return expectedArgs<T>(method, env);
}
std::optional<std::string> noMessage(const std::string&, const mm::AuthenticatedMessage&) { return ""; }

const std::vector<Method>& methods() {
  static const std::vector<Method> all = {
      {"Node", "CreateNewRound", unpack<mm::RoundInfo>},
      {"Node", "PostNewBatch", unpack<mm::Batch>},
      {"Node", "FinishRealtime", unpack<mm::RoundInfo>},
      {"Node", "PostPhase", unpack<mm::Batch>},
      {"Node", "GetRoundBufferInfo", noMessage},
      {"Node", "PostRoundPublicKey", unpack<mm::RoundPublicKey>},
      {"Node", "RequestNonce", unpack<mm::NonceRequest>},
      {"Node", "ConfirmRegistration", unpack<mm::RequestRegistrationConfirmation>},
      {"Node", "PostPrecompResult", unpack<mm::Batch>},
      {"Node", "GetCompletedBatch", noMessage},
      {"Node", "GetMeasure", unpack<mm::RoundInfo>},
      {"Node", "Poll", unpack<mm::ServerPoll>},
      {"Node", "SendRoundTripPing", unpack<mm::RoundTripPing>},
      {"Node", "AskOnline", nullptr, false},
      {"Generic", "RequestToken", nullptr, false, false},
      {"Generic", "AuthenticateToken", nullptr, true, false},
  };
  return all;
}

grpc::Status call(const std::string& path, const std::string& body) {
  grpc::GenericStub stub(*channelHolder);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  return done.get_future().get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  seen = new Seen;
  node = std::make_unique<nc::Comms>(recording()).release();
  // Plaintext: the decoding is the same, each input costs less.
  auto st = node->Start("node", "127.0.0.1:0", "", "");
  if (!st) corvane::fuzz::Broken("the node's server did not start");
  channelHolder = new std::shared_ptr<grpc::Channel>(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(node->GetListeningPort()), grpc::InsecureChannelCredentials()));
  if (!(*channelHolder)->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
    corvane::fuzz::Broken("could not reach the node's server");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  const Method& m = methods()[in.Byte() % methods().size()];
  const std::string body = in.Rest();
  {
    std::lock_guard lock(seen->mu);
    seen->calls.clear();
    seen->authenticated = false;
  }
  const std::string path = std::string("/mixmessages.") + m.service + "/" + m.name;
  const grpc::Status status = call(path, body);

  std::vector<std::pair<std::string, std::string>> calls;
  bool authenticated = false;
  {
    std::lock_guard lock(seen->mu);
    calls = seen->calls;
    authenticated = seen->authenticated;
  }
  Check(!authenticated, "a request without a token was authenticated");
  Check(calls.size() <= 1, "one request reached a handler twice");
  if (!m.reachesHandler) {
    Check(calls.empty(), "a Generic call reached a Node handler");
    Check(node->GetHost("node") == nullptr || !node->GetHost("node")->IsDynamicHost(),
          "a token handshake made a dynamic host of the node's own identifier");
    return 0;
  }
  if (!m.enveloped) {  // AskOnline: a bare Ping
    mm::Ping ping;
    const bool decodes = ping.ParseFromString(body);
    Check(decodes == !calls.empty(), "AskOnline's handler ran for a request that does not decode, or not at all");
    if (!calls.empty()) Check(calls[0].second.empty(), "a caller with no host and no header was known");
    return 0;
  }
  mm::AuthenticatedMessage env;
  std::optional<std::string> want;
  if (env.ParseFromString(body)) want = m.expect(m.name, env);
  if (!want) {
    Check(calls.empty(), std::string(m.name) + ": the handler ran for a request the endpoint must refuse");
    Check(!status.ok(), std::string(m.name) + ": a refused request answered success");
    return 0;
  }
  Check(calls.size() == 1, std::string(m.name) + ": a request that decodes did not reach its handler");
  Check(calls[0].first == m.name, std::string(m.name) + ": the request reached another handler");
  Check(calls[0].second == *want, std::string(m.name) + ": the handler saw other fields than the request holds");
  return 0;
}
