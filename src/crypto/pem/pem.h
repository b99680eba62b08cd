// Reading PEM texts block by block, for keys and certificates.
//
// A Reader hands out the blocks of a text one after another. A malformed
// block (bad Base64, a wrong end line) is passed over and the search goes on
// after it, so a stray broken block does not hide the blocks that follow.
// The Reader views the text it is given (no copy): the text must outlive it.
// Not safe for concurrent use; a Block owns its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct bio_st;

namespace corvane::pem {

struct Block {
  std::string Type;         // the label of the BEGIN line
  bool HasHeaders = false;  // the block carries RFC 1421 headers
  std::vector<std::uint8_t> Der;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> text);
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next block that decodes; nothing when none is left. The decoder's
  // own copy of the bytes is wiped before it is freed (blocks may be keys).
  std::optional<Block> Next();

 private:
  bio_st* bio_;
};

}  // namespace corvane::pem
