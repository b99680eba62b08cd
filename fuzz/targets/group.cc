// The group JSON form and large-integer text, as network definitions carry
// them.
//
// The first input byte picks the case:
//   - group JSON: UnmarshalJSON over a known group. A refused document
//     leaves the group exactly as it was (fingerprint and JSON); an accepted
//     one prints as JSON that reads back to the same group and prints the
//     same again, with "prime" and "gen" the lowercase hexadecimal text of
//     the numbers it holds.
//   - integer text in a base (2 to 36, or 0 for a prefix) taken from the
//     input: NewIntFromString accepts exactly an optional sign and a
//     non-empty run of digits below the base (after a 0x, 0o, 0b or 0 prefix
//     for base 0), and its value is the reference's (GMP reading the same
//     digits); the full text form reads back to the same value and is the
//     digits without leading zeros in lower case; Text cuts at 10
//     characters; the byte forms read back to the magnitude.
#include <gmp.h>

#include <cctype>
#include <optional>
#include <string>

#include "crypto/cyclic/group.h"
#include "crypto/cyclic/modp.h"
#include "crypto/large/int.h"
#include "fuzz.h"

namespace {

using corvane::fuzz::Check;
namespace large = corvane::large;
namespace cyclic = corvane::cyclic;

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The digits and base the reference reads, or nothing for a text that is
// not a number.
struct Parsed {
  bool negative;
  int base;
  std::string digits;
};

std::optional<Parsed> referenceParse(std::string_view s, int base) {
  Parsed p{false, base, ""};
  if (base != 0 && (base < 2 || base > 36)) return std::nullopt;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    p.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (base == 0) {
    p.base = 10;
    if (s.size() >= 2 && s[0] == '0') {
      const char x = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
      p.base = x == 'x' ? 16 : x == 'b' ? 2 : 8;
      s.remove_prefix(x == 'x' || x == 'b' || x == 'o' ? 2 : 1);
    }
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (digitValue(c) >= p.base) return std::nullopt;
  }
  p.digits = std::string(s);
  return p;
}

std::string canonicalDigits(const Parsed& p) {
  std::string d;
  for (char c : p.digits) d += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t nz = d.find_first_not_of('0');
  d = nz == std::string::npos ? "0" : d.substr(nz);
  return (p.negative && d != "0") ? "-" + d : d;
}

void groupJSON(const std::string& doc) {
  cyclic::Group g = cyclic::Modp2048();
  const std::uint64_t fp = g.GetFingerprint();
  const std::string before = g.MarshalJSON();
  if (!g.UnmarshalJSON(doc)) {
    Check(g.GetFingerprint() == fp && g.MarshalJSON() == before, "a refused document changed the group");
    return;
  }
  const std::string json = g.MarshalJSON();
  Check(json == "{\"gen\":\"" + g.GetG().TextVerbose(16, 0) + "\",\"prime\":\"" + g.GetP().TextVerbose(16, 0) + "\"}",
        "the JSON form is not the numbers' hexadecimal text");
  cyclic::Group back;
  Check(back.UnmarshalJSON(json).has_value(), "the JSON form does not read back");
  Check(back.GetFingerprint() == g.GetFingerprint(), "the JSON form reads back to another group");
  Check(back.MarshalJSON() == json, "printing the group read back gives other JSON");
}

void integerText(int base, const std::string& text) {
  auto got = large::Int::NewIntFromString(text, base);
  auto want = referenceParse(text, base);
  Check(got.has_value() == want.has_value(), "accepts another set of texts than the reference");
  if (!got) return;
  mpz_t ref;
  mpz_init(ref);
  Check(mpz_set_str(ref, want->digits.c_str(), want->base) == 0, "GMP reads the reference digits");
  if (want->negative) mpz_neg(ref, ref);
  Check(mpz_cmp(ref, got->BigInt()) == 0, "the value differs from GMP's");
  mpz_clear(ref);

  const std::string full = got->TextVerbose(want->base, 0);
  Check(full == canonicalDigits(*want), "the text form is not the canonical digits");
  auto back = large::Int::NewIntFromString(full, want->base);
  Check(back.has_value() && back->Cmp(*got) == 0, "the text form does not read back");
  const std::string cut = got->Text(want->base);
  Check(cut == (full.size() <= 10 ? full : full.substr(0, 10) + "..."), "Text does not cut at 10 characters");

  const auto bytes = got->Bytes();
  Check(static_cast<int>(bytes.size()) == got->ByteLen() && (bytes.empty() || bytes.front() != 0),
        "Bytes is not minimal");
  large::Int magnitude = large::Int::NewIntFromBytes(bytes);
  large::Int absolute;
  absolute.Set(*got);
  if (absolute.Sign() < 0) absolute.Sub(large::Int::NewInt(0), *got);
  Check(magnitude.Cmp(absolute) == 0, "Bytes does not read back to the magnitude");
  Check(got->LeftpadBytes(bytes.size() + 3) == [&] {
    std::vector<std::uint8_t> padded(3, 0);
    padded.insert(padded.end(), bytes.begin(), bytes.end());
    return padded;
  }(), "LeftpadBytes is not the bytes after zeros");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::Input in(data, size);
  const std::uint8_t mode = in.Byte();
  if (mode % 2 == 0) {
    groupJSON(in.Rest());
  } else {
    const int b = in.Byte() % 38;  // 0, the valid bases and two invalid ones
    integerText(b == 1 ? 37 : b, in.Rest());
  }
  return 0;
}
