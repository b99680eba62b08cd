/*
 * Builds a cyclic group from two texts, parsing the prime first and stopping at the first text
 * that fails.
 */
#include "crypto/cyclic/text.h"

#include <fmt/format.h>

namespace corvane::cyclic {

std::string RemoveNonAlphaNumeric(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

Result<large::Int> ParseGroupNumber(std::string_view text) {
  std::string digits = RemoveNonAlphaNumeric(text);
  std::string_view rest = digits;
  // A bare "0x" is left whole, so its x fails the base 16 parse; "0x1F" becomes "1F", read as 31.
  if (rest.size() > 2 && rest.starts_with("0x")) rest.remove_prefix(2);
  auto n = large::Int::NewIntFromString(rest, 16);
  // Text with no letters or digits also fails here, as the parser refuses an empty string.
  if (!n) return Fail(Errorf("\"{}\" is not a hexadecimal number", text));
  return std::move(*n);
}

Result<Group> NewGroupFromText(std::string_view prime, std::string_view generator) {
  auto p = ParseGroupNumber(prime);
  if (!p) return Fail(Wrap(p.error(), "invalid group prime"));
  auto g = ParseGroupNumber(generator);
  if (!g) return Fail(Wrap(g.error(), "invalid group generator"));
  return NewGroup(*p, *g);
}

}  // namespace corvane::cyclic
