// The ElGamal step shared by the precomputation decrypt and permute streams:
// both fold one pair of key buffers per payload into the running encrypted
// keys and cypher texts, and both take the same four-field slots.
//
// Free functions over the streams' buffers; each call writes only the slots
// of its chunk (or index), so threads holding different assignments may call
// them at once.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "crypto/cryptops/cryptops.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "crypto/cyclic/intbuffer.h"
#include "gpumaths/gpumaths.h"
#include "mixmessages.pb.h"
#include "server/internal/round/generator_terms.h"
#include "server/services/chunk.h"

namespace corvane::precomputation {

// One payload's buffers: the node's keys and their exponents (views of the
// round buffer), and the running encrypted keys and cypher texts.
struct ElGamalPayload {
  const cyclic::IntBuffer& Keys;
  const cyclic::IntBuffer& Exponents;
  cyclic::IntBuffer& EncryptedKeys;
  cyclic::IntBuffer& Cypher;
  // The round buffer's generator terms and the kind of these exponents
  // (none: g^y is computed in the step itself).
  round::GeneratorTerms* Terms = nullptr;
  round::GeneratorTerms::Kind TermKind = round::GeneratorTerms::kR;
};

// For each slot i of the chunk: ElGamal(Keys[i], Exponents[i], publicKey,
// EncryptedKeys[i], Cypher[i]) on the first payload, then on the second.
// With a table cache (the round buffer's), publicKey's fixed-base table is
// taken from it once per chunk (the first caller builds it, its rows on
// every logical processor, while the others wait), and with generator
// terms g^y is taken from them.
void ElGamalEach(const cryptops::ElGamalPrototype& elgamal, const cyclic::Group& grp, const cyclic::Int& publicKey,
                 cyclic::FixedBaseCache* publicKeyTable, ElGamalPayload a, ElGamalPayload b,
                 services::Chunk chunk);

// The same through the accelerator: the chunk's sub-buffers of the first
// payload, then (if that succeeded) of the second.
Status ElGamalChunkEach(gpumaths::StreamPool* pool, const cyclic::Group& grp, const cyclic::Int& publicKey,
                        ElGamalPayload a, ElGamalPayload b, services::Chunk chunk);

// Input of both streams: ErrIntOutsideBatch when index is outside keysA,
// ErrIntOutsideGroup when any of the four fields is not inside the group
// (nothing stored), else all four stored at index.
Status InputElGamalSlot(const cyclic::Group& grp, cyclic::IntBuffer& keysA, cyclic::IntBuffer& cypherA,
                        cyclic::IntBuffer& keysB, cyclic::IntBuffer& cypherB, std::uint32_t index,
                        const ::mixmessages::Slot& slot);

}  // namespace corvane::precomputation
