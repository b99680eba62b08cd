// Group texts, as the configuration and network definition documents give
// a group's prime and generator: they may carry blanks, line breaks, colons
// and a leading "0x". Every character other than A-Z, a-z, 0-9 is dropped,
// then a leading "0x" (when more follows), and the rest is read in base 16.
// "0X" is not a prefix.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/cyclic/group.h"
#include "crypto/large/int.h"

namespace corvane::cyclic {

// The text without any character outside A-Z, a-z, 0-9.
std::string RemoveNonAlphaNumeric(std::string_view text);
// The number of a group text; an error when it is not hexadecimal.
Result<large::Int> ParseGroupNumber(std::string_view text);
// The cyclic group of two group texts; an error naming the prime or the
// generator when either is not hexadecimal.
Result<Group> NewGroupFromText(std::string_view prime, std::string_view generator);

}  // namespace corvane::cyclic
