// Clients of the in-process network: registered with a base key of their own on
// every node, and the messages they send, built as a sender does.
//
// A sender multiplies each payload by the inverses of the keys every node
// will derive for the message (from the node's base key and the salt), and
// adds one KMAC per node in topology order; after a round the mixed batch
// then holds the plaintext payloads. Pure helpers over the registries;
// RegisterClients must not race with a running realtime phase.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "mixmessages.pb.h"
#include "primitives/id/id.h"
#include "server/node/inprocess/network.h"

namespace corvane::inprocess {

struct Client {
  id::User ID;
  // The base key shared with node i.
  std::vector<cyclic::Int> BaseKeys;
};

// `count` clients with identifiers from `firstID` on, each registered on
// every node with a fresh random base key.
std::vector<Client> RegisterClients(Network& net, std::uint32_t count, std::uint64_t firstID = 1);

// The slot a sender builds for payloads (a, b) with a 32-byte salt.
::mixmessages::Slot BuildMessage(const cyclic::Group& grp, const Client& client, std::span<const std::uint8_t> salt,
                                 const cyclic::Int& payloadA, const cyclic::Int& payloadB);

}  // namespace corvane::inprocess
