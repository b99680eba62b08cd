#include "crypto/hash/expand.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <memory>

#include "crypto/csprng/csprng.h"
#include "primitives/log/log.h"

namespace corvane::hash {
namespace {

std::string opensslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// One HMAC context per thread and digest, made once and re-keyed per call,
// so that a key expansion allocates nothing in OpenSSL.
EVP_MAC_CTX* hmacFor(const EVP_MD* md) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local const EVP_MD* cachedMd = nullptr;
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> cached;
  if (cached && cachedMd == md) return cached.get();
  if (mac == nullptr) return nullptr;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  cached = std::move(ctx);
  cachedMd = md;
  return cached.get();
}

// The HKDF-Expand output stream with empty info: T(1) || T(2) || ... with
// T(i) = HMAC(prk, T(i-1) || i), at most 255 blocks. A read beyond the limit
// fails and takes nothing.
class HkdfExpandReader final : public csprng::Source {
 public:
  HkdfExpandReader(EVP_MAC_CTX* ctx, std::size_t digestSize, std::span<const std::uint8_t> prk)
      : ctx_(ctx), size_(digestSize), prk_(prk) {}
  ~HkdfExpandReader() override { OPENSSL_cleanse(block_.data(), block_.size()); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.size() > 255 * size_ - produced_) return Fail("hkdf: entropy limit reached");
    for (std::size_t done = 0; done < buf.size();) {
      if (pos_ == have_) {
        if (auto st = next(); !st) return Fail(st.error());
      }
      std::size_t n = std::min(buf.size() - done, have_ - pos_);
      std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin() + static_cast<std::ptrdiff_t>(done));
      pos_ += n;
      done += n;
      produced_ += n;
    }
    return buf.size();
  }
  Status SetSeed(std::span<const std::uint8_t>) override { return Ok(); }

 private:
  Status next() {
    // The first block keys the context; later ones pass no key, which makes
    // OpenSSL reuse it. An empty key still needs a non-null pointer, or the
    // context would keep the key of its previous use.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* key = counter_ != 0 ? nullptr : prk_.empty() ? &kEmpty : prk_.data();
    std::size_t keyLen = counter_ == 0 ? prk_.size() : 0;
    std::uint8_t i = ++counter_;
    std::size_t outLen = 0;
    if (EVP_MAC_init(ctx_, key, keyLen, nullptr) != 1 || (have_ > 0 && EVP_MAC_update(ctx_, block_.data(), have_) != 1) ||
        EVP_MAC_update(ctx_, &i, 1) != 1 || EVP_MAC_final(ctx_, block_.data(), &outLen, block_.size()) != 1 ||
        outLen != size_) {
      return Fail(Errorf("hkdf: {}", opensslError()));
    }
    have_ = size_;
    pos_ = 0;
    return Ok();
  }

  EVP_MAC_CTX* ctx_;
  std::size_t size_;
  std::span<const std::uint8_t> prk_;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> block_{};
  std::size_t have_ = 0;  // bytes of the current block T(counter_)
  std::size_t pos_ = 0;   // bytes of it already handed out
  std::size_t produced_ = 0;
  std::uint8_t counter_ = 0;
};

}  // namespace

cyclic::Int& ExpandKey(Hash& h, const cyclic::Group& g, std::span<const std::uint8_t> key, cyclic::Int& output) {
  const EVP_MD* md = h.Md();
  if (md == nullptr) log::Fatal("Key expansion failure: the hash is not an HMAC digest");
  EVP_MAC_CTX* ctx = hmacFor(md);
  if (ctx == nullptr) log::Fatalf("Key expansion failure: hkdf: {}", opensslError());

  HkdfExpandReader reader(ctx, h.Size(), key);
  const std::vector<std::uint8_t> p = g.GetPBytes();
  auto bytes = csprng::GenerateInGroup(p, p.size(), reader);
  if (!bytes) log::Fatalf("Key expansion failure: {}", bytes.error().Text());
  g.SetLargeInt(output, large::Int::NewIntFromBytes(*bytes));
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return output;
}

}  // namespace corvane::hash
