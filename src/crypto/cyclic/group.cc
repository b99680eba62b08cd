/*
 * Does modular arithmetic on the integers from 1 to p - 1 for a prime p and generator g, with
 * separate paths for secret exponents. NewGroup derives the constants and Montgomery contexts once
 * into an Impl that copies of the Group share; g's table joins it later, under a once flag.
 * Elements and tables carry the group's fingerprint, and a mismatch ends the process. Secret
 * powers go through a masked scan of a fixed-base table, OpenSSL's constant-time exponentiation,
 * or the eight-lane kernels for batches, while a copy from PlainExponentiation uses ordinary
 * powers instead.
 */
#include "crypto/cyclic/group.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/csprng/csprng.h"
#include "crypto/cyclic/ctselect.h"
#include "crypto/cyclic/montgomery.h"
#include "primitives/log/log.h"

namespace corvane::cyclic {

// Held by shared pointer, so copying a Group is cheap and g's table is built once for all its
// copies. Apart from gTable the fields are not written after NewGroup, which lets threads read
// them without a lock; what rng points to has its own state and rules.
struct Group::Impl {
  large::Int psub1;
  large::Int psub2;
  large::Int psub3;
  large::Int prime;
  // (p - 1) / 2, which is 11 for p = 23. FindSmallCoprimeInverse refuses this value as a draw.
  large::Int psub1factor;
  large::Int zero;
  large::Int one;
  large::Int two;
  large::Int gen;
  std::shared_ptr<large::Source> rng;
  std::uint64_t fingerprint = 0;
  // The length of these bytes is the width FullBytes pads to and the size of the draws in Random.
  std::vector<std::uint8_t> primeBytes;
  // Limb storage given to every buffer entry: room for a reduced value.
  std::size_t entryBits = 0;

  // Odd p only: OpenSSL's Montgomery context for the constant-time
  // variable-base exponentiation and the Montgomery arithmetic of the
  // fixed-base tables. Read-only after NewGroup.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bnPrime{nullptr, BN_free};
  std::unique_ptr<BN_MONT_CTX, decltype(&BN_MONT_CTX_free)> mont{nullptr, BN_MONT_CTX_free};
  std::optional<detail::Montgomery> montgomery;
  // The eight-lane arithmetic's form of p (odd p of a size it takes).
  std::optional<mbmont::Modulus> lanes;

  // g's fixed-base table, built on the first ExpG.
  mutable std::once_flag gTableOnce;
  mutable std::shared_ptr<const FixedBase> gTable;
};

namespace {

// The product scratch of Mul and MulMulti: one per thread, grown once to
// twice the prime's size, so a multiplication allocates nothing.
large::Int& productScratch() {
  thread_local large::Int scratch;
  return scratch;
}

// Limb scratch of the fixed-base exponentiation, one per thread.
std::vector<mp_limb_t>& limbScratch(std::size_t limbs) {
  thread_local std::vector<mp_limb_t> scratch;
  // Grows but never shrinks, and old contents stay, so a caller that puts secrets here must wipe
  // them itself, as ExpFixed does. A later call with a larger size may move the storage and
  // invalidate earlier pointers.
  if (scratch.size() < limbs) scratch.resize(limbs);
  return scratch;
}

// OpenSSL's working context, one per thread (pooled threads live for the
// whole process).
BN_CTX* bnContext() {
  thread_local std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};
  if (!ctx) log::Fatal("cyclic: could not allocate an OpenSSL BN_CTX");
  return ctx.get();
}

static_assert(std::endian::native == std::endian::little,
              "the GMP and OpenSSL conversions read limbs as little-endian bytes");

// x's magnitude into b (x's limbs read as little-endian bytes).
void toBN(BIGNUM* b, mpz_srcptr x) {
  const std::size_t size = mpz_size(x);
  const auto* bytes = reinterpret_cast<const unsigned char*>(mpz_limbs_read(x));
  if (BN_lebin2bn(bytes, static_cast<int>(size * sizeof(mp_limb_t)), b) == nullptr) {
    log::Fatal("cyclic: OpenSSL could not read an integer");
  }
}

// z = b, where b fits `limbs` limbs.
void fromBN(mpz_ptr z, const BIGNUM* b, std::size_t limbs) {
  // Discards z's old value, so the inputs must have been read before this call; expSecret relies
  // on that order when z is also its base or exponent.
  auto* d = mpz_limbs_write(z, static_cast<mp_size_t>(limbs));
  if (BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(d), static_cast<int>(limbs * sizeof(mp_limb_t))) < 0) {
    log::Fatal("cyclic: OpenSSL result does not fit the modulus");
  }
  // The padded copy can end in zero limbs at the top. GMP's integers must not, and this call
  // strips them while setting the size.
  mpz_limbs_finish(z, static_cast<mp_size_t>(limbs));
}

// Overwrites x's limbs with zeros (x becomes 0).
void wipe(large::Int& x) {
  const std::size_t size = mpz_size(x.BigInt());
  // explicit_bzero is used because the compiler may drop a plain memset whose result is not read.
  // The limbs must go before the value is set to 0, since that only resets the size and leaves
  // them in memory.
  if (size > 0) explicit_bzero(mpz_limbs_modify(x.BigInt(), static_cast<mp_size_t>(size)), size * sizeof(mp_limb_t));
  mpz_set_ui(x.BigInt(), 0);
}

// Digit `row` of width w of the exponent held in e (4 limbs, 256 bits).
unsigned digitOf(const mp_limb_t* e, int row, int w) {
  // With w = 6, row 10 starts at bit 60: four bits come from limb 0 and two from limb 1, shifted
  // left by 4. Row 42 starts at bit 252 and has only the top four bits of limb 3, as there is no
  // fifth limb to read.
  const int bit = row * w;
  const int limb = bit / 64, off = bit % 64;
  mp_limb_t d = limb < 4 ? e[limb] >> off : 0;
  if (off + w > 64 && limb + 1 < 4) d |= e[limb + 1] << (64 - off);
  return static_cast<unsigned>(d & ((mp_limb_t{1} << w) - 1));
}

}  // namespace

// The first 8 bytes of SHA-256 over p's bytes followed by g's, read big-endian: a digest starting
// 01 02 03 04 05 06 07 08 gives 0x0102030405060708. Changing the byte order or the order of p and
// g would change the fingerprint of every group.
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

// Takes p and g as given, without testing that p is prime or that g lies below it. Code that uses
// g as an element checks that through Inside.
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
  // One 64-bit limb more than p needs.
  impl->entryBits = static_cast<std::size_t>(p.BitLen()) + 64;
  // Montgomery arithmetic needs an odd modulus above 1. For any other p the three contexts stay
  // empty, and expSecret, ExpG and NewFixedBaseWidth test for that and take the general route.
  if (p.Sign() > 0 && p.Bit(0) == 1 && p.Cmp(impl->one) > 0) {
    impl->bnPrime.reset(BN_new());
    impl->mont.reset(BN_MONT_CTX_new());
    BN_CTX* ctx = bnContext();
    if (!impl->bnPrime || !impl->mont) log::Fatal("cyclic: could not allocate OpenSSL integers");
    toBN(impl->bnPrime.get(), p.BigInt());
    if (BN_MONT_CTX_set(impl->mont.get(), impl->bnPrime.get(), ctx) != 1) {
      log::Fatal("cyclic: could not set up Montgomery arithmetic for the prime");
    }
    impl->montgomery.emplace(p);
    if (mbmont::Modulus::Fits(p.BigInt())) impl->lanes.emplace(p.BigInt());
  }
  Group grp;
  // A plain pointer, valid because impl_ keeps the owning shared pointer alive. Both copies are
  // made before impl is moved from.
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
// Returns an independent copy the caller may change. GetPSub1Cyclic instead returns a view of the
// group's own value, which must not be used once the last copy of the group is gone.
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
  // One value out of range fails the whole list; an empty list passes.
  for (const auto& v : values) {
    if (!csprng::InGroup(v, impl_->primeBytes)) return false;
  }
  return true;
}

// Pads on the left to the prime's byte length, so elements of one group have equal width: with a
// 256-byte prime, the value 5 becomes 255 zero bytes and then 05.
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

// Replaces the whole group, including its random source, which becomes a new system one. The
// replacement happens only after both numbers have parsed, so a failure leaves the old group as it
// was.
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
      // Unknown members are stored too and then ignored, but they must still be strings. A missing
      // "gen" or "prime" keeps its placeholder and is not an error.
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
  // Copies v into storage reserved at entryBits rather than taking over v's own, so that later
  // reduced results fit without another allocation.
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

// Text that does not parse gives nullopt, while text that parses to a value outside 1 to p - 1
// ends the process. Callers with foreign input need to check the range first.
std::optional<Int> Group::NewIntFromString(std::string_view text, int base) const {
  auto v = large::Int::NewIntFromString(text, base);
  if (!v) return std::nullopt;
  return newChecked(std::move(*v), "NewIntFromString");
}

// The element refers to x itself and copies nothing: writes through the element change x, and x
// must outlive it.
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

// Fills the buffer with *def, or with p - 1 when def is null. Each entry gets its own copy, so
// later changes to *def do not show in the buffer.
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

// Returns null and leaves x unchanged when v is not in 1 to p - 1, where the constructors would
// end the process.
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
  // The product is formed apart from z, so z may be the same element as x or y.
  large::Int& t = productScratch();
  mpz_mul(t.BigInt(), x.value_->BigInt(), y.value_->BigInt());
  z.value_->Mod(t, impl_->prime);
  return z;
}

// Multiplies from left to right, reducing after each factor so that the scratch never holds more
// than a double-width product. An empty list gives 1. z must not be one of the factors, because it
// is set to 1 before they are read.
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

// Common secret power behind ExpSecret, RootCoprime and the oversized exponents of ExpFixed. Takes
// raw integers, so the callers do the group checks; z may be x or y because it is written last.
void Group::expSecret(mpz_ptr z, mpz_srcptr x, mpz_srcptr y) const {
  if (plain_ || !impl_->mont) {
    mpz_powm(z, x, y, impl_->prime.BigInt());
    return;
  }
  BN_CTX* ctx = bnContext();
  BN_CTX_start(ctx);
  BIGNUM* a = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  // Checking the last one is enough: once BN_CTX_get fails, the later calls in the same frame fail
  // too.
  if (r == nullptr) log::Fatal("cyclic: could not allocate OpenSSL integers");
  toBN(a, x);
  toBN(e, y);
  BN_set_flags(e, BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(r, a, e, impl_->bnPrime.get(), ctx, impl_->mont.get()) != 1) {
    log::Fatal("cyclic: constant-time exponentiation failed");
  }
  fromBN(z, r, impl_->montgomery->Limbs());
  // The exponent and the intermediate values are secrets.
  BN_clear(e);
  // Clearing has to come before BN_CTX_end, which hands the numbers back to the thread's pool
  // without erasing them.
  BN_clear(a);
  BN_clear(r);
  BN_CTX_end(ctx);
}

// Sets inv to the inverse of y modulo m and returns true, or returns false and leaves inv
// untouched. RootCoprime and RootCoprimeEach depend on the latter, as they preset inv to 1. The
// modulus may be even, which p - 1 is for odd p.
bool Group::inverseSecret(mpz_ptr inv, mpz_srcptr y, mpz_srcptr m) const {
  BN_CTX* ctx = bnContext();
  BN_CTX_start(ctx);
  BIGNUM* a = BN_CTX_get(ctx);
  BIGNUM* n = BN_CTX_get(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  if (r == nullptr) log::Fatal("cyclic: could not allocate OpenSSL integers");
  toBN(a, y);
  toBN(n, m);
  // Either flag takes OpenSSL's inversion without branches on the values.
  BN_set_flags(a, BN_FLG_CONSTTIME);
  BN_set_flags(n, BN_FLG_CONSTTIME);
  const bool found = BN_mod_inverse(r, a, n, ctx) != nullptr;
  if (found) {
    // The inverse is below m, so m's limb count is enough room.
    fromBN(inv, r, mpz_size(m));
  } else {
    ERR_clear_error();  // "no inverse" is an answer here, not a failure
  }
  BN_clear(a);
  BN_clear(r);
  BN_CTX_end(ctx);
  return found;
}

Int& Group::ExpSecret(const Int& x, const Int& y, Int& z) const {
  checkInt(x);
  checkInt(y);
  checkInt(z);
  expSecret(z.value_->BigInt(), x.value_->BigInt(), y.value_->BigInt());
  return z;
}

// Callers must first make sure that g lies inside the group, since viewChecked ends the process
// otherwise. Threads that arrive during the build wait in call_once.
const FixedBase& Group::gTable() const {
  std::call_once(impl_->gTableOnce, [&] {
    // The table is shared with copies that are not plain. Built from a plain group it would have
    // no rows, so a copy with the flag off does the work.
    Group full = *this;
    full.plain_ = false;
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    impl_->gTable = full.NewFixedBase(full.viewChecked(impl_->gen), cores);
  });
  return *impl_->gTable;
}

Int& Group::ExpG(const Int& y, Int& z) const {
  checkInt(y);
  checkInt(z);
  // Without Montgomery arithmetic, or with g outside the group, there is no table to use, so g is
  // raised by a general exponentiation.
  if (plain_ || !impl_->montgomery || !Inside(impl_->gen)) {
    z.value_->Exp(impl_->gen, *y.value_, impl_->prime);
    return z;
  }
  return ExpFixed(gTable(), y, z);
}

// Computes x to the power of y's inverse modulo p - 1, which is the y-th root of x. With p = 23, x
// = 2 and y = 3 the inverse modulo 22 is 15, since 45 = 2 * 22 + 1; z is 2^15 = 16 modulo 23, and
// 16^3 gives 2 again.
Int& Group::RootCoprime(const Int& x, const Int& y, Int& z) const {
  checkInt(x);
  checkInt(y);
  checkInt(z);
  large::Int inv = large::Int::NewInt(1);
  // inv stays 1 without an inverse.
  if (plain_) {
    inv.ModInverse(*y.value_, impl_->psub1);
  } else {
    inverseSecret(inv.BigInt(), y.value_->BigInt(), impl_->psub1.BigInt());
  }
  expSecret(z.value_->BigInt(), x.value_->BigInt(), inv.BigInt());
  wipe(inv);
  return z;
}

// ---- fixed-base tables ----

int FixedBaseWidth(int primeBits) {
  // Measured with ExpFixedWidth and ExpFixedThreads (bench/cyclic,
  // docs/ARCHITECTURE.md). At 2048 bits widths 6 and 7 tie on one core; at
  // 4096 width 7 (37 products against 43) is up to 10% faster on one core
  // and no faster on all of them, where its table of twice the size (2.4
  // MB) meets the other threads' in the shared cache. Width 6 for both.
  (void)primeBits;
  return 6;
}

std::shared_ptr<const FixedBase> Group::NewFixedBase(const Int& base, unsigned threads) const {
  return NewFixedBaseWidth(base, FixedBaseWidth(PrimeBits()), threads);
}

std::shared_ptr<const FixedBase> Group::NewFixedBaseWidth(const Int& base, int width, unsigned threads) const {
  checkInt(base);
  if (width < 1 || width > 12) log::Fatalf("cyclic: fixed-base width {} outside 1 to 12", width);
  auto t = std::make_shared<FixedBase>(FixedBase::token{});
  t->base_ = *base.value_;
  t->fingerprint_ = fingerprint_;
  // The table still carries its base and fingerprint but has no rows. ExpFixed sees this and
  // computes a general power from the base.
  if (plain_ || !impl_->montgomery) return t;

  const detail::Montgomery& m = *impl_->montgomery;
  const std::size_t n = m.Limbs();
  // Rounded up, so that the last row may cover fewer bits: width 6 gives 261 / 6 = 43 rows of 64
  // entries. For a 2048-bit prime of 32 limbs that makes 43 * 64 * 32 * 8 = 704512 bytes.
  const int rows = (kFixedBaseExponentBits + width - 1) / width;
  const std::size_t perRow = std::size_t{1} << width;
  t->width_ = width;
  t->rows_ = rows;
  t->limbs_ = n;
  t->entries_.assign(static_cast<std::size_t>(rows) * perRow * n, 0);

  // Entry 1 of every row, base^(2^(w*j)), by w squarings a row: a chain
  // that runs on one thread. The base is public, so the fast product is
  // used throughout the build.
  std::vector<mp_limb_t> scratch(m.ScratchLimbs());
  auto at = [&](int row, std::size_t d) { return t->entries_.data() + (row * perRow + d) * n; };
  m.To(at(0, 1), *base.value_);
  for (int j = 1; j < rows; ++j) {
    // Squaring works in place on a copy, because row j - 1 must keep its own entry 1.
    std::copy(at(j - 1, 1), at(j - 1, 1) + n, at(j, 1));
    for (int s = 0; s < width; ++s) m.Sqr(at(j, 1), at(j, 1), scratch.data());
  }
  // The rest of each row, entry d = entry (d - 1) * entry 1, row by row on
  // up to `threads` threads.
  std::atomic<int> next{0};
  auto fillRows = [&] {
    std::vector<mp_limb_t> s(m.ScratchLimbs());
    // The shared counter hands each row to exactly one thread. A row needs only its own entry 1,
    // finished before any thread starts, so the rows can be filled in any order without locks.
    for (int j = next++; j < rows; j = next++) {
      // Entry 0 is 1 in Montgomery form. A zero digit is therefore multiplied in like any other,
      // and ExpFixed needs no branch for it.
      std::copy(m.One(), m.One() + n, at(j, 0));
      for (std::size_t d = 2; d < perRow; ++d) m.Mul(at(j, d), at(j, d - 1), at(j, 1), s.data());
    }
  };
  // The calling thread fills rows as well, hence one helper fewer. A count of 0 is treated as 1,
  // and more threads than rows would find nothing to do.
  const unsigned helpers = std::min<unsigned>(std::max(1u, threads), static_cast<unsigned>(rows)) - 1;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) pool.emplace_back(fillRows);
  fillRows();
  for (auto& th : pool) th.join();
  return t;
}

// Splits y into w-bit digits and multiplies one entry per row. With width 6, y = 67 = 1 * 64 + 3
// selects entry 3 of row 0 and entry 1 of row 1, giving base^3 * base^64; the other 41 rows select
// entry 0 and are multiplied in all the same.
Int& Group::ExpFixed(const FixedBase& table, const Int& y, Int& z) const {
  if (table.fingerprint_ != fingerprint_) wrongGroup(table.fingerprint_);
  checkInt(y);
  checkInt(z);
  mpz_srcptr e = y.value_->BigInt();
  if (plain_ || table.rows_ == 0) {
    mpz_powm(z.value_->BigInt(), table.base_.BigInt(), e, impl_->prime.BigInt());
    return z;
  }
  // The rows cover 256 bits only, so digits above them would be lost. This branch reveals whether
  // the exponent is larger than that, but nothing else about it.
  if (mpz_sizeinbase(e, 2) > static_cast<std::size_t>(kFixedBaseExponentBits)) {
    expSecret(z.value_->BigInt(), table.base_.BigInt(), e);
    return z;
  }
  const std::size_t n = table.limbs_;
  const int w = table.width_;
  const std::size_t entries = std::size_t{1} << w;
  // Scratch: the exponent's 4 limbs and the selected entry.
  std::vector<mp_limb_t>& s = limbScratch(4 + n);
  mp_limb_t* ex = s.data();
  mp_limb_t* sel = ex + 4;
  const std::size_t size = mpz_size(e);
  const mp_limb_t* d = mpz_limbs_read(e);
  // Zero-padding to four limbs gives short exponents the same digit reads as long ones.
  for (std::size_t i = 0; i < 4; ++i) ex[i] = i < size ? d[i] : 0;

  BN_CTX* ctx = bnContext();
  BN_CTX_start(ctx);
  BIGNUM* acc = BN_CTX_get(ctx);
  BIGNUM* entry = BN_CTX_get(ctx);
  if (entry == nullptr) log::Fatal("cyclic: could not allocate OpenSSL integers");
  const auto bytes = static_cast<int>(n * sizeof(mp_limb_t));
  auto select = [&](int row, BIGNUM* into) {
    detail::SelectEntry(sel, table.entry(row, 0), n, entries, digitOf(ex, row, w));
    if (BN_lebin2bn(reinterpret_cast<const unsigned char*>(sel), bytes, into) == nullptr) {
      log::Fatal("cyclic: OpenSSL could not read a table entry");
    }
  };
  // Every row is read whole by SelectEntry, and every product is
  // OpenSSL's Montgomery multiplication (the kernel of its constant-time
  // exponentiation; the table shares its R = 2^(64 * limbs)).
  select(0, acc);
  for (int j = 1; j < table.rows_; ++j) {
    select(j, entry);
    // Each Montgomery product divides by R once, so two factors in Montgomery form give a result
    // in that form. The single conversion after the loop removes the last R.
    if (BN_mod_mul_montgomery(acc, acc, entry, impl_->mont.get(), ctx) != 1) {
      log::Fatal("cyclic: Montgomery multiplication failed");
    }
  }
  if (BN_from_montgomery(entry, acc, impl_->mont.get(), ctx) != 1) log::Fatal("cyclic: Montgomery reduction failed");
  fromBN(z.value_->BigInt(), entry, n);
  // Everything here derives from the secret exponent.
  BN_clear(acc);
  BN_clear(entry);
  BN_CTX_end(ctx);
  // The scratch outlives this call, so the exponent and the last selected entry would otherwise
  // remain in it.
  explicit_bzero(s.data(), (4 + n) * sizeof(mp_limb_t));
  return z;
}

// ---- batches ----

const mbmont::Kernels* Group::laneKernels() const {
  // Null means that the batch calls must go element by element. That holds for plain groups, for
  // primes the lanes do not take, and when no kernels are selected.
  if (plain_ || !impl_->lanes || !impl_->montgomery) return nullptr;
  return mbmont::Selected();
}

bool Group::LaneArithmetic() const { return laneKernels() != nullptr; }

void Group::ExpGEach(std::span<const Int* const> y, std::span<Int* const> z) const {
  if (y.size() != z.size()) log::Fatalf("cyclic: ExpGEach of {} exponents into {} elements", y.size(), z.size());
  if (laneKernels() == nullptr || !Inside(impl_->gen)) {
    for (std::size_t i = 0; i < y.size(); ++i) ExpG(*y[i], *z[i]);
    return;
  }
  ExpFixedEach(gTable(), y, z);
}

// Works in groups of kLanes, each at most one kernel call. An output must not also be the exponent
// of another index, because results are written while other exponents are still to be read.
void Group::ExpFixedEach(const FixedBase& table, std::span<const Int* const> y, std::span<Int* const> z) const {
  if (table.fingerprint_ != fingerprint_) wrongGroup(table.fingerprint_);
  if (y.size() != z.size()) log::Fatalf("cyclic: ExpFixedEach of {} exponents into {} elements", y.size(), z.size());
  const mbmont::Kernels* k = laneKernels();
  if (k == nullptr || table.rows_ == 0) {
    for (std::size_t i = 0; i < y.size(); ++i) ExpFixed(table, *y[i], *z[i]);
    return;
  }
  // All elements are checked before the first result is written.
  for (std::size_t i = 0; i < y.size(); ++i) {
    checkInt(*y[i]);
    checkInt(*z[i]);
  }
  const mbmont::Modulus& m = *impl_->lanes;
  const std::uint64_t* entries = table.lanes(*k, m);
  for (std::size_t first = 0; first < y.size(); first += mbmont::kLanes) {
    const std::size_t end = std::min(y.size(), first + mbmont::kLanes);
    std::array<mpz_ptr, mbmont::kLanes> zs{};
    std::array<mpz_srcptr, mbmont::kLanes> es{};
    int count = 0;
    for (std::size_t i = first; i < end; ++i) {
      mpz_srcptr e = y[i]->value_->BigInt();
      if (mpz_sizeinbase(e, 2) > static_cast<std::size_t>(kFixedBaseExponentBits)) {
        // An oversized exponent is computed alone and takes no lane; count packs the others
        // together, so a group can hold fewer than kLanes.
        expSecret(z[i]->value_->BigInt(), table.base_.BigInt(), e);
        continue;
      }
      zs[static_cast<std::size_t>(count)] = z[i]->value_->BigInt();
      es[static_cast<std::size_t>(count)] = e;
      ++count;
    }
    if (count > 0) m.ExpFixed(*k, entries, table.width_, table.rows_, zs.data(), es.data(), count);
  }
}

// The batch form of RootCoprime: y is inverted once and the same exponent goes to every lane,
// which saves one inversion per element.
void Group::RootCoprimeEach(std::span<const Int* const> x, const Int& y, std::span<Int* const> z) const {
  if (x.size() != z.size()) log::Fatalf("cyclic: RootCoprimeEach of {} elements into {}", x.size(), z.size());
  const mbmont::Kernels* k = laneKernels();
  if (k == nullptr) {
    for (std::size_t i = 0; i < x.size(); ++i) RootCoprime(*x[i], y, *z[i]);
    return;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    checkInt(*x[i]);
    checkInt(y);
    checkInt(*z[i]);
  }
  large::Int inv = large::Int::NewInt(1);
  // Stays 1 without an inverse; y is the round's secret Z.
  inverseSecret(inv.BigInt(), y.value_->BigInt(), impl_->psub1.BigInt());
  // The round's exponent inverses are below 2^256 by construction; another
  // one takes as many windows as p has bits. Either way the count of
  // windows is the same for every value of that size.
  const int bits = mpz_sizeinbase(inv.BigInt(), 2) <= static_cast<std::size_t>(kFixedBaseExponentBits)
                       ? kFixedBaseExponentBits
                       : PrimeBits();
  const mbmont::Modulus& m = *impl_->lanes;
  large::Int reduced;
  for (std::size_t first = 0; first < x.size(); first += mbmont::kLanes) {
    const std::size_t end = std::min(x.size(), first + mbmont::kLanes);
    std::array<mpz_ptr, mbmont::kLanes> zs{};
    std::array<mpz_srcptr, mbmont::kLanes> bs{}, es{};
    int count = 0;
    for (std::size_t i = first; i < end; ++i) {
      mpz_srcptr b = x[i]->value_->BigInt();
      if (mpz_sgn(b) < 0 || mpz_cmp(b, impl_->prime.BigInt()) >= 0) {
        // Not a reduced element (no group element is): the scalar path.
        RootCoprime(*x[i], y, *z[i]);
        continue;
      }
      // Lanes are filled without gaps: if the second element took the scalar path, the third one
      // gets lane 1.
      const auto l = static_cast<std::size_t>(count++);
      zs[l] = z[i]->value_->BigInt();
      bs[l] = b;
      es[l] = inv.BigInt();
    }
    if (count > 0) m.ExpVar(*k, zs.data(), bs.data(), es.data(), count, bits);
  }
  wipe(inv);
}

// The copy shares the Impl, and with it the prime, the source and g's table; only its own flag
// differs, so the original keeps its secret paths.
Group Group::PlainExponentiation() const {
  Group g = *this;
  g.plain_ = true;
  return g;
}

// ---- FixedBase ----

std::size_t FixedBase::Bytes() const {
  // Reads the atomic count instead of lanes_.size(), because another thread may be filling lanes_
  // at this moment.
  return entries_.size() * sizeof(mp_limb_t) + lanesBytes_.load(std::memory_order_acquire);
}

const std::uint64_t* FixedBase::lanes(const mbmont::Kernels& k, const mbmont::Modulus& m) const {
  // Only the first call's kernels and modulus shape the layout; later calls get the finished
  // entries whatever they pass.
  std::call_once(lanesOnce_, [&] {
    const std::size_t count = static_cast<std::size_t>(rows_) << width_;
    lanes_.assign(count * static_cast<std::size_t>(m.Limbs()), 0);
    m.From64(k, entries_.data(), count, lanes_.data());
    lanesBytes_.store(lanes_.size() * sizeof(std::uint64_t), std::memory_order_release);
  });
  return lanes_.data();
}

// ---- FixedBaseCache ----

std::shared_ptr<const FixedBase> FixedBaseCache::Get(const Group& grp, const Int& base, unsigned threads) {
  // Held through the whole build, so that latecomers wait and then share the table instead of
  // building a second one.
  std::lock_guard lock(mu_);
  // The last test tells a rowless table from a full one: a plain copy has the same fingerprint as
  // its group, so the first two tests would not separate them. A replaced table lives on until its
  // last holder releases it.
  if (!table_ || table_->GetFingerprint() != grp.GetFingerprint() ||
      mpz_cmp(table_->Base().BigInt(), base.Value().BigInt()) != 0 ||
      (table_->Rows() == 0) != grp.IsPlainExponentiation()) {
    table_ = grp.NewFixedBase(base, threads);
  }
  return table_;
}

void FixedBaseCache::Reset() {
  std::lock_guard lock(mu_);
  table_.reset();
}

Int& Group::Random(Int& r) const {
  checkInt(r);
  // Starting at 1 makes the loop run at least once, and a draw of 1 is repeated.
  r.value_->SetUint64(1);
  while (r.value_->Cmp(impl_->one) == 0) {
    auto bytes = csprng::GenerateInGroup(impl_->primeBytes, impl_->primeBytes.size(), *rng_);
    if (!bytes) log::Fatalf("Could not generate random number in group: {}", bytes.error().Text());
    r.value_->SetBytes(*bytes);
    explicit_bzero(bytes->data(), bytes->size());
  }
  return r;
}

// Draws until r has no common factor with p - 1. It starts from p - 1 itself, whose gcd with p - 1
// is not 1 for any p above 2, so the first round always draws.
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
    // Maps the draw to 2 up to p - 2. For p = 23 a draw of 21 gives 21 mod 20 + 2 = 3, which
    // shares no factor with 22 and is kept; a draw of 20 gives 2 and is repeated.
    r.value_->Mod(*r.value_, impl_->psub3);
    r.value_->Add(*r.value_, impl_->two);
  }
  return r;
}

// Finds z whose inverse modulo p - 1 is below 2^bits: it draws that small inverse c and returns
// the inverse of c. RootCoprime with such a z then inverts back to c and needs only a short
// exponent.
Int& Group::FindSmallCoprimeInverse(Int& z, std::uint32_t bits) const {
  int primeBits = impl_->prime.BitLen();
  if (static_cast<std::int64_t>(bits) >= primeBits) {
    log::Fatalf("Requested bits: {} is greater than or equal to group's prime: {}", bits,
                primeBits);
  }
  checkInt(z);
  large::Int max;
  // 2^bits - 2, the number of values from 2 to 2^bits - 1 that c can take.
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
    // Flips the lowest bit, which swaps 2 with 3, 4 with 5 and so on, and keeps c in its range.
    // For p = 23 and bits = 4, a draw of 28 gives 28 mod 14 + 2 = 2, then c = 3 and z = 15.
    c.Xor(c, impl_->one);
    // ModInverse returns null when c shares a factor with p - 1, as every even c does for odd p,
    // and a new draw follows.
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
