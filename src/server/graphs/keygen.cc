/*
 * Derives two keys per slot from the sender's base key and the slot's salt, for senders whose KMAC
 * proves they hold that base key. LinkStream gives the stream its group, registry, per-slot inputs
 * and output buffers, and must run before keygenAdapter processes a chunk. The adapter looks up
 * each sender, checks one code and writes both keys; slots that fail get the key 1 instead of
 * failing the batch. The Keygen module at the end binds the adapter to its cryptop.
 */
#include "server/graphs/keygen.h"

#include <fmt/format.h>

#include "crypto/cmix/cmix.h"
#include "crypto/cryptops/cryptops.h"
#include "crypto/hash/hash.h"
#include "primitives/log/log.h"
#include "server/globals/user.h"
#include "server/graphs/slots.h"
#include "server/services/errors.h"

namespace corvane::graphs {

void KeygenSubStream::LinkStream(const cyclic::Group& grp, globals::UserRegistry* registry,
                                 std::vector<std::string>* inSalts, std::vector<std::vector<std::string>>* inKMACS,
                                 std::vector<id::User>* inUsers, const cyclic::IntBuffer& keysA,
                                 const cyclic::IntBuffer& keysB) {
  // The registry and the three lists are kept as bare pointers, so they must outlive the stream's
  // use. The lists are indexed by slot without a bounds check and need an entry for each slot
  // processed.
  Grp = grp;
  userReg = registry;
  salts = inSalts;
  kmacs = inKMACS;
  users = inUsers;
  KeysA = keysA.GetSubBuffer(0, keysA.Len());
  KeysB = keysB.GetSubBuffer(0, keysB.Len());
}

namespace {

// A byte string as a list of decimal numbers, the %v form of bytes.
std::string bytesText(std::string_view b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    // Going through unsigned char keeps bytes above 127 positive where char is signed: bytes 1 and
    // 255 give "[1 255]".
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(b[i])));
  }
  return out + "]";
}

// The KMAC list written out in full (the %#v form of a list of byte lists).
std::string kmacsText(const std::vector<std::string>& list) {
  std::string out = "[][]uint8{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += "[]uint8{";
    for (std::size_t j = 0; j < list[i].size(); ++j) {
      if (j) out += ", ";
      // One code of bytes 1 and 255 gives "[][]uint8{[]uint8{0x1, 0xff}}".
      out += fmt::format("{:#x}", static_cast<unsigned>(static_cast<unsigned char>(list[i][j])));
    }
    out += "}";
  }
  return out + "}";
}

Status keygenAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  auto* kssi = dynamic_cast<KeygenSubStreamInterface*>(&stream);
  auto* keygen = dynamic_cast<const cryptops::KeygenPrototype*>(cryptop);
  if (kssi == nullptr || keygen == nullptr) return Fail(Wrap(services::ErrTypeAssert, "keygen adapter"));
  KeygenSubStream* kss = kssi->GetKeygenSubStream();
  if (kss->userReg == nullptr) log::Fatal("RealtimeDecryptStream: no user registry linked");

  // Hash objects carry state, so each call makes its own pair and chunks do not share them.
  auto blake = hash::NewCMixHash();
  if (!blake) log::Fatalf("Could not get blake2b hash: {}", blake.error().Text());
  auto kmacHash = hash::NewCMixHash();
  if (!kmacHash) log::Fatalf("Could not get CMIX hash: {}", kmacHash.error().Text());

  const cyclic::Group& g = kss->Grp;
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    // The results leave the loop only through these two, so Get has to return values that refer to
    // the buffers' storage.
    cyclic::Int keyA = kss->KeysA.Get(i), keyB = kss->KeysB.Get(i);
    auto user = kss->userReg->GetUser((*kss->users)[i]);
    if (!user) {
      // An unknown sender costs only its own slot, which gets the multiplicative identity. Other
      // lookup errors, such as a database failure, end the chunk, since they say nothing about the
      // sender.
      if (globals::IsUserNotFound(user.error())) {
        log::Infof("No user found for slot {}", i);
        g.SetUint64(keyA, 1);
        g.SetUint64(keyB, 1);
        continue;
      }
      return Fail(Wrapf(user.error(), "looking up the sender of slot {}", i));
    }
    const std::string& salt = (*kss->salts)[i];
    std::vector<std::string>& codes = (*kss->kmacs)[i];
    bool valid = false;
    if ((*user)->IsRegistered && !codes.empty()) {
      const std::string& code = codes.front();
      // The code is checked before a key is derived. Key A uses the salt itself and key B the
      // salt's hash, so one salt serves for both; the Reset drops the previous slot's salt from
      // the shared hash.
      if (cmix::VerifyKMAC(FieldBytes(code), FieldBytes(salt), (*user)->BaseKey, **kmacHash)) {
        (*keygen)(g, FieldBytes(salt), (*user)->BaseKey, keyA);
        (*blake)->Reset();
        (*blake)->Write(FieldBytes(salt));
        const std::vector<std::uint8_t> saltHash = (*blake)->Sum();
        (*keygen)(g, saltHash, (*user)->BaseKey, keyB);
        valid = true;
      } else {
        // The expected code is a secret of the user's base key: its value is
        // never written.
        log::Infof("KMAC ERR: {} not the same as [masked: {} bytes]", bytesText(code),
                   cmix::GenerateKMAC(FieldBytes(salt), (*user)->BaseKey, **kmacHash).size());
      }
      // A code is used up whether or not it matched: from two codes, this pass takes the first and
      // the next pass sees the second. The erase comes last because code refers into this list.
      codes.erase(codes.begin());
    }
    // Reached by an unregistered user, an empty code list or a mismatch. After a mismatch the list
    // logged below no longer holds the rejected code.
    if (!valid) {
      g.SetUint64(keyA, 1);
      g.SetUint64(keyB, 1);
      log::Debugf("KMACS: {}", kmacsText(codes));
      log::Debugf("User {} on slot {} could not be validated", (*kss->users)[i].String(), i);
    }
  }
  return Ok();
}

}  // namespace

// The adapter casts Cryptop back to KeygenPrototype, so another kind of cryptop here would make
// each chunk fail with ErrTypeAssert.
const services::Module Keygen{
    .Adapt = keygenAdapter,
    .Cryptop = &cryptops::Keygen,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "Keygen",
    .NumThreads = services::AutoNumThreads,
};

}  // namespace corvane::graphs
