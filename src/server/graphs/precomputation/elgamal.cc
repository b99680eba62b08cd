/*
 * Applies the ElGamal step to both payloads of a chunk and loads received slots into the running
 * buffers. ElGamalEach works slot by slot and picks the cheapest form its inputs allow, while
 * ElGamalChunkEach hands whole ranges to the accelerator. Both write through views, so results
 * land in the calling stream's buffers. InputElGamalSlot has to fill a slot before either of them
 * folds keys into it.
 */
#include "server/graphs/precomputation/elgamal.h"

#include <algorithm>
#include <thread>

#include "server/graphs/slots.h"

namespace corvane::precomputation {

void ElGamalEach(const cryptops::ElGamalPrototype& elgamal, const cyclic::Group& grp, const cyclic::Int& publicKey,
                 cyclic::FixedBaseCache* publicKeyTable, ElGamalPayload a, ElGamalPayload b,
                 services::Chunk chunk) {
  if (publicKeyTable != nullptr) {
    // hardware_concurrency may return 0 when the count is unknown, so at least one thread is
    // requested.
    const auto table = publicKeyTable->Get(grp, publicKey, std::max(1u, std::thread::hardware_concurrency()));
    auto step = [&](const ElGamalPayload& p, std::uint32_t i) {
      cyclic::Int k = p.EncryptedKeys.Get(i), c = p.Cypher.Get(i);
      // Slots beyond the stored terms fall back to the form that computes g^y itself: with 8
      // terms, slot 7 uses its term and slot 8 does not.
      if (p.Terms != nullptr && i < p.Terms->Len()) {
        elgamal(grp, p.Keys.Get(i), p.Exponents.Get(i), p.Terms->Get(p.TermKind, i), *table, k, c);
      } else {
        elgamal(grp, p.Keys.Get(i), p.Exponents.Get(i), *table, k, c);
      }
    };
    for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
      step(a, i);
      step(b, i);
    }
    return;
  }
  // Without a table the plain public key is used, and the generator terms are ignored even if
  // present.
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    cyclic::Int ka = a.EncryptedKeys.Get(i), ca = a.Cypher.Get(i);
    cyclic::Int kb = b.EncryptedKeys.Get(i), cb = b.Cypher.Get(i);
    elgamal(grp, a.Keys.Get(i), a.Exponents.Get(i), publicKey, ka, ca);
    elgamal(grp, b.Keys.Get(i), b.Exponents.Get(i), publicKey, kb, cb);
  }
}

namespace {

Status chunkOf(gpumaths::StreamPool* pool, const cyclic::Group& grp, const cyclic::Int& publicKey,
               ElGamalPayload p, std::uint32_t b, std::uint32_t e) {
  // The range is half-open: b = 4 and e = 8 cover slots 4 to 7. Both results are views, so the
  // accelerator's output needs no copying back.
  cyclic::IntBuffer keys = p.EncryptedKeys.GetSubBuffer(b, e), cypher = p.Cypher.GetSubBuffer(b, e);
  return gpumaths::ElGamalChunk(pool, grp, p.Keys.GetSubBuffer(b, e), p.Exponents.GetSubBuffer(b, e), publicKey,
                                keys, cypher);
}

}  // namespace

Status ElGamalChunkEach(gpumaths::StreamPool* pool, const cyclic::Group& grp, const cyclic::Int& publicKey,
                        ElGamalPayload a, ElGamalPayload b, services::Chunk chunk) {
  // A failure on the first payload returns at once and leaves the second payload's slots
  // untouched.
  if (auto st = chunkOf(pool, grp, publicKey, a, chunk.Begin(), chunk.End()); !st) return st;
  return chunkOf(pool, grp, publicKey, b, chunk.Begin(), chunk.End());
}

Status InputElGamalSlot(const cyclic::Group& grp, cyclic::IntBuffer& keysA, cyclic::IntBuffer& cypherA,
                        cyclic::IntBuffer& keysB, cyclic::IntBuffer& cypherB, std::uint32_t index,
                        const ::mixmessages::Slot& slot) {
  // All four fields go in one call, so they can be checked together before any is stored. Each
  // field must stay paired with its own buffer.
  return graphs::InputFields(grp, index,
                             {{slot.encryptedpayloadakeys(), keysA},
                              {slot.partialpayloadacyphertext(), cypherA},
                              {slot.encryptedpayloadbkeys(), keysB},
                              {slot.partialpayloadbcyphertext(), cypherB}});
}

}  // namespace corvane::precomputation
