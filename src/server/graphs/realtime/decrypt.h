// Realtime decrypt: for every slot, derive the two per-message keys of the
// sender (the key generation module, graphs::Keygen) and multiply both
// payloads by them and by this node's R and U. Sender, salt and the
// remaining KMACs travel on to the next node with the payloads.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/cyclic/group.h"
#include "crypto/cyclic/intbuffer.h"
#include "primitives/id/id.h"
#include "server/graphs/keygen.h"
#include "server/services/graph.h"
#include "server/services/graph_generator.h"
#include "server/services/module.h"
#include "server/services/stream.h"

namespace corvane::realtime {

class KeygenDecryptStream;

class RealtimeDecryptSubStreamInterface {
 public:
  virtual ~RealtimeDecryptSubStreamInterface() = default;
  virtual KeygenDecryptStream* GetRealtimeDecryptSubStream() = 0;
};

class KeygenDecryptStream : public services::Stream,
                            public RealtimeDecryptSubStreamInterface,
                            public graphs::KeygenSubStreamInterface {
 public:
  std::string GetName() const override { return "RealtimeDecryptStream"; }
  // Sources: 0 the round buffer, 1 the user registry.
  void Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) override;
  // In this order: ErrIntOutsideBatch; ErrIntOutsideGroup for a payload not
  // in the group; globals::ErrUserIDTooShort for a sender id that is not 32
  // bytes; globals::ErrSaltIncorrectLength for a salt that is not 32 bytes.
  // Nothing is stored unless every check passes.
  Status Input(std::uint32_t index, const ::mixmessages::Slot& slot) override;
  // Sender, salt, both payloads and the KMACs not yet consumed.
  ::mixmessages::Slot Output(std::uint32_t index) override;
  KeygenDecryptStream* GetRealtimeDecryptSubStream() override { return this; }
  graphs::KeygenSubStream* GetKeygenSubStream() override { return &keygen_; }

  cyclic::Group Grp;
  cyclic::IntBuffer R, U;
  cyclic::IntBuffer EcrPayloadA, EcrPayloadB;
  std::vector<id::User> Users;
  std::vector<std::string> Salts;
  std::vector<std::vector<std::string>> KMACS;
  cyclic::IntBuffer KeysPayloadA, KeysPayloadB;

 private:
  graphs::KeygenSubStream keygen_;
};

// "DecryptMul3": Mul3, default threads.
extern const services::Module DecryptMul3;

// Graph "RealtimeDecrypt": "Keygen" -> "DecryptMul3".
std::shared_ptr<services::Graph> InitDecryptGraph(const services::GraphGenerator& gc);

}  // namespace corvane::realtime
