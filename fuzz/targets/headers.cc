// The stream headers: the "batchinfo" (BatchInfo) and "auth"
// (AuthenticatedMessage) metadata of a StreamPostPhase call, in the compact
// text form, read as the node reads them (UnmarshalText into the header's
// message).
//
// The first input byte picks the header, the rest is its value. Properties
// of an accepted header: the text the sending side puts in the metadata
// (CompactTextString) is a valid gRPC metadata value (bytes 0x20..0x7E
// only), reads back to an equal message and prints to the same text; a
// refused value leaves the message empty.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>

#include "comms/mixmessages/mixmessages.h"
#include "comms/mixmessages/text.h"
#include "fuzz.h"

namespace {

using corvane::fuzz::Check;
namespace mm = corvane::mixmessages;

template <typename Header>
void ReadHeader(const std::string& value) {
  Header m;
  if (!mm::UnmarshalText(value, m)) {
    Check(m.ByteSizeLong() == 0, "a refused header left fields set");
    return;
  }
  const std::string text = mm::CompactTextString(m);
  for (unsigned char c : text) Check(c >= 0x20 && c <= 0x7e, "the header text is not a metadata value");
  Header back;
  Check(mm::UnmarshalText(text, back).has_value(), "the printed header does not read back");
  Check(google::protobuf::util::MessageDifferencer::Equals(m, back), "the header reads back to another message");
  Check(mm::CompactTextString(back) == text, "the header read back prints another text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  const bool auth = (in.Byte() & 1) != 0;
  const std::string value = in.Rest();
  if (auth) {
    ReadHeader<mm::AuthenticatedMessage>(value);
  } else {
    ReadHeader<mm::BatchInfo>(value);
  }
  return 0;
}
