// Identifier text forms: standard Base64 (DecodeBase64, NewNodeFromString,
// String) against libsodium's strict decoder, and the Base32 registration
// code against a reference written here from libsodium's BLAKE2b-256.
//
// Properties: a text libsodium decodes, DecodeBase64 decodes to the same
// bytes; a text only DecodeBase64 takes differs from the canonical encoding
// of its bytes in the unused low bits of the last character and nowhere
// else; errors name a position inside the text; bytes encode and decode
// back; NewNodeFromString takes exactly the texts of at most 32 bytes and
// fills the rest with zeros; NewNodeFromBytes keeps the first 32 bytes; the
// registration code is 8 characters of A-Z and 2-7 equal to the reference.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fuzz.h"
#include "primitives/id/id.h"

namespace {

using corvane::fuzz::Check;
namespace id = corvane::id;

std::string base32Reference(const std::uint8_t* five) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (int i = 0; i < 5; ++i) {
    buffer = (buffer << 8) | five[i];
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return out;
}

std::vector<std::uint8_t> asBytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  Check(sodium_init() >= 0, "libsodium initialises");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(corvane::fuzz::Text(data, size));

  // Text to bytes.
  auto ours = id::DecodeBase64(text);
  std::vector<std::uint8_t> ref(text.size() + 1);
  std::size_t refLen = 0;
  // libsodium's decoder reads bytes above 0x7F as signed characters and
  // may take them for letters; it is the reference for ASCII text only.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  const bool refOk = ascii && sodium_base642bin(ref.data(), ref.size(), text.data(), text.size(), nullptr, &refLen, nullptr,
                                       sodium_base64_VARIANT_ORIGINAL) == 0;
  if (refOk) {
    Check(ours.has_value(), "a text libsodium decodes was refused");
    Check(std::vector<std::uint8_t>(ref.begin(), ref.begin() + static_cast<long>(refLen)) == *ours,
          "decoded bytes differ from libsodium's");
  }
  if (ours) {
    const std::string canonical = id::detail::base64Encode(*ours);
    Check(canonical.size() == text.size(), "the canonical encoding has another length");
    if (!refOk) {
      // Only the unused low bits of the last data character may differ.
      std::size_t last = text.find_last_not_of('=');
      Check(last != std::string::npos && text.compare(0, last, canonical, 0, last) == 0 &&
                text.compare(last + 1, std::string::npos, canonical, last + 1, std::string::npos) == 0,
            "an accepted text differs from its canonical encoding beyond the last character's unused bits");
    }
    auto again = id::DecodeBase64(canonical);
    Check(again.has_value() && *again == *ours, "the canonical encoding does not decode to the same bytes");
  } else {
    const std::string& msg = ours.error().Text();
    const std::string prefix = "illegal base64 data at input byte ";
    Check(msg.starts_with(prefix), "unexpected decoding error text");
    const unsigned long pos = std::stoul(msg.substr(prefix.size()));
    Check(pos < text.size() || (text.empty() && pos == 0) || pos == text.size(),
          "the error position lies outside the text");
  }

  // Node identifiers from text.
  auto node = id::NewNodeFromString(text);
  if (ours && ours->size() <= id::ArrIDLen) {
    Check(node.has_value(), "a text of at most 32 bytes was refused as a node");
    std::array<std::uint8_t, id::ArrIDLen> want{};
    std::copy(ours->begin(), ours->end(), want.begin());
    Check(node->Array() == want, "the node's bytes are not the decoded bytes followed by zeros");
    auto back = id::NewNodeFromString(node->String());
    Check(back.has_value() && *back == *node, "a node's text does not read back");
    Check(node->NewGateway().String() == node->String() + "-Gateway", "the gateway text is not the node's");
  } else {
    Check(!node.has_value(), "a text that is not a node's was accepted");
    Check(node.error().Text().starts_with("Failed to decode id: "), "unexpected node error text");
  }

  // Bytes to identifiers and texts.
  const std::vector<std::uint8_t> raw = asBytes(text);
  const id::Node fromBytes = id::NewNodeFromBytes(raw);
  for (std::size_t i = 0; i < id::ArrIDLen; ++i) {
    Check(fromBytes.Array()[i] == (i < raw.size() ? raw[i] : 0), "NewNodeFromBytes changed a byte");
  }
  const std::string enc = id::detail::base64Encode(raw);
  auto dec = id::DecodeBase64(enc);
  Check(dec.has_value() && *dec == raw, "bytes do not survive encoding and decoding");
  std::vector<char> sodiumEnc(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(sodiumEnc.data(), sodiumEnc.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  Check(enc == std::string(sodiumEnc.data()), "the encoding differs from libsodium's");

  // The registration code of the user made of the first 32 bytes.
  const id::User user(fromBytes.Array());
  const std::string code = user.RegistrationCode();
  std::uint8_t digest[32];
  crypto_generichash(digest, sizeof digest, user.Array().data(), id::ArrIDLen, nullptr, 0);
  Check(code == base32Reference(digest + 27), "the registration code differs from the reference");
  return 0;
}
