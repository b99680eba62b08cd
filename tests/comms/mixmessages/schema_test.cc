// The wire contract: every message with its field numbers, types and names,
// and every service method with its request and response, as the other
// parties of the network expect them.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "comms/mixmessages/mixmessages.h"

namespace corvane::mixmessages {
namespace {

using google::protobuf::FieldDescriptor;

// Each value is exactly what describe() returns for the message: "number type name" entries joined
// by "; " in declaration order. Types of this package appear without their prefix, while
// google.protobuf.Any keeps its full name. A message without fields, such as Ping, maps to the
// empty string. The order of the entries in this table does not matter, since the test looks them
// up by name.
const std::map<std::string, std::string> kMessages = {
    {"AuthenticatedMessage",
     "1 string ID; 2 bytes Signature; 3 bytes Token; 4 ClientID Client; 5 google.protobuf.Any Message"},
    {"ClientID", "1 bytes Salt; 2 string PublicKey"},
    {"AssignToken", "1 bytes Token"},
    {"Ping", ""},
    {"Ack", "1 string Error"},
    {"RSASignature", "1 bytes Nonce; 2 bytes Signature"},
    {"RoundInfo",
     "1 uint64 ID; 2 uint64 UpdateID; 3 uint32 State; 4 uint32 BatchSize; 5 repeated string Topology; "
     "6 repeated uint64 Timestamps; 7 repeated RoundError Errors; 8 RSASignature Signature"},
    {"RoundError", "1 string Error; 2 RSASignature Signature"},
    {"Slot",
     "1 uint32 Index; 2 bytes EncryptedPayloadAKeys; 3 bytes EncryptedPayloadBKeys; "
     "4 bytes PartialPayloadACypherText; 5 bytes PartialPayloadBCypherText; "
     "6 bytes PartialRoundPublicCypherKey; 7 bytes SenderID; 8 bytes PayloadA; 9 bytes PayloadB; "
     "10 bytes Salt; 11 repeated bytes KMACs"},
    {"Batch", "1 RoundInfo Round; 2 int32 FromPhase; 3 repeated Slot slots"},
    {"BatchInfo", "1 RoundInfo Round; 2 int32 FromPhase; 3 uint32 BatchSize"},
    {"RoundPublicKey", "1 RoundInfo Round; 2 bytes Key"},
    {"RoundBufferInfo", "1 uint32 RoundBufferSize"},
    {"RoundMetrics", "1 string RoundMetricJSON"},
    {"RoundTripPing", "1 google.protobuf.Any Payload; 2 RoundInfo Round"},
    {"ServerPoll", "1 NDFHash Full; 2 NDFHash Partial; 3 uint64 LastUpdate; 4 string Error"},
    {"ServerPollResponse",
     "1 bytes Id; 2 NDF FullNDF; 3 NDF PartialNDF; 4 repeated RoundInfo Updates; "
     "5 RoundInfo BatchRequest; 6 repeated Slot slots"},
    {"NDFHash", "1 bytes Hash"},
    {"NDF", "1 bytes Ndf; 2 RSASignature Signature"},
    {"NodeRegistration",
     "1 bytes ID; 2 string ServerTlsCert; 3 string ServerAddress; 4 uint32 ServerPort; "
     "5 string GatewayTlsCert; 6 string GatewayAddress; 7 uint32 GatewayPort; 8 string RegistrationCode"},
    {"PermissioningPoll",
     "1 NDFHash Full; 2 NDFHash Partial; 3 uint64 LastUpdate; 4 uint32 Activity; 5 RoundError Error"},
    {"PermissionPollResponse", "1 NDF FullNDF; 2 NDF PartialNDF; 3 repeated RoundInfo Updates"},
    {"NonceRequest",
     "1 bytes Salt; 2 string ClientRSAPubKey; 3 RSASignature ClientSignedByServer; "
     "4 bytes ClientDHPubKey; 5 RSASignature RequestSignature"},
    {"Nonce", "1 bytes Nonce; 2 bytes DHPubKey; 3 string Error"},
    {"RequestRegistrationConfirmation",
     "1 bytes userID; 2 RSASignature NonceSignedByClient; 3 string Error"},
    {"RegistrationConfirmation", "1 RSASignature ClientSignedByServer; 2 string Error"},
    {"ClientRequest", "1 bytes UserID; 2 string LastMessageID"},
    {"IDList", "1 repeated string IDs"},
    {"GatewayPoll", "1 NDFHash Partial; 2 uint64 LastUpdate; 3 string LastMessageID"},
    {"GatewayPollResponse",
     "1 NDF PartialNDF; 2 RoundInfo LastRound; 3 repeated RoundInfo Updates; "
     "4 repeated string NewMessageIDs"},
    {"UserRegistration", "1 string RegistrationCode; 2 string ClientRSAPubKey"},
    {"UserRegistrationConfirmation", "1 RSASignature ClientSignedByServer; 2 string Error"},
    {"ClientVersion", "1 string Version"},
    {"NotificationToken", "1 bytes Token"},
};

// Each line reads "Service.Method Request Response", with "stream " before the request when the
// client streams. Unlike the message table, this list is compared as a whole vector, so services
// and methods must stand in the order in which the schema declares them.
const std::vector<std::string> kMethods = {
    "Node.AskOnline Ping Ack",
    "Node.CreateNewRound AuthenticatedMessage Ack",
    "Node.PostNewBatch AuthenticatedMessage Ack",
    "Node.FinishRealtime AuthenticatedMessage Ack",
    "Node.PostPhase AuthenticatedMessage Ack",
    "Node.StreamPostPhase stream Slot Ack",
    "Node.GetRoundBufferInfo AuthenticatedMessage RoundBufferInfo",
    "Node.RequestNonce AuthenticatedMessage Nonce",
    "Node.ConfirmRegistration AuthenticatedMessage RegistrationConfirmation",
    "Node.PostRoundPublicKey AuthenticatedMessage Ack",
    "Node.PostPrecompResult AuthenticatedMessage Ack",
    "Node.GetCompletedBatch AuthenticatedMessage Batch",
    "Node.GetMeasure AuthenticatedMessage RoundMetrics",
    "Node.Poll AuthenticatedMessage ServerPollResponse",
    "Node.SendRoundTripPing AuthenticatedMessage Ack",
    "Generic.RequestToken Ping AssignToken",
    "Generic.AuthenticateToken AuthenticatedMessage Ack",
    "Registration.RegisterUser UserRegistration UserRegistrationConfirmation",
    "Registration.GetCurrentClientVersion Ping ClientVersion",
    "Registration.RegisterNode NodeRegistration Ack",
    "Registration.PollNdf AuthenticatedMessage NDF",
    "Registration.Poll AuthenticatedMessage PermissionPollResponse",
    "Gateway.CheckMessages ClientRequest IDList",
    "Gateway.GetMessage ClientRequest Slot",
    "Gateway.PutMessage Slot Ack",
    "Gateway.RequestNonce NonceRequest Nonce",
    "Gateway.ConfirmNonce RequestRegistrationConfirmation RegistrationConfirmation",
    "Gateway.PollForNotifications AuthenticatedMessage IDList",
    "Gateway.Poll GatewayPoll GatewayPollResponse",
    "NotificationBot.UnregisterForNotifications AuthenticatedMessage Ack",
    "NotificationBot.RegisterForNotifications AuthenticatedMessage Ack",
};

// Turns "mixmessages.Slot" into "Slot" and returns a name from any other package unchanged, so a
// foreign type can't be mistaken for a local one of the same short name.
std::string shortName(const std::string& full) {
  const std::string prefix = "mixmessages.";
  return full.starts_with(prefix) ? full.substr(prefix.size()) : full;
}

// Builds the text that is compared with kMessages; for ClientID it gives "1 bytes Salt; 2 string
// PublicKey". The index i follows the declaration order, not the field numbers, so moving a field
// within its message changes the result even though the wire format stays the same.
std::string describe(const google::protobuf::Descriptor* d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The separator goes in front of every entry but the first, so there is no trailing "; " and
    // an empty message yields an empty string.
    if (!out.empty()) out += "; ";
    out += std::to_string(f->number()) + " ";
    if (f->is_repeated()) out += "repeated ";
    // For a message field type_name() would only say "message", so the name of the referenced type
    // is used instead. Scalars give their schema keyword, such as "uint64".
    out += f->type() == FieldDescriptor::TYPE_MESSAGE ? shortName(f->message_type()->full_name())
                                                       : f->type_name();
    out += " " + f->name();
  }
  return out;
}

// Any message of the schema leads to the same file descriptor; RoundInfo is just the one used to
// get there.
const google::protobuf::FileDescriptor* schemaFile() {
  return RoundInfo::descriptor()->file();
}

TEST(Schema, EveryMessageFieldByField) {
  const auto* file = schemaFile();
  // The package name is part of the type URLs in Any and of the method paths, so renaming it would
  // break peers even if no field changed. shortName() also relies on it.
  EXPECT_EQ(file->package(), "mixmessages");
  // Implicit presence of scalars and packing of repeated numbers are the proto3 defaults, and the
  // presence and packing test depends on them.
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  std::set<std::string> seen;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    seen.insert(d->name());
    auto it = kMessages.find(d->name());
    // This has to be an ASSERT: the next line dereferences the iterator, which would be invalid
    // for an unknown message.
    ASSERT_NE(it, kMessages.end()) << "unexpected message " << d->name();
    EXPECT_EQ(describe(d), it->second) << d->name();
  }
  // Every name in the set has already been found in the table, so equal sizes mean that no table
  // entry lacks its message. The loop alone would not notice a message that was removed from the
  // schema.
  EXPECT_EQ(seen.size(), kMessages.size());
}

TEST(Schema, ScalarsHaveImplicitPresenceAndRepeatedScalarsArePacked) {
  const auto* file = schemaFile();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      // By default the JSON name drops underscores and capitalises the letter after each, so a
      // field a_b would become aB. Equality here means that JSON uses the schema names as they
      // stand.
      EXPECT_EQ(f->json_name(), f->name()) << d->name() << "." << f->name();
      // The remaining checks don't apply to message fields: a singular one does track presence,
      // and a repeated one can never be packed.
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) continue;
      if (f->is_repeated()) {
        // Packing exists only for numeric kinds. Timestamps (repeated uint64) must therefore be
        // packed, and Topology (repeated string) must not be.
        bool packable = f->type() != FieldDescriptor::TYPE_STRING &&
                        f->type() != FieldDescriptor::TYPE_BYTES;
        EXPECT_EQ(f->is_packed(), packable) << d->name() << "." << f->name();
      } else {
        // Without presence a zero is not sent and can't be told from an unset field. Marking a
        // scalar optional, or moving it into a oneof, would fail here.
        EXPECT_FALSE(f->has_presence()) << d->name() << "." << f->name();
      }
    }
  }
}

TEST(Schema, EveryServiceMethod) {
  const auto* file = schemaFile();
  std::vector<std::string> got;
  for (int i = 0; i < file->service_count(); ++i) {
    const auto* s = file->service(i);
    for (int j = 0; j < s->method_count(); ++j) {
      const auto* m = s->method(j);
      // The lines in kMethods have no notation for a streamed response, so that case is ruled out
      // here; otherwise such a method would look like a plain one.
      EXPECT_FALSE(m->server_streaming()) << m->full_name();
      // For the method StreamPostPhase of Node this gives "Node.StreamPostPhase stream Slot Ack",
      // because its request is streamed and both type names lose the package prefix.
      got.push_back(s->name() + "." + m->name() + " " + (m->client_streaming() ? "stream " : "") +
                    shortName(m->input_type()->full_name()) + " " +
                    shortName(m->output_type()->full_name()));
    }
  }
  // Comparing the vectors catches missing, extra and reordered methods in one step.
  EXPECT_EQ(got, kMethods);
  // The method path the channel uses: "/mixmessages.Node/PostPhase".
  EXPECT_EQ("/" + file->FindServiceByName("Node")->full_name() + "/PostPhase",
            "/mixmessages.Node/PostPhase");
}

}  // namespace
}  // namespace corvane::mixmessages
