#include "primitives/id/id.h"

#include <sodium.h>

#include <optional>

#include "primitives/log/log.h"

namespace corvane::id {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 decoding with padding. Written here rather than taken from
// OpenSSL because EVP_DecodeBlock neither reports where the input is bad nor
// tells padding from zero bytes, and the error has to name the position.
// Bits below the last full byte of a final quantum are ignored.
std::optional<std::string> base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
  auto bad = [](std::size_t pos) { return fmt::format("illegal base64 data at input byte {}", pos); };
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t acc = 0;
    int have = 0;
    bool padded = false;
    for (; have < 4; ++have, ++i) {
      if (i >= text.size()) return bad(start);  // incomplete quantum
      char c = text[i];
      if (c == '=') {
        // Padding may only fill the last one or two places of a quantum.
        if (have < 2) return bad(i);
        if (have == 2) {
          if (i + 1 >= text.size() || text[i + 1] != '=') return bad(i + 1 < text.size() ? i + 1 : i);
          i += 2;
        } else {
          i += 1;
        }
        padded = true;
        break;
      }
      int v = base64Value(c);
      if (v < 0) return bad(i);
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    if (padded) {
      if (i != text.size()) return bad(i);  // nothing may follow the padding
      acc <<= 6 * (4 - have);
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      if (have == 3) out.push_back(static_cast<std::uint8_t>(acc >> 8));
      break;
    }
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    out.push_back(static_cast<std::uint8_t>(acc >> 8));
    out.push_back(static_cast<std::uint8_t>(acc));
  }
  return std::nullopt;
}

}  // namespace

namespace detail {
// Standard Base64 with padding, by hand: a few lines, and it keeps the
// encoder and the position-reporting decoder above in one place.
std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}
}  // namespace detail

std::string User::RegistrationCode() const {
  // libsodium selects its fastest BLAKE2b code in sodium_init (thread safe,
  // idempotent); crypto_generichash works before it, only slower.
  static const int sodiumReady = sodium_init();
  (void)sodiumReady;
  std::array<std::uint8_t, crypto_generichash_BYTES> digest{};
  crypto_generichash(digest.data(), digest.size(), data_.data(), data_.size(), nullptr, 0);
  // Base32 of the digest's last 5 bytes: 40 bits make exactly 8 characters,
  // so no padding ever occurs. No library here offers Base32, and 5 bytes
  // need only this loop.
  std::uint64_t bits = 0;
  for (std::size_t i = digest.size() - 5; i < digest.size(); ++i) bits = (bits << 8) | digest[i];
  std::string code(8, '\0');
  for (int c = 7; c >= 0; --c, bits >>= 5) code[static_cast<std::size_t>(c)] = kBase32Alphabet[bits & 31];
  return code;
}

Node NewNodeFromBytes(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, ArrIDLen> data{};
  if (bytes.size() < ArrIDLen) {
    log::Warnf("NodeID create from too short byte slice of length {} bits", bytes.size() * 8);
  } else if (bytes.size() > ArrIDLen) {
    log::Warnf("NodeID create from too long byte slice of length {} bits", bytes.size() * 8);
  }
  std::size_t n = std::min(bytes.size(), ArrIDLen);
  std::copy_n(bytes.begin(), n, data.begin());
  return Node(data);
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<std::uint8_t> decoded;
  if (auto bad = base64Decode(text, decoded)) return Fail(Error::New(*bad));
  return decoded;
}

Result<Node> NewNodeFromString(std::string_view text) {
  std::vector<std::uint8_t> decoded;
  if (auto bad = base64Decode(text, decoded)) return Fail(Errorf("Failed to decode id: {}", *bad));
  if (decoded.size() > ArrIDLen) {
    return Fail(Errorf("Failed to decode id: id text decodes to {} bytes, more than {}", decoded.size(),
                       ArrIDLen));
  }
  std::array<std::uint8_t, ArrIDLen> data{};
  std::copy(decoded.begin(), decoded.end(), data.begin());
  return Node(data);
}

Result<std::vector<Node>> NewNodeListFromStrings(std::span<const std::string> texts) {
  std::vector<Node> nodes;
  nodes.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto node = NewNodeFromString(texts[i]);
    if (!node) return Fail(Wrapf(node.error(), "Unable to convert id for index {}", i));
    nodes.push_back(*node);
  }
  return nodes;
}

User NewUserFromUints(const std::array<std::uint64_t, 4>& words) {
  std::array<std::uint8_t, ArrIDLen> data{};
  for (std::size_t w = 0; w < 4; ++w)
    for (std::size_t b = 0; b < 8; ++b) data[w * 8 + b] = static_cast<std::uint8_t>(words[w] >> (56 - 8 * b));
  return User(data);
}

}  // namespace corvane::id
