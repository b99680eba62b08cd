/*
 * Multiplies each slot's running encrypted keys by Keys * g^y and its cypher text by publicKey^y,
 * where y is the slot's exponent, for two payloads. ElGamalEach takes one of three routes to that
 * result: batched lanes when there is a table cache and the group has lane arithmetic, the cryptop
 * over the table, or the cryptop over the plain key. ElGamalChunkEach sends the same buffers to
 * the accelerator. Results overwrite the running values, so a slot must be input before its chunk
 * runs, and running a chunk twice would fold its keys in twice.
 */
#include "server/graphs/precomputation/elgamal.h"

#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "server/graphs/slots.h"

namespace corvane::precomputation {

namespace {

// ElGamalEach on the eight-lane arithmetic: the chunk's K^y of both
// payloads in one batch, its g^y in another (or from the generator terms),
// then the same products as the ElGamal cryptop, slot by slot.
void elGamalLanes(const cyclic::Group& grp, const cyclic::FixedBase& table, const ElGamalPayload& a,
                  const ElGamalPayload& b, services::Chunk chunk) {
  const std::uint32_t begin = chunk.Begin(), end = chunk.End();
  // Both payloads share flat lists, the first at 0..n-1 and the second at n..2n-1. For chunk 4..8,
  // n is 4 and slot 6 of the second payload sits at 1 * 4 + (6 - 4) = 6.
  const std::size_t n = end - begin;
  const ElGamalPayload* payloads[2] = {&a, &b};
  std::vector<cyclic::Int> ys, ky, gy;
  ys.reserve(2 * n);
  for (const ElGamalPayload* p : payloads) {
    for (std::uint32_t i = begin; i < end; ++i) ys.push_back(p->Exponents.Get(i));
  }
  std::vector<const cyclic::Int*> y;
  for (const auto& e : ys) y.push_back(&e);
  // Addresses are taken only after the vector has stopped growing, since push_back may move its
  // elements. The vector must come in empty, as every element in it becomes a result; hence the
  // separate `own` below instead of gy.
  auto results = [&](std::vector<cyclic::Int>& into, std::size_t count) {
    std::vector<cyclic::Int*> z;
    for (std::size_t j = 0; j < count; ++j) into.push_back(grp.NewInt(1));
    for (auto& v : into) z.push_back(&v);
    return z;
  };
  grp.ExpFixedEach(table, y, results(ky, 2 * n));
  for (std::size_t h = 0; h < 2; ++h) {
    const ElGamalPayload& p = *payloads[h];
    const std::span<const cyclic::Int* const> yh(y.data() + h * n, n);
    // Stored terms serve a payload only if they cover its whole chunk. Either branch has to add
    // exactly n values, or gy[j] would no longer line up with ky[j].
    if (p.Terms != nullptr && end <= p.Terms->Len()) {
      p.Terms->GetEach(p.TermKind, begin, end, gy);
    } else {
      std::vector<cyclic::Int> own;
      grp.ExpGEach(yh, results(own, n));
      for (auto& v : own) gy.push_back(std::move(v));
    }
  }
  cyclic::Int tmp = grp.NewMaxInt();
  for (std::size_t h = 0; h < 2; ++h) {
    const ElGamalPayload& p = *payloads[h];
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::size_t j = h * n + (i - begin);
      cyclic::Int e = p.EncryptedKeys.Get(i), c = p.Cypher.Get(i);
      // The product goes to tmp so that the node's own key stays unchanged.
      grp.Mul(p.Keys.Get(i), gy[j], tmp);
      grp.Mul(e, tmp, e);
      grp.Mul(c, ky[j], c);
    }
  }
}

}  // namespace

void ElGamalEach(const cryptops::ElGamalPrototype& elgamal, const cyclic::Group& grp, const cyclic::Int& publicKey,
                 cyclic::FixedBaseCache* publicKeyTable, ElGamalPayload a, ElGamalPayload b,
                 services::Chunk chunk) {
  if (publicKeyTable != nullptr) {
    // hardware_concurrency may return 0 when the count is unknown, so at least one thread is
    // requested.
    const auto table = publicKeyTable->Get(grp, publicKey, std::max(1u, std::thread::hardware_concurrency()));
    if (grp.LaneArithmetic()) {
      elGamalLanes(grp, *table, a, b, chunk);
      return;
    }
    auto step = [&](const ElGamalPayload& p, std::uint32_t i) {
      cyclic::Int k = p.EncryptedKeys.Get(i), c = p.Cypher.Get(i);
      // Decided per slot here: with 6 terms and chunk 4..8, slots 4 and 5 use stored terms while 6
      // and 7 compute g^y.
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
  // Without a table cache the generator terms are not consulted, even if the payloads carry them.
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
  cyclic::IntBuffer keys = p.EncryptedKeys.GetSubBuffer(b, e), cypher = p.Cypher.GetSubBuffer(b, e);
  return gpumaths::ElGamalChunk(pool, grp, p.Keys.GetSubBuffer(b, e), p.Exponents.GetSubBuffer(b, e), publicKey,
                                keys, cypher);
}

}  // namespace

Status ElGamalChunkEach(gpumaths::StreamPool* pool, const cyclic::Group& grp, const cyclic::Int& publicKey,
                        ElGamalPayload a, ElGamalPayload b, services::Chunk chunk) {
  // If the second call fails, the first payload has already been folded in, so a failed chunk can
  // be left half done.
  if (auto st = chunkOf(pool, grp, publicKey, a, chunk.Begin(), chunk.End()); !st) return st;
  return chunkOf(pool, grp, publicKey, b, chunk.Begin(), chunk.End());
}

Status InputElGamalSlot(const cyclic::Group& grp, cyclic::IntBuffer& keysA, cyclic::IntBuffer& cypherA,
                        cyclic::IntBuffer& keysB, cyclic::IntBuffer& cypherB, std::uint32_t index,
                        const ::mixmessages::Slot& slot) {
  return graphs::InputFields(grp, index,
                             {{slot.encryptedpayloadakeys(), keysA},
                              {slot.partialpayloadacyphertext(), cypherA},
                              {slot.encryptedpayloadbkeys(), keysB},
                              {slot.partialpayloadbcyphertext(), cypherB}});
}

}  // namespace corvane::precomputation
