// The pool of fast random streams.
//
// A Stream is an AES-128 counter-mode generator that reseeds itself from its
// own entropy source (one 16-byte read every `scalingFactor` output blocks),
// deriving each new key with BLAKE2b-256 from the last block it produced and
// the fresh entropy (Fortuna). Reads must be whole 16-byte blocks. Each
// Stream is a csprng::Source; its Read holds the stream's lock for the whole
// call, so even a wrongly shared stream hands each caller whole, distinct
// blocks.
//
// The StreamGenerator owns every stream for its whole life. GetStream takes a
// free one (waiting while all are taken); Close gives it back. A caller
// returns exactly the streams it took, once each. Both are safe from any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"
#include "base/queue.h"
#include "crypto/csprng/csprng.h"
#include "crypto/hash/hash.h"

namespace corvane::fastRNG {

inline constexpr std::size_t AESBlockSize = 16;

// An AES-128 keystream in counter mode: the 16-byte counter block is
// incremented as a 128-bit big-endian number per block and the keystream
// runs on across calls. Movable, not copyable; one thread at a time.
class AesCtr {
 public:
  AesCtr() = default;
  AesCtr(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv);
  // Writes the next keystream bytes XORed with `in` to `out` (same length;
  // they may be the same buffer).
  void XORKeyStream(std::span<std::uint8_t> out, std::span<const std::uint8_t> in);
  // False for a default-made keystream that has no key yet.
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

// A new keystream from the hash of `source` then `entropy` (the hash is reset
// first): key = digest bytes 0-15, initial counter block = bytes 16-31. A
// cipher that cannot be made stops the process.
AesCtr Fortuna(std::span<const std::uint8_t> source, std::span<const std::uint8_t> entropy, hash::Hash& h);

class StreamGenerator;

class Stream final : public csprng::Source {
 public:
  // Only the generator makes streams.
  class Token {
    friend class StreamGenerator;
    Token() = default;
  };
  Stream(Token, const StreamGenerator& gen, std::unique_ptr<csprng::Source> rng);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Fills `buffer`, whose length must be a multiple of 16 (otherwise
  // "requested read length is not byte aligned" and nothing is written).
  // Block k of the call (k from 1) is the next keystream block XORed with a
  // counter block holding k as a little-endian 64-bit number in its first 8
  // bytes. An entropy failure during a reseed returns its error; the blocks
  // written before it stay, and the next block tries the reseed again.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  // Logs "Stream does not utilise SetSeed()." at INFO; never fails.
  Status SetSeed(std::span<const std::uint8_t> seed) override;

 private:
  const StreamGenerator& streamGen_;
  AesCtr AESCtr_;
  std::uint64_t entropyCnt_ = 1;  // blocks left under the current key; 1 reseeds next
  std::unique_ptr<csprng::Source> rng_;
  std::array<std::uint8_t, AESBlockSize> source_{};
  bool haveSource_ = false;  // source_ is empty until the first block
  std::mutex mutex_;
  std::unique_ptr<hash::Hash> fortunaHash_;
};

class StreamGenerator {
 public:
  // `count` ready streams (at least 1), each with its own entropy source from
  // `rngConstructor`, reseeding every `scalingFactor` blocks (0 is taken as
  // 1: a stream must never stop reseeding).
  StreamGenerator(std::uint64_t scalingFactor, std::uint64_t count, csprng::SourceConstructor rngConstructor);
  StreamGenerator(const StreamGenerator&) = delete;
  StreamGenerator& operator=(const StreamGenerator&) = delete;

  // A free stream; waits while none is free. The stream stays owned by the
  // generator.
  Stream& GetStream();
  // Returns a stream taken with GetStream to the free queue.
  void Close(Stream& stream);

  std::uint64_t ScalingFactor() const { return scalingFactor_; }
  std::uint64_t NumStreams() const { return numStreams_; }

 private:
  std::vector<std::unique_ptr<Stream>> streams_;
  Queue<Stream*> waitingStreams_;
  std::uint64_t numStreams_;
  std::uint64_t scalingFactor_;
  csprng::SourceConstructor rngConstructor_;
};

std::unique_ptr<StreamGenerator> NewStreamGenerator(std::uint64_t scalingFactor, std::uint64_t count,
                                                    csprng::SourceConstructor rngConstructor);

}  // namespace corvane::fastRNG
