// The key generation module of realtime decryption.
//
// For every slot it looks the sender up in the user registry, checks the
// sender's KMAC for this node (the first code of the slot's list, which it
// then removes so that the next node finds its own code first) and derives
// the two per-message keys from the sender's base key and the salt:
// KeysA = Keygen(salt, base key), KeysB = Keygen(BLAKE2b-256(salt), base key).
// A slot whose sender is unknown, not registered, without a code or with a
// wrong code gets keys 1 and is mixed like any other slot.
//
// Each adapter call makes its own hash states; each slot's salt, code list
// and keys are touched only by the thread that holds its assignment; the
// registry is called from several worker threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/cyclic/group.h"
#include "crypto/cyclic/intbuffer.h"
#include "primitives/id/id.h"
#include "server/services/module.h"

namespace corvane::globals {
class UserRegistry;
}

namespace corvane::graphs {

// What the key generation module needs of a stream. Nothing is owned: the
// containing stream owns the lists and buffers.
struct KeygenSubStream {
  cyclic::Group Grp;
  globals::UserRegistry* userReg = nullptr;
  std::vector<id::User>* users = nullptr;
  std::vector<std::string>* salts = nullptr;
  std::vector<std::vector<std::string>>* kmacs = nullptr;
  cyclic::IntBuffer KeysA, KeysB;

  // Binds the given objects (KeysA/KeysB become views of the buffers).
  void LinkStream(const cyclic::Group& grp, globals::UserRegistry* registry, std::vector<std::string>* inSalts,
                  std::vector<std::vector<std::string>>* inKMACS, std::vector<id::User>* inUsers,
                  const cyclic::IntBuffer& keysA, const cyclic::IntBuffer& keysB);
};

class KeygenSubStreamInterface {
 public:
  virtual ~KeygenSubStreamInterface() = default;
  virtual KeygenSubStream* GetKeygenSubStream() = 0;
};

// "Keygen": cryptop Keygen, default threads.
extern const services::Module Keygen;

}  // namespace corvane::graphs
