/*
 * Runs the precomputation decrypt step over one batch, either slot by slot on the processor or by
 * whole chunks through the accelerator. Link binds the round's keys and creates the running
 * buffers, Input loads a received slot into them, one of the two adapters updates them in place,
 * and Output reads them back. Both graphs use the same stream type and differ only in their
 * module.
 */
#include "server/graphs/precomputation/decrypt.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/graphs/precomputation/elgamal.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::precomputation {

void DecryptStream::Link(const cyclic::Group& grp, std::uint32_t batchSize,
                         std::span<const std::any> source) {
  // Source 0 is required, and the process stops before anything is dereferenced if it is missing.
  auto* buf = graphs::SourceAt<round::Buffer*>(source, 0);
  if (buf == nullptr) log::Fatal("PrecompDecryptStream: no round buffer to link");
  Grp = grp;
  StreamPool = graphs::SourceAt<gpumaths::StreamPool*>(source, 3);
  // Addresses are taken here instead of values, so the round buffer must outlive this stream.
  PublicCypherKey = &buf->CypherPublicKey;
  PublicCypherKeyTable = &buf->CypherPublicKeyTable;
  Terms = buf->Terms.get();
  // These are views of the first batchSize slots, so indexes match the stream's own buffers even
  // if the round buffer is longer.
  R = buf->R.GetSubBuffer(0, batchSize);
  U = buf->U.GetSubBuffer(0, batchSize);
  Y_R = buf->Y_R.GetSubBuffer(0, batchSize);
  Y_U = buf->Y_U.GetSubBuffer(0, batchSize);
  // The running values belong to the stream and start at 1, the multiplicative identity, until
  // Input replaces them.
  KeysPayloadA = graphs::NewOnes(Grp, batchSize);
  CypherPayloadA = graphs::NewOnes(Grp, batchSize);
  KeysPayloadB = graphs::NewOnes(Grp, batchSize);
  CypherPayloadB = graphs::NewOnes(Grp, batchSize);
}

// The buffers go in the order keys A, cypher A, keys B, cypher B. All four have the same type, so
// the compiler would not catch a swap.
Status DecryptStream::Input(std::uint32_t index, const ::mixmessages::Slot& slot) {
  return InputElGamalSlot(Grp, KeysPayloadA, CypherPayloadA, KeysPayloadB, CypherPayloadB, index, slot);
}

::mixmessages::Slot DecryptStream::Output(std::uint32_t index) {
  ::mixmessages::Slot s;
  // Output fills the same four fields that Input reads, so another stream of this kind can take
  // the slot as its input. The index travels with it to keep its place in the batch.
  s.set_index(index);
  s.set_encryptedpayloadakeys(graphs::ElementField(KeysPayloadA.Get(index)));
  s.set_encryptedpayloadbkeys(graphs::ElementField(KeysPayloadB.Get(index)));
  s.set_partialpayloadacyphertext(graphs::ElementField(CypherPayloadA.Get(index)));
  s.set_partialpayloadbcyphertext(graphs::ElementField(CypherPayloadB.Get(index)));
  return s;
}

namespace {

// Handles the chunk one slot at a time, using the public key's table and the generator terms where
// the round buffer provides them.
Status decryptAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  auto* dssi = dynamic_cast<PrecompDecryptSubstreamInterface*>(&stream);
  auto* elgamal = dynamic_cast<const cryptops::ElGamalPrototype*>(cryptop);
  if (dssi == nullptr || elgamal == nullptr) return Fail(Wrap(services::ErrTypeAssert, "decrypt adapter"));
  DecryptStream* ds = dssi->GetPrecompDecryptSubStream();
  // Each term kind must match its exponents, kR with Y_R and kU with Y_U. A mix-up would combine a
  // key with another exponent's generator term.
  ElGamalEach(*elgamal, ds->Grp, *ds->PublicCypherKey, ds->PublicCypherKeyTable, {ds->R, ds->Y_R, ds->KeysPayloadA, ds->CypherPayloadA, ds->Terms, round::GeneratorTerms::kR},
              {ds->U, ds->Y_U, ds->KeysPayloadB, ds->CypherPayloadB, ds->Terms, round::GeneratorTerms::kU}, chunk);
  return Ok();
}

Status decryptChunkAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop,
                           services::Chunk chunk) {
  auto* dssi = dynamic_cast<PrecompDecryptSubstreamInterface*>(&stream);
  // The cryptop is compared by address because it is never called here: ElGamalChunkEach goes to
  // the accelerator function itself.
  if (dssi == nullptr || cryptop != &gpumaths::ElGamalChunkOp) {
    return Fail(Wrap(services::ErrTypeAssert, "decrypt chunk adapter"));
  }
  DecryptStream* ds = dssi->GetPrecompDecryptSubStream();
  // Terms stays null in these payloads, and the key table is not passed, as the chunk path uses
  // neither.
  return ElGamalChunkEach(ds->StreamPool, ds->Grp, *ds->PublicCypherKey,
                          {ds->R, ds->Y_R, ds->KeysPayloadA, ds->CypherPayloadA},
                          {ds->U, ds->Y_U, ds->KeysPayloadB, ds->CypherPayloadB}, chunk);
}

}  // namespace

// decryptAdapter casts the cryptop to ElGamalPrototype, so the two must be changed together.
const services::Module DecryptElgamal{
    .Adapt = decryptAdapter,
    .Cryptop = &cryptops::ElGamal,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "DecryptElgamal",
    .NumThreads = services::AutoNumThreads,
};

// The thread count is fixed at 2 here, unlike the automatic count of DecryptElgamal.
const services::Module DecryptElgamalChunk{
    .Adapt = decryptChunkAdapter,
    .Cryptop = &gpumaths::ElGamalChunkOp,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "DecryptElgamalChunk",
    .NumThreads = 2,
};

// Each call makes a new stream, so graphs share no running buffers.
std::shared_ptr<services::Graph> InitDecryptGraph(const services::GraphGenerator& gc) {
  return graphs::SingleModuleGraph(gc, "PrecompDecrypt", std::make_shared<DecryptStream>(), DecryptElgamal);
}

std::shared_ptr<services::Graph> InitDecryptGPUGraph(const services::GraphGenerator& gc) {
  return graphs::SingleModuleGraph(gc, "PrecompDecryptGPU", std::make_shared<DecryptStream>(), DecryptElgamalChunk);
}

}  // namespace corvane::precomputation
