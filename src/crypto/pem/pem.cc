/*
 * Walks a read-only memory BIO over the caller's text. The BIO keeps the position, so each Next()
 * resumes where the last one stopped, and what OpenSSL decodes is copied into a Block.
 */
#include "crypto/pem/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace corvane::pem {

Reader::Reader(std::span<const std::uint8_t> text)
    : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}

Reader::Reader(std::string_view text) : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}

Reader::~Reader() { BIO_free(bio_); }

std::optional<Block> Reader::Next() {
  if (bio_ == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  for (;;) {
    // The bytes left before the attempt: a failed read that consumes none of them would otherwise
    // be repeated forever.
    const long before = static_cast<long>(BIO_pending(bio_));
    if (PEM_read_bio(bio_, &name, &header, &data, &len) == 1) break;
    // Read before the queue is cleared, since the error code tells a finished text from a broken
    // block.
    const unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    const bool noMoreBlocks = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    // Stop at the end, and when a read made no progress.
    if (noMoreBlocks || BIO_eof(bio_) || static_cast<long>(BIO_pending(bio_)) >= before) return std::nullopt;
  }
  Block block{name, header != nullptr && header[0] != '\0', std::vector<std::uint8_t>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return block;
}

}  // namespace corvane::pem
