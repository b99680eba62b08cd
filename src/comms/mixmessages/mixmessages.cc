/*
 * Gives the signable messages one common set of signature and nonce accessors, packs messages into
 * Any and back, and sets the log levels. The public overloads forward to templates that work on
 * the nested signature message, which is created on the first successful set. UnpackAnyTo() checks
 * the type name and then hands the bytes to Unmarshal(), which leaves the output empty on failure.
 */
#include "comms/mixmessages/mixmessages.h"

#include <limits>

#include "primitives/log/log.h"

namespace corvane::mixmessages {
namespace {

// The slot helpers shared by the three signable messages; `nilSig` is the
// message's own text for an empty signature.
template <typename M>
std::string getSig(const M& m) {
  // An absent signature and an empty one both read as an empty string, so callers cannot tell them
  // apart here.
  return m.has_signature() ? m.signature().signature() : std::string();
}

template <typename M>
Status setSig(M& m, std::string_view sig, const char* nilSig) {
  // Rejected before mutable_signature() is touched, so a failed set neither creates the nested
  // message nor alters an existing signature.
  if (sig.empty()) return Fail(Error::New(nilSig));
  m.mutable_signature()->set_signature(std::string(sig));
  return Ok();
}

template <typename M>
void clearSig(M& m) {
  // The check avoids creating an empty nested message just to clear it. Only the signature bytes
  // go; the nonce stays.
  if (m.has_signature()) m.mutable_signature()->clear_signature();
}

template <typename M>
std::string getNonce(const M& m) {
  return m.has_signature() ? m.signature().nonce() : std::string();
}

template <typename M>
Status setNonce(M& m, std::string_view nonce) {
  if (nonce.empty()) return Fail(Error::New("Cannot set nonce to nil"));
  m.mutable_signature()->set_nonce(std::string(nonce));
  return Ok();
}

constexpr const char* kNilSigValue = "Cannot set signature to nil value";
// Used by NDF alone; RoundInfo and RoundError report the longer text above.
constexpr const char* kNilSig = "Cannot set signature to nil";

// Keeps what follows the last slash, so "prefix/pkg.Msg" gives "pkg.Msg"; a URL without a slash is
// taken whole as the name.
std::string_view typeName(std::string_view url) {
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

}  // namespace

std::string GetSig(const RoundInfo& m) { return getSig(m); }
Status SetSig(RoundInfo& m, std::string_view sig) { return setSig(m, sig, kNilSigValue); }
void ClearSig(RoundInfo& m) { clearSig(m); }
std::string GetNonce(const RoundInfo& m) { return getNonce(m); }
Status SetNonce(RoundInfo& m, std::string_view nonce) { return setNonce(m, nonce); }

std::string GetSig(const RoundError& m) { return getSig(m); }
Status SetSig(RoundError& m, std::string_view sig) { return setSig(m, sig, kNilSigValue); }
void ClearSig(RoundError& m) { clearSig(m); }
std::string GetNonce(const RoundError& m) { return getNonce(m); }
Status SetNonce(RoundError& m, std::string_view nonce) { return setNonce(m, nonce); }

std::string GetSig(const NDF& m) { return getSig(m); }
Status SetSig(NDF& m, std::string_view sig) { return setSig(m, sig, kNilSig); }
void ClearSig(NDF& m) { clearSig(m); }
std::string GetNonce(const NDF& m) { return getNonce(m); }
Status SetNonce(NDF& m, std::string_view nonce) { return setNonce(m, nonce); }

id::Round GetRoundId(const RoundInfo& m) { return static_cast<id::Round>(m.id()); }

states::Round GetRoundState(const RoundInfo& m) { return static_cast<states::Round>(m.state()); }

current::Activity GetCurrentActivityState(const PermissioningPoll* m) {
  // A missing poll counts as NOT_STARTED; otherwise the reference overload does the conversion.
  return m == nullptr ? current::NOT_STARTED : GetCurrentActivityState(*m);
}

current::Activity GetCurrentActivityState(const PermissioningPoll& m) {
  // The number is cast, not mapped, so the message's activity values must stay in step with
  // current::Activity.
  return static_cast<current::Activity>(m.activity());
}

Result<Any> PackAny(const google::protobuf::Message& message) {
  Any any;
  any.set_type_url(std::string(kTypeURLPrefix) + message.GetDescriptor()->full_name());
  if (!message.SerializeToString(any.mutable_value())) {
    return Fail(Errorf("could not encode {}", message.GetTypeName()));
  }
  return any;
}

Status UnpackAnyTo(const Any& any, google::protobuf::Message& out) {
  // Cleared before the type check, so a mismatch leaves no content from an earlier use in the
  // output.
  out.Clear();
  const std::string& want = out.GetDescriptor()->full_name();
  std::string_view got = typeName(any.type_url());
  if (got != want) {
    return Fail(Errorf("mismatched message type: got \"{}\", want \"{}\"", got, want));
  }
  return Unmarshal(any.value(), out);
}

Status Unmarshal(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  // ParseFromArray takes its length as an int, so a larger buffer is refused before the cast could
  // change its size.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // A failed parse can leave the fields read so far; clearing them keeps half a message from
    // reaching the caller.
    out.Clear();
    return Fail(Errorf("could not decode {}: invalid wire-format data", out.GetTypeName()));
  }
  return Ok();
}

// Lowers both thresholds, as either one alone would leave the other output filtering by its former
// level.
void DebugMode() {
  log::SetLogThreshold(log::Level::Debug);
  log::SetStdoutThreshold(log::Level::Debug);
}

void TraceMode() {
  log::SetLogThreshold(log::Level::Trace);
  log::SetStdoutThreshold(log::Level::Trace);
}

}  // namespace corvane::mixmessages
