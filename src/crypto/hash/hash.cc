/*
 * Incremental digests behind the Hash interface: BLAKE2b with 32 bytes from libsodium, SHA-256 and
 * SHA-512 from OpenSSL. Each constructor ends in Reset, so a new state takes writes at once. Sum
 * finishes a copy, which leaves the running state open for more input. Only the OpenSSL class
 * overrides Md, so ExpandKey accepts its states and stops the process on a BLAKE2b one.
 */
#include "crypto/hash/hash.h"

#include <sodium.h>

#include <openssl/err.h>

#include "primitives/log/log.h"

namespace corvane::hash {
namespace {

class Blake2b256 final : public Hash {
 public:
  Blake2b256() {
    // sodium_init selects the fastest BLAKE2b code for this processor; it is
    // thread safe and runs its work once.
    static const int ready = sodium_init();
    (void)ready;
    Reset();
  }
  // BLAKE2b mixes the digest length into its starting state, so the length given here must match
  // the one Sum finishes with.
  void Reset() override { crypto_generichash_init(&state_, nullptr, 0, kSize); }
  void Write(std::span<const std::uint8_t> data) override {
    crypto_generichash_update(&state_, data.data(), data.size());
  }
  std::vector<std::uint8_t> Sum() const override {
    crypto_generichash_state copy = state_;
    std::vector<std::uint8_t> out(kSize);
    crypto_generichash_final(&copy, out.data(), out.size());
    // The copy still holds state derived from the input, so it is wiped before the stack is
    // reused.
    sodium_memzero(&copy, sizeof copy);
    return out;
  }
  std::size_t Size() const override { return kSize; }
  std::size_t BlockSize() const override { return 128; }

 private:
  static constexpr std::size_t kSize = 32;
  crypto_generichash_state state_;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string opensslError() {
  // Takes the oldest entry off this thread's error queue, so a second call would report a
  // different one.
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

class EvpHash final : public Hash {
 public:
  explicit EvpHash(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
    // A failed fetch arrives here as a null digest, since fetched passes it on unchecked.
    if (md_ == nullptr || !ctx_) log::Fatalf("hash: cannot create digest state: {}", opensslError());
    Reset();
  }
  void Reset() override {
    if (EVP_DigestInit_ex(ctx_.get(), md_, nullptr) != 1) log::Fatalf("hash: {}", opensslError());
  }
  void Write(std::span<const std::uint8_t> data) override {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) log::Fatalf("hash: {}", opensslError());
  }
  std::vector<std::uint8_t> Sum() const override {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> copy(EVP_MD_CTX_new());
    std::vector<std::uint8_t> out(Size());
    unsigned int n = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), &n) != 1) {
      log::Fatalf("hash: {}", opensslError());
    }
    return out;
  }
  std::size_t Size() const override { return static_cast<std::size_t>(EVP_MD_get_size(md_)); }
  std::size_t BlockSize() const override { return static_cast<std::size_t>(EVP_MD_get_block_size(md_)); }
  // hmacFor compares this pointer to decide whether its cached HMAC context fits; states sharing
  // one fetched digest therefore share that context within a thread.
  const EVP_MD* Md() const override { return md_; }

 private:
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// Fetched once: an explicitly fetched digest skips the provider lookup that
// EVP_sha256() and friends repeat on every initialisation.
const EVP_MD* fetched(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);
}

}  // namespace

Result<std::unique_ptr<Hash>> NewCMixHash() { return std::make_unique<Blake2b256>(); }

std::unique_ptr<Hash> NewSHA256() {
  static const EVP_MD* md = fetched("SHA2-256");
  return std::make_unique<EvpHash>(md);
}

std::unique_ptr<Hash> NewSHA512() {
  // The reference is held until the process ends, because EvpHash keeps the bare pointer and never
  // frees it.
  static const EVP_MD* md = fetched("SHA2-512");
  return std::make_unique<EvpHash>(md);
}

}  // namespace corvane::hash
