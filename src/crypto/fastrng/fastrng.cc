#include "crypto/fastrng/fastrng.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "primitives/log/log.h"

namespace corvane::fastRNG {
namespace {

std::string opensslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

// Fetched once and shared (read only) by every keystream.
const EVP_CIPHER* aes128Ctr() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  return cipher;
}

}  // namespace

AesCtr::AesCtr(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv)
    : ctx_(EVP_CIPHER_CTX_new()) {
  const EVP_CIPHER* cipher = aes128Ctr();
  if (!ctx_ || cipher == nullptr || EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, key.data(), iv.data()) != 1) {
    log::Fatal(opensslError());
  }
}

void AesCtr::XORKeyStream(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
  // EVP_EncryptUpdate takes an int length: go in pieces well below INT_MAX.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t off = 0; off < in.size(); off += kPiece) {
    int len = static_cast<int>(std::min(kPiece, in.size() - off));
    int written = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out.data() + off, &written, in.data() + off, len) != 1 || written != len) {
      log::Fatal(opensslError());
    }
  }
}

AesCtr Fortuna(std::span<const std::uint8_t> source, std::span<const std::uint8_t> entropy, hash::Hash& h) {
  h.Reset();
  h.Write(source);
  h.Write(entropy);
  std::vector<std::uint8_t> digest = h.Sum();
  if (digest.size() < 32) log::Fatalf("Fortuna: hash gives {} bytes, 32 needed", digest.size());
  AesCtr ctr(std::span<const std::uint8_t, 16>(digest.data(), 16),
             std::span<const std::uint8_t, 16>(digest.data() + 16, 16));
  OPENSSL_cleanse(digest.data(), digest.size());
  h.Reset();
  return ctr;
}

Stream::Stream(Token, const StreamGenerator& gen, std::unique_ptr<csprng::Source> rng)
    : streamGen_(gen), rng_(std::move(rng)) {
  auto h = hash::NewCMixHash();
  if (!h) log::Fatalf("Stream: {}", h.error().Text());
  fortunaHash_ = std::move(*h);
}

Result<std::size_t> Stream::Read(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  if (buffer.size() % AESBlockSize != 0) return Fail("requested read length is not byte aligned");
  const std::uint64_t scaling = streamGen_.ScalingFactor();
  const std::size_t blocks = buffer.size() / AESBlockSize;

  // Blocks go in runs that share one key: a run starts at a reseed (or goes
  // on under the current key) and ends where the next reseed falls. Each run
  // is filled with its counter blocks and then encrypted in place, which lets
  // the cipher work on many blocks at once.
  for (std::size_t b = 0; b < blocks;) {
    std::size_t run;
    if (entropyCnt_ <= 1) {
      std::array<std::uint8_t, AESBlockSize> entropy{};
      auto n = rng_->Read(entropy);
      if (!n) return Fail(n.error());
      if (*n != entropy.size()) {
        return Fail(Errorf("entropy source gave {} bytes, not {} as requested", *n, entropy.size()));
      }
      std::span<const std::uint8_t> prev = haveSource_ ? std::span<const std::uint8_t>(source_)
                                                       : std::span<const std::uint8_t>();
      AESCtr_ = Fortuna(prev, entropy, *fortunaHash_);
      OPENSSL_cleanse(entropy.data(), entropy.size());
      entropyCnt_ = scaling;
      // This block and the scaling - 1 after it use the new key.
      run = static_cast<std::size_t>(std::min<std::uint64_t>(blocks - b, scaling));
      entropyCnt_ -= run - 1;
    } else {
      run = static_cast<std::size_t>(std::min<std::uint64_t>(blocks - b, entropyCnt_ - 1));
      entropyCnt_ -= run;
    }

    std::uint8_t* out = buffer.data() + b * AESBlockSize;
    std::memset(out, 0, run * AESBlockSize);
    for (std::size_t i = 0; i < run; ++i) {
      std::uint64_t k = b + i + 1;  // block number within this call, from 1
      for (int byte = 0; byte < 8; ++byte) out[i * AESBlockSize + byte] = static_cast<std::uint8_t>(k >> (8 * byte));
    }
    std::span<std::uint8_t> seg(out, run * AESBlockSize);
    AESCtr_.XORKeyStream(seg, seg);
    std::memcpy(source_.data(), out + (run - 1) * AESBlockSize, AESBlockSize);
    haveSource_ = true;
    b += run;
  }
  return buffer.size();
}

Status Stream::SetSeed(std::span<const std::uint8_t>) {
  log::Info("Stream does not utilise SetSeed().");
  return Ok();
}

StreamGenerator::StreamGenerator(std::uint64_t scalingFactor, std::uint64_t count,
                                 csprng::SourceConstructor rngConstructor)
    : waitingStreams_(count),
      numStreams_(count),
      scalingFactor_(std::max<std::uint64_t>(scalingFactor, 1)),
      rngConstructor_(std::move(rngConstructor)) {
  streams_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    streams_.push_back(std::make_unique<Stream>(Stream::Token{}, *this, rngConstructor_()));
    waitingStreams_.Send(streams_.back().get());
  }
}

Stream& StreamGenerator::GetStream() {
  // The queue is never closed, so Receive always yields a stream.
  return **waitingStreams_.Receive();
}

void StreamGenerator::Close(Stream& stream) { waitingStreams_.Send(&stream); }

std::unique_ptr<StreamGenerator> NewStreamGenerator(std::uint64_t scalingFactor, std::uint64_t count,
                                                    csprng::SourceConstructor rngConstructor) {
  return std::make_unique<StreamGenerator>(scalingFactor, count, std::move(rngConstructor));
}

}  // namespace corvane::fastRNG
