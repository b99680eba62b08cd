/*
 * Fills the value from the random source first and stamps the times afterwards, so the lifetime
 * starts only once the bytes are there.
 */
#include "crypto/nonce/nonce.h"

#include "crypto/csprng/csprng.h"
#include "primitives/log/log.h"

namespace corvane::nonce {

Result<Nonce> NewNonce(std::uint32_t ttl) {
  csprng::SystemRNG rng;
  return NewNonce(ttl, rng);
}

Result<Nonce> NewNonce(std::uint32_t ttl, large::Source& rand) {
  if (ttl == 0) log::Fatal("TTL cannot be 0");
  Nonce n;
  auto read = rand.Read(n.Value);
  if (!read) log::Fatalf("Could not generate nonce: {}", read.error().Text());
  if (*read != NonceLen) {
    log::Fatalf("Could not generate nonce: read {} of {} bytes", *read, NonceLen);
  }
  n.GenTime = Clock::now();
  n.TTL = std::chrono::seconds(ttl);
  // With ttl 180 this is 180 seconds after GenTime, from the same clock reading.
  n.ExpiryTime = n.GenTime + n.TTL;
  return n;
}

}  // namespace corvane::nonce
