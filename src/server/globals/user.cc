#include "server/globals/user.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include <openssl/sha.h>

#include "primitives/log/log.h"

namespace corvane::globals {

const Error ErrUserNotFound = Error::Sentinel("user not found in user registry");
const Error ErrSaltIncorrectLength = Error::Sentinel("salt of incorrect length, must be 256 bits");
const Error ErrUserIDTooShort = Error::Sentinel("User id length too short");
const Error ErrNoRows = Error::Sentinel("no rows in result set");

bool IsUserNotFound(const Error& e) { return e.Is(ErrUserNotFound) || e.Is(ErrNoRows); }

namespace {

// The counter behind NewUser, shared by both backends; starts at 1.
std::atomic<std::uint64_t> userCounter{1};

// UTF-8 form of a code point; U+FFFD for surrogates and values past U+10FFFF.
std::string utf8(std::uint64_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string out;
  auto add = [&](std::uint64_t v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    add(cp);
  } else if (cp < 0x800) {
    add(0xC0 | (cp >> 6));
    add(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    add(0xE0 | (cp >> 12));
    add(0x80 | ((cp >> 6) & 0x3F));
    add(0x80 | (cp & 0x3F));
  } else {
    add(0xF0 | (cp >> 18));
    add(0x80 | ((cp >> 12) & 0x3F));
    add(0x80 | ((cp >> 6) & 0x3F));
    add(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

std::unique_ptr<User> NewUser(const cyclic::Group& group) {
  std::uint64_t n = userCounter.fetch_add(1);  // the new value minus 1
  auto u = std::make_unique<User>();
  u->ID = id::NewUserFromUints({0, 0, 0, n});
  std::string cp = (n > 0x10FFFF) ? utf8(0xFFFD) : utf8(40000 + n);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(cp.data()), cp.size(), digest);
  u->BaseKey = group.NewIntFromBytes(digest);
  return u;
}

std::unique_ptr<User> UserRegistry::NewUser(const cyclic::Group& group) {
  return globals::NewUser(group);
}

std::unique_ptr<User> User::DeepCopy() const {
  auto c = std::make_unique<User>();
  c->ID = ID;
  c->BaseKey = BaseKey.DeepCopy();
  c->Nonce = Nonce;
  c->IsRegistered = IsRegistered;
  // A public key is never changed once made, so the copy shares it: the
  // round trip through PEM gave the same key and cost a PEM write and
  // parse per lookup, which the realtime key generation makes per slot.
  c->RsaPublicKey = RsaPublicKey;
  return c;
}

std::unique_ptr<User> DeepCopy(const User* u) { return u ? u->DeepCopy() : nullptr; }

// ---- the in-memory backend ----

struct UserMap::Impl {
  std::shared_mutex mu;
  std::unordered_map<id::User, std::shared_ptr<User>> users;

  std::shared_ptr<User> find(const id::User& id) {
    std::shared_lock lock(mu);
    auto it = users.find(id);
    return it == users.end() ? nullptr : it->second;
  }
};

UserMap::UserMap() : impl_(std::make_unique<Impl>()) {}
UserMap::~UserMap() = default;

Result<std::unique_ptr<User>> UserMap::GetUser(const id::User& id) {
  std::shared_ptr<User> stored = impl_->find(id);
  if (!stored) return Fail(ErrUserNotFound);
  std::lock_guard lock(stored->mu_);
  return stored->DeepCopy();
}

void UserMap::UpsertUser(std::shared_ptr<User> user) {
  if (!user) return;
  id::User key = user->ID;
  std::unique_lock lock(impl_->mu);
  impl_->users[key] = std::move(user);
}

void UserMap::DeleteUser(const id::User& id) {
  std::unique_lock lock(impl_->mu);
  impl_->users.erase(id);
}

std::int64_t UserMap::CountUsers() {
  std::shared_lock lock(impl_->mu);
  return static_cast<std::int64_t>(impl_->users.size());
}

Status UserMap::InsertSalt(const id::User& id, std::span<const std::uint8_t> salt) {
  std::shared_ptr<User> stored = impl_->find(id);
  if (!stored) return Fail(ErrUserNotFound);
  std::lock_guard lock(stored->mu_);
  if (stored->salts.size() >= kMaxSalts) {
    log::Errorf("Unable to insert salt: Too many salts have already been used for User \"{}\"", id);
    return Fail(Errorf("user {} must rekey, has stored too many salts", id));
  }
  stored->salts.emplace_back(salt.begin(), salt.end());
  return Ok();
}

// ---- the core group ----

namespace {
std::mutex coreGroupMu;
std::atomic<const cyclic::Group*> coreGroup{nullptr};
}  // namespace

void SetCoreGroup(const cyclic::Group& group) {
  std::lock_guard lock(coreGroupMu);
  if (coreGroup.load() != nullptr) {
    log::Stop(log::Level::Critical, "Cannot set the core group twice");
  }
  // Lives for the rest of the process, like the group it stands for.
  static std::optional<cyclic::Group> held;
  held.emplace(group);
  coreGroup.store(&*held);
}

const cyclic::Group* CoreGroup() { return coreGroup.load(); }

}  // namespace corvane::globals
