#include "crypto/cyclic/group.h"

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "crypto/csprng/csprng.h"
#include "primitives/log/log.h"

namespace corvane::cyclic {

struct Group::Impl {
  large::Int psub1;
  large::Int psub2;
  large::Int psub3;
  large::Int prime;
  large::Int psub1factor;
  large::Int zero;
  large::Int one;
  large::Int two;
  large::Int gen;
  std::shared_ptr<large::Source> rng;
  std::uint64_t fingerprint = 0;
  std::vector<std::uint8_t> primeBytes;
  // Limb storage given to every buffer entry: room for a reduced value.
  std::size_t entryBits = 0;
};

namespace {

// The product scratch of Mul and MulMulti: one per thread, grown once to
// twice the prime's size, so a multiplication allocates nothing.
large::Int& productScratch() {
  thread_local large::Int scratch;
  return scratch;
}

}  // namespace

std::uint64_t Fingerprint(const large::Int& p, const large::Int& g) {
  std::vector<std::uint8_t> data = p.Bytes();
  std::vector<std::uint8_t> gb = g.Bytes();
  data.insert(data.end(), gb.begin(), gb.end());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    log::Fatal("cyclic: SHA-256 of the group failed");
  }
  std::uint64_t fp = 0;
  for (int i = 0; i < 8; ++i) fp = (fp << 8) | digest[static_cast<std::size_t>(i)];
  return fp;
}

Group NewGroup(const large::Int& p, const large::Int& g, std::shared_ptr<large::Source> rng) {
  auto impl = std::make_shared<Group::Impl>();
  impl->prime = p;
  impl->gen = g;
  impl->psub1.Sub(p, large::Int::NewInt(1));
  impl->psub2.Sub(p, large::Int::NewInt(2));
  impl->psub3.Sub(p, large::Int::NewInt(3));
  impl->psub1factor.RightShift(impl->psub1, 1);
  impl->zero.SetInt64(0);
  impl->one.SetInt64(1);
  impl->two.SetInt64(2);
  impl->rng = std::move(rng);
  impl->fingerprint = Fingerprint(p, g);
  impl->primeBytes = p.Bytes();
  impl->entryBits = static_cast<std::size_t>(p.BitLen()) + 64;
  Group grp;
  grp.rng_ = impl->rng.get();
  grp.fingerprint_ = impl->fingerprint;
  grp.impl_ = std::move(impl);
  return grp;
}

Group NewGroup(const large::Int& p, const large::Int& g) {
  return NewGroup(p, g, std::shared_ptr<large::Source>(csprng::NewSystemRNG()));
}

// ---- queries ----

large::Int Group::GetP() const { return impl_->prime; }
large::Int Group::GetG() const { return impl_->gen; }
std::vector<std::uint8_t> Group::GetPBytes() const { return impl_->primeBytes; }
Int Group::GetPSub1() const { return Int(large::Int(impl_->psub1), fingerprint_); }
large::Int Group::GetPSub1Factor() const { return impl_->psub1factor; }

Int Group::viewChecked(const large::Int& v) const {
  if (!Inside(v)) log::Fatal("NewIntFromLargeInt: Attempted creation of cyclic outside of group");
  // The view is handed out as a const element; the group's value itself is
  // never written through it.
  return Int(const_cast<large::Int*>(&v), fingerprint_);
}

const Int Group::GetGCyclic() const { return viewChecked(impl_->gen); }
const Int Group::GetPSub1Cyclic() const { return viewChecked(impl_->psub1); }
const Int Group::GetPSub1FactorCyclic() const { return viewChecked(impl_->psub1factor); }

bool Group::Inside(const large::Int& x) const {
  return x.Sign() > 0 && x.Cmp(impl_->prime) < 0;
}

bool Group::BytesInside(std::initializer_list<std::span<const std::uint8_t>> values) const {
  return BytesInside(std::span<const std::span<const std::uint8_t>>(values.begin(), values.size()));
}

bool Group::BytesInside(std::span<const std::span<const std::uint8_t>> values) const {
  for (const auto& v : values) {
    if (!csprng::InGroup(v, impl_->primeBytes)) return false;
  }
  return true;
}

std::vector<std::uint8_t> Group::FullBytes(const Int& x) const {
  return x.value_->LeftpadBytes(impl_->primeBytes.size());
}

int Group::PrimeBits() const { return impl_->prime.BitLen(); }
int Group::PrimeBytesLen() const { return static_cast<int>(impl_->primeBytes.size()); }

std::string Group::MarshalJSON() const {
  // Written by hand: the member order and the absence of blanks are part of
  // the form other parties read.
  return "{\"gen\":\"" + impl_->gen.TextVerbose(16, 0) + "\",\"prime\":\"" +
         impl_->prime.TextVerbose(16, 0) + "\"}";
}

Status Group::UnmarshalJSON(std::string_view json) {
  // Both members start as the placeholder: the hex text of 524 bytes 0xFF.
  std::string placeholder(524 * 2, 'f');
  std::map<std::string, std::string> members{{"gen", placeholder}, {"prime", placeholder}};
  try {
    nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end());
    if (!doc.is_object()) return Fail("json: cannot unmarshal non-object into a group");
    for (const auto& [key, value] : doc.items()) {
      if (!value.is_string()) {
        return Fail(Errorf("json: cannot unmarshal {} into group member \"{}\" of type string",
                           value.type_name(), key));
      }
      members[key] = value.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
  auto prime = large::Int::NewIntFromString(members["prime"], 16);
  if (!prime) return Fail("group JSON: \"prime\" is not hexadecimal text");
  auto gen = large::Int::NewIntFromString(members["gen"], 16);
  if (!gen) return Fail("group JSON: \"gen\" is not hexadecimal text");
  *this = NewGroup(*prime, *gen);
  return Ok();
}

// ---- constructors ----

Int Group::newChecked(large::Int&& v, const char* name) const {
  if (!Inside(v)) log::Fatalf("{}: Attempted creation of cyclic outside of group", name);
  large::Int owned;
  owned.Reserve(impl_->entryBits);
  owned.Set(v);
  return Int(std::move(owned), fingerprint_);
}

Int Group::NewInt(std::int64_t x) const {
  return newChecked(large::Int::NewInt(x), "NewInt");
}

Int Group::NewIntFromUInt(std::uint64_t x) const {
  return newChecked(large::Int::NewIntFromUInt(x), "NewIntFromUInt");
}

Int Group::NewIntFromBytes(std::span<const std::uint8_t> bytes) const {
  return newChecked(large::Int::NewIntFromBytes(bytes), "NewIntFromBytes");
}

std::optional<Int> Group::NewIntFromString(std::string_view text, int base) const {
  auto v = large::Int::NewIntFromString(text, base);
  if (!v) return std::nullopt;
  return newChecked(std::move(*v), "NewIntFromString");
}

Int Group::NewIntFromLargeInt(large::Int& x) const {
  if (!Inside(x)) log::Fatal("NewIntFromLargeInt: Attempted creation of cyclic outside of group");
  return Int(&x, fingerprint_);
}

Int Group::NewMaxInt() const {
  large::Int v;
  v.Reserve(impl_->entryBits);
  v.Set(impl_->psub1);
  return Int(std::move(v), fingerprint_);
}

IntBuffer Group::NewIntBuffer(std::uint32_t length, const Int* def) const {
  const large::Int* value = &impl_->psub1;
  if (def != nullptr) {
    checkInt(*def);
    value = def->value_;
  }
  IntBuffer buf = IntBuffer::make(length, fingerprint_, impl_->entryBits);
  for (std::uint32_t i = 0; i < length; ++i) buf.begin_[i].Set(*value);
  return buf;
}

// ---- setters ----

Int& Group::Set(Int& x, const Int& y) const {
  checkInt(x);
  checkInt(y);
  x.value_->Set(*y.value_);
  return x;
}

Int* Group::SetLargeInt(Int& x, const large::Int& v) const {
  if (!Inside(v)) return nullptr;
  x.value_->Set(v);
  return &x;
}

Int& Group::SetBytes(Int& x, std::span<const std::uint8_t> bytes) const {
  checkInt(x);
  x.value_->SetBytes(bytes);
  return x;
}

Int* Group::SetString(Int& x, std::string_view text, int base) const {
  checkInt(x);
  if (!x.value_->SetString(text, base)) return nullptr;
  return &x;
}

Int& Group::SetUint64(Int& x, std::uint64_t u) const {
  checkInt(x);
  x.value_->SetUint64(u);
  return x;
}

Int& Group::SetMaxInt(Int& x) const {
  checkInt(x);
  x.value_->Set(impl_->psub1);
  return x;
}

// ---- arithmetic ----

void Group::wrongGroup(std::uint64_t got) const {
  log::Fatalf("cyclicInt being used in wrong group! Group fingerprint is {} and cyclicInt has {}",
              fingerprint_, got);
}

Int& Group::Mul(const Int& x, const Int& y, Int& z) const {
  checkInt(x);
  checkInt(y);
  checkInt(z);
  large::Int& t = productScratch();
  mpz_mul(t.BigInt(), x.value_->BigInt(), y.value_->BigInt());
  z.value_->Mod(t, impl_->prime);
  return z;
}

Int& Group::MulMulti(Int& z, std::span<const Int* const> factors) const {
  for (const Int* x : factors) checkInt(*x);
  checkInt(z);
  large::Int& t = productScratch();
  z.value_->SetUint64(1);
  for (const Int* x : factors) {
    mpz_mul(t.BigInt(), z.value_->BigInt(), x->value_->BigInt());
    z.value_->Mod(t, impl_->prime);
  }
  return z;
}

Int& Group::Inverse(const Int& a, Int& b) const {
  checkInt(a);
  checkInt(b);
  b.value_->ModInverse(*a.value_, impl_->prime);
  return b;
}

Int& Group::ModP(const large::Int& v, Int& z) const {
  checkInt(z);
  z.value_->Mod(v, impl_->prime);
  return z;
}

Int& Group::Exp(const Int& x, const Int& y, Int& z) const {
  checkInt(x);
  checkInt(y);
  checkInt(z);
  z.value_->Exp(*x.value_, *y.value_, impl_->prime);
  return z;
}

Int& Group::ExpG(const Int& y, Int& z) const {
  checkInt(y);
  checkInt(z);
  z.value_->Exp(impl_->gen, *y.value_, impl_->prime);
  return z;
}

Int& Group::RootCoprime(const Int& x, const Int& y, Int& z) const {
  checkInt(x);
  checkInt(y);
  checkInt(z);
  large::Int inv = large::Int::NewInt(1);
  inv.ModInverse(*y.value_, impl_->psub1);  // stays 1 without an inverse
  z.value_->Exp(*x.value_, inv, impl_->prime);
  return z;
}

Int& Group::Random(Int& r) const {
  checkInt(r);
  r.value_->SetUint64(1);
  while (r.value_->Cmp(impl_->one) == 0) {
    auto bytes = csprng::GenerateInGroup(impl_->primeBytes, impl_->primeBytes.size(), *rng_);
    if (!bytes) log::Fatalf("Could not generate random number in group: {}", bytes.error().Text());
    r.value_->SetBytes(*bytes);
    explicit_bzero(bytes->data(), bytes->size());
  }
  return r;
}

Int& Group::RandomCoprime(Int& r) const {
  checkInt(r);
  r.value_->Set(impl_->psub1);
  large::Int gcd;
  auto size = static_cast<std::size_t>(impl_->psub1.ByteLen());
  while (gcd.GCD(nullptr, nullptr, *r.value_, impl_->psub1).Cmp(impl_->one) != 0) {
    auto bytes = csprng::GenerateInGroup(impl_->primeBytes, size, *rng_);
    if (!bytes) {
      log::Fatalf("Could not generate random Coprime number in group: {}", bytes.error().Text());
    }
    r.value_->SetBytes(*bytes);
    explicit_bzero(bytes->data(), bytes->size());
    r.value_->Mod(*r.value_, impl_->psub3);
    r.value_->Add(*r.value_, impl_->two);
  }
  return r;
}

Int& Group::FindSmallCoprimeInverse(Int& z, std::uint32_t bits) const {
  int primeBits = impl_->prime.BitLen();
  if (static_cast<std::int64_t>(bits) >= primeBits) {
    log::Fatalf("Requested bits: {} is greater than or equal to group's prime: {}", bits,
                primeBits);
  }
  checkInt(z);
  large::Int max;
  max.LeftShift(impl_->one, bits).Sub(max, impl_->two);
  // Scratch of this call alone, so that overlapping calls never share it.
  std::vector<std::uint8_t> scratch(impl_->primeBytes.size());
  large::Int c;
  while (true) {
    auto n = rng_->Read(scratch);
    if (!n) log::Fatalf("Could not generate random number in group: {}", n.error().Text());
    if (*n != scratch.size()) {
      log::Fatalf("Could not generate random number in group: read {} bytes, not {}", *n,
                  scratch.size());
    }
    c.SetBytes(scratch).Mod(c, max).Add(c, impl_->two);
    c.Xor(c, impl_->one);
    if (c.Cmp(impl_->psub1factor) != 0 && z.value_->ModInverse(c, impl_->psub1) != nullptr &&
        z.value_->Bit(0) == 1) {
      break;
    }
  }
  // The draw determines the secret inverse: wipe it.
  explicit_bzero(scratch.data(), scratch.size());
  return z;
}

}  // namespace corvane::cyclic
