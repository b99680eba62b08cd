// The compact single-line text form of wire messages, and reading it back.
//
// Signatures over RoundInfo, RoundError and NDF are computed over this text,
// and the "batchinfo" and "auth" stream headers carry whole messages in it,
// so it must match the peers' form byte for byte. Protobuf's own
// single-line printer uses other delimiters and escapes, hence this printer
// over protobuf reflection:
//   - set fields in declaration order, each as `name:value ` (the name as
//     declared, then a colon, the value and one space); unset fields
//     (zero scalars, empty strings, absent sub-messages, empty repeated
//     fields) are skipped; a repeated field gives one entry per element;
//   - integers in decimal, booleans true/false, enumerations by value name
//     (decimal when the number has no name), floats in the shortest form
//     that reads back (exponent form below 1e-4 and from 1e6 on; inf, -inf,
//     nan);
//   - strings and bytes between double quotes, bytes 0x20..0x7E as
//     themselves except \t \n \r \" \\, every other byte as \ooo (three
//     octal digits);
//   - sub-messages as `<` fields `>`; map entries as `<key:k value:v >`
//     sorted by key;
//   - no line break anywhere; an empty message gives the empty text.
// Every byte of the output lies between 0x20 and 0x7E, so the text is a
// valid value for (non-binary) gRPC metadata.
// Fields unknown to this schema (from a newer peer) are not rendered; a
// signature over such a message therefore does not verify here.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.h"

namespace corvane::mixmessages {

// The compact single-line text form of `message`.
std::string CompactTextString(const google::protobuf::Message& message);

// Parses the protobuf text format (every form CompactTextString writes, and
// the standard multi-line form) into `message`, which is cleared first.
// Unknown field names and malformed text give an error naming the line and
// column; `message` is then left cleared.
Status UnmarshalText(std::string_view text, google::protobuf::Message& message);

}  // namespace corvane::mixmessages
