// The compact single-line text form of the wire messages (the signed form,
// and the form of the stream headers): read, print, read back, print again.
//
// The first input byte picks the message type, the second whether the rest
// is text (read with UnmarshalText) or the binary encoding. Properties: the
// printed text holds only bytes 0x20..0x7E and no line break; it reads back
// to an equal message; printing that message gives the same text; a text
// that does not read leaves the message empty.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "comms/mixmessages/text.h"
#include "fuzz.h"
#include "messages.h"

namespace {

using corvane::fuzz::Check;
namespace mm = corvane::mixmessages;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  google::protobuf::SetLogHandler(nullptr);  // protobuf's complaints about bad UTF-8 in string fields
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  const auto& types = corvane::fuzz::WireTypes();
  const auto* type = types[in.Byte() % types.size()];
  const bool binary = (in.Byte() & 1) != 0;
  const std::string rest = in.Rest();

  auto m = corvane::fuzz::NewMessage(type);
  if (binary) {
    if (!mm::Unmarshal(rest, *m)) {
      Check(m->ByteSizeLong() == 0, "a refused encoding left fields set");
      return 0;
    }
    // Fields this schema does not know are not printed.
    m->DiscardUnknownFields();
  } else if (!mm::UnmarshalText(rest, *m)) {
    Check(m->ByteSizeLong() == 0, "a refused text left fields set");
    return 0;
  }

  const std::string text = mm::CompactTextString(*m);
  for (unsigned char c : text) Check(c >= 0x20 && c <= 0x7e, "the text holds a byte outside 0x20..0x7E");
  Check(text.empty() || text.back() == ' ', "the text does not end with the space after its last field");
  auto back = corvane::fuzz::NewMessage(type);
  auto st = mm::UnmarshalText(text, *back);
  Check(st.has_value(), "the printed text does not read back");
  Check(google::protobuf::util::MessageDifferencer::Equals(*m, *back), "the text reads back to another message");
  Check(mm::CompactTextString(*back) == text, "printing the message read back gives another text");
  Check((m->ByteSizeLong() == 0) == text.empty(), "only an empty message prints as the empty text");
  return 0;
}
