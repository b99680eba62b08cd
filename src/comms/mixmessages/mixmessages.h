// The wire messages of package mixmessages and the helpers that live beside
// them.
//
// The message and service classes are generated from proto/mixmessages.proto
// into namespace ::mixmessages; every one of them is re-exported here, so
// code inside namespace corvane names them mixmessages::RoundInfo,
// mixmessages::Node::Stub and so on. (Outside corvane, ::mixmessages::X is
// the same type.)
//
// Besides the messages this header gives:
//   - the signature-slot accessors of the three signable messages
//     (RoundInfo, RoundError, NDF): GetSig, SetSig, ClearSig, GetNonce,
//     SetNonce; see comms/mixmessages/signable.h for the adapter that hands
//     them to signature::Verify;
//   - GetRoundId, GetRoundState, GetCurrentActivityState;
//   - Any packing with the "type.googleapis.com/" prefix and strict
//     unpacking (the type name must be the one expected);
//   - DebugMode and TraceMode, the package's log-level switches.
// All functions are free of shared state except the two log switches, which
// set the process-wide log thresholds.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "base/error.h"
#include "mixmessages.grpc.pb.h"
#include "mixmessages.pb.h"
#include "primitives/current/activity.h"
#include "primitives/id/id.h"
#include "primitives/states/round.h"

namespace corvane::mixmessages {

// Messages.
using ::mixmessages::Ack;
using ::mixmessages::AssignToken;
using ::mixmessages::AuthenticatedMessage;
using ::mixmessages::Batch;
using ::mixmessages::BatchInfo;
using ::mixmessages::ClientID;
using ::mixmessages::ClientRequest;
using ::mixmessages::ClientVersion;
using ::mixmessages::GatewayPoll;
using ::mixmessages::GatewayPollResponse;
using ::mixmessages::IDList;
using ::mixmessages::NDF;
using ::mixmessages::NDFHash;
using ::mixmessages::NodeRegistration;
using ::mixmessages::Nonce;
using ::mixmessages::NonceRequest;
using ::mixmessages::NotificationToken;
using ::mixmessages::PermissioningPoll;
using ::mixmessages::PermissionPollResponse;
using ::mixmessages::Ping;
using ::mixmessages::RegistrationConfirmation;
using ::mixmessages::RequestRegistrationConfirmation;
using ::mixmessages::RoundBufferInfo;
using ::mixmessages::RoundError;
using ::mixmessages::RoundInfo;
using ::mixmessages::RoundMetrics;
using ::mixmessages::RoundPublicKey;
using ::mixmessages::RoundTripPing;
using ::mixmessages::RSASignature;
using ::mixmessages::ServerPoll;
using ::mixmessages::ServerPollResponse;
using ::mixmessages::Slot;
using ::mixmessages::UserRegistration;
using ::mixmessages::UserRegistrationConfirmation;
// Services (each with its Stub, Service and the other generated helpers).
using ::mixmessages::Gateway;
using ::mixmessages::Generic;
using ::mixmessages::Node;
using ::mixmessages::NotificationBot;
using ::mixmessages::Registration;

using google::protobuf::Any;

// ---- signature slots of RoundInfo, RoundError and NDF ----
// GetSig/GetNonce: the bytes of the slot, empty when the slot is absent.
// SetSig: empty bytes fail ("Cannot set signature to nil value" for
// RoundInfo and RoundError, "Cannot set signature to nil" for NDF) and change
// nothing; otherwise the slot is created if absent and the bytes stored.
// ClearSig: empties the signature bytes, keeps the nonce; no slot, no change.
// SetNonce: empty bytes fail with "Cannot set nonce to nil"; otherwise as
// SetSig.
std::string GetSig(const RoundInfo& m);
Status SetSig(RoundInfo& m, std::string_view sig);
void ClearSig(RoundInfo& m);
std::string GetNonce(const RoundInfo& m);
Status SetNonce(RoundInfo& m, std::string_view nonce);

std::string GetSig(const RoundError& m);
Status SetSig(RoundError& m, std::string_view sig);
void ClearSig(RoundError& m);
std::string GetNonce(const RoundError& m);
Status SetNonce(RoundError& m, std::string_view nonce);

std::string GetSig(const NDF& m);
Status SetSig(NDF& m, std::string_view sig);
void ClearSig(NDF& m);
std::string GetNonce(const NDF& m);
Status SetNonce(NDF& m, std::string_view nonce);

// ---- round and poll accessors ----
// The round's ID as a round identifier.
id::Round GetRoundId(const RoundInfo& m);
// The round's State as a round state (numbers without a name are kept).
states::Round GetRoundState(const RoundInfo& m);
// The poll's Activity as an activity; NOT_STARTED (0) for an absent poll.
current::Activity GetCurrentActivityState(const PermissioningPoll* m);
current::Activity GetCurrentActivityState(const PermissioningPoll& m);

// ---- Any ----
inline constexpr std::string_view kTypeURLPrefix = "type.googleapis.com/";

// The Any holding `message`: type URL "type.googleapis.com/<full name>",
// value its binary encoding. Fails only when the message cannot be encoded
// (over the 2 GiB limit).
Result<Any> PackAny(const google::protobuf::Message& message);

// Unpacks `any` into `out` (cleared first). The type name after the last '/'
// of the type URL must be out's full name, else "mismatched message type:
// got \"<name>\", want \"<name>\""; bytes that do not decode give
// "could not decode <name>: invalid wire-format data". On failure `out` is
// left cleared.
Status UnpackAnyTo(const Any& any, google::protobuf::Message& out);

template <typename T>
Result<T> UnpackAny(const Any& any) {
  T out;
  if (auto st = UnpackAnyTo(any, out); !st) return Fail(st.error());
  return out;
}

// Decodes the binary encoding of a T; bytes that do not decode give
// "could not decode <name>: invalid wire-format data".
Status Unmarshal(std::string_view bytes, google::protobuf::Message& out);

template <typename T>
Result<T> Unmarshal(std::string_view bytes) {
  T out;
  if (auto st = Unmarshal(bytes, out); !st) return Fail(st.error());
  return out;
}

// ---- log-level switches ----
// Both log thresholds (file and console) to DEBUG.
void DebugMode();
// Both log thresholds to TRACE.
void TraceMode();

}  // namespace corvane::mixmessages
