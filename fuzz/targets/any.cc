// Strict Any unpacking into every wire type, as the endpoints unpack the
// inner message of an AuthenticatedMessage.
//
// The first input byte picks whether the rest is an Any or a whole
// AuthenticatedMessage (whose Message is then unpacked). Properties: the
// unpacking succeeds into exactly the type the type URL names (the part
// after its last '/'), and there only when the value decodes as that type,
// agreeing with protobuf's own decoder; a refused Any leaves the message
// empty; a message unpacked packs into an Any that unpacks to an equal one.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "fuzz.h"
#include "messages.h"

namespace {

using corvane::fuzz::Check;
namespace mm = corvane::mixmessages;

std::string typeName(const std::string& url) {
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  google::protobuf::SetLogHandler(nullptr);  // protobuf's complaints about bad UTF-8 in string fields
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  const bool enveloped = (in.Byte() & 1) != 0;
  const std::string rest = in.Rest();
  mm::Any any;
  if (enveloped) {
    auto msg = mm::Unmarshal<mm::AuthenticatedMessage>(rest);
    if (!msg) return 0;
    any = msg->message();
  } else if (!mm::Unmarshal(rest, any)) {
    return 0;
  }

  const std::string name = typeName(any.type_url());
  int matched = 0;
  for (const auto* type : corvane::fuzz::WireTypes()) {
    auto out = corvane::fuzz::NewMessage(type);
    auto st = mm::UnpackAnyTo(any, *out);
    auto direct = corvane::fuzz::NewMessage(type);
    const bool decodes = direct->ParseFromString(any.value());
    if (type->full_name() != name) {
      Check(!st.has_value(), "an Any was unpacked into a type its URL does not name");
      Check(st.error().Text().starts_with("mismatched message type"), "unexpected mismatch text");
      Check(out->ByteSizeLong() == 0, "a refused Any left fields set");
      continue;
    }
    ++matched;
    Check(st.has_value() == decodes, "unpacking disagrees with protobuf's decoder");
    if (!st) {
      Check(out->ByteSizeLong() == 0, "a refused Any left fields set");
      continue;
    }
    Check(google::protobuf::util::MessageDifferencer::Equals(*out, *direct), "unpacked message differs");
    auto packed = mm::PackAny(*out);
    Check(packed.has_value(), "an unpacked message does not pack");
    Check(packed->type_url() == std::string(mm::kTypeURLPrefix) + type->full_name(), "wrong type URL");
    auto again = corvane::fuzz::NewMessage(type);
    Check(mm::UnpackAnyTo(*packed, *again).has_value(), "a packed message does not unpack");
    Check(google::protobuf::util::MessageDifferencer::Equals(*out, *again), "pack and unpack changed the message");
  }
  Check(matched <= 1, "two wire types share a name");
  return 0;
}
