/*
 * Adds one ElGamal layer to both payloads of each slot and hands the slots out in permuted order.
 * Link binds the round's keys, creates the working buffers and builds the permuted reference
 * lists; Input then fills the working buffers, an adapter encrypts them chunk by chunk, and Output
 * reads the results through the lists. The two graphs share the stream type and differ in the
 * module: one goes through ElGamalEach, the other through ElGamalChunkEach and the stream pool.
 */
#include "server/graphs/precomputation/permute.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/graphs/precomputation/elgamal.h"
#include "server/graphs/permute.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::precomputation {

void PermuteStream::Link(const cyclic::Group& grp, std::uint32_t batchSize,
                         std::span<const std::any> source) {
  auto* buf = graphs::SourceAt<round::Buffer*>(source, 0);
  if (buf == nullptr) log::Fatal("PrecompPermuteStream: no round buffer to link");
  Grp = grp;
  StreamPool = graphs::SourceAt<gpumaths::StreamPool*>(source, 3);
  // Kept as addresses, so the adapters use the key the round buffer holds when they run, not the
  // one it held at link time.
  PublicCypherKey = &buf->CypherPublicKey;
  PublicCypherKeyTable = &buf->CypherPublicKeyTable;
  Terms = buf->Terms.get();
  S = buf->S.GetSubBuffer(0, batchSize);
  V = buf->V.GetSubBuffer(0, batchSize);
  Y_S = buf->Y_S.GetSubBuffer(0, batchSize);
  Y_V = buf->Y_V.GetSubBuffer(0, batchSize);

  KeysPayloadA = graphs::NewOnes(Grp, batchSize);
  CypherPayloadA = graphs::NewOnes(Grp, batchSize);
  KeysPayloadB = graphs::NewOnes(Grp, batchSize);
  CypherPayloadB = graphs::NewOnes(Grp, batchSize);

  CypherPayloadAPermuted = std::vector<cyclic::Int>(batchSize);
  CypherPayloadBPermuted = std::vector<cyclic::Int>(batchSize);
  // On the last node the round buffer keeps the references to the final
  // encrypted keys for the strip step; elsewhere the stream holds its own.
  KeysPayloadAPermuted = &buf->PermutedPayloadAKeys;
  // An empty list in the round buffer means that this node is not the last. The replacement is a
  // member, not a local, because Output still follows the pointer after Link has returned.
  if (KeysPayloadAPermuted->empty()) {
    ownKeysA_ = std::vector<cyclic::Int>(batchSize);
    KeysPayloadAPermuted = &ownKeysA_;
  }
  KeysPayloadBPermuted = &buf->PermutedPayloadBKeys;
  if (KeysPayloadBPermuted->empty()) {
    ownKeysB_ = std::vector<cyclic::Int>(batchSize);
    KeysPayloadBPermuted = &ownKeysB_;
  }

  // Comes after the lists are sized and the key targets chosen, since it fills them. With
  // Permutations {2, 0, 1}, entry 2 of each permuted list refers to working slot 0, entry 0 to
  // slot 1 and entry 1 to slot 2. The entries are references, so what an adapter writes later
  // shows through them without another copy.
  graphs::PrecanPermute(buf->Permutations, {{&CypherPayloadA, &CypherPayloadAPermuted},
                                            {&CypherPayloadB, &CypherPayloadBPermuted},
                                            {&KeysPayloadB, KeysPayloadBPermuted},
                                            {&KeysPayloadA, KeysPayloadAPermuted}});
}

Status PermuteStream::Input(std::uint32_t index, const ::mixmessages::Slot& slot) {
  return InputElGamalSlot(Grp, KeysPayloadA, CypherPayloadA, KeysPayloadB, CypherPayloadB, index, slot);
}

::mixmessages::Slot PermuteStream::Output(std::uint32_t index) {
  ::mixmessages::Slot s;
  // Here index is a position after the permutation, whereas in Input it is one before it.
  s.set_index(index);
  s.set_encryptedpayloadakeys(graphs::ElementField((*KeysPayloadAPermuted)[index]));
  s.set_encryptedpayloadbkeys(graphs::ElementField((*KeysPayloadBPermuted)[index]));
  s.set_partialpayloadacyphertext(graphs::ElementField(CypherPayloadAPermuted[index]));
  s.set_partialpayloadbcyphertext(graphs::ElementField(CypherPayloadBPermuted[index]));
  return s;
}

namespace {

Status permuteAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  auto* pssi = dynamic_cast<permuteSubstreamInterface*>(&stream);
  auto* elgamal = dynamic_cast<const cryptops::ElGamalPrototype*>(cryptop);
  if (pssi == nullptr || elgamal == nullptr) return Fail(Wrap(services::ErrTypeAssert, "permute adapter"));
  PermuteStream* ps = pssi->GetPrecompPermuteSubStream();
  // S and its exponents go with payload A, V and its exponents with payload B. kS and kV tell
  // Terms which set belongs to which, so each tag has to stay with its key.
  ElGamalEach(*elgamal, ps->Grp, *ps->PublicCypherKey, ps->PublicCypherKeyTable, {ps->S, ps->Y_S, ps->KeysPayloadA, ps->CypherPayloadA, ps->Terms, round::GeneratorTerms::kS},
              {ps->V, ps->Y_V, ps->KeysPayloadB, ps->CypherPayloadB, ps->Terms, round::GeneratorTerms::kV}, chunk);
  return Ok();
}

Status permuteChunkAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop,
                           services::Chunk chunk) {
  auto* pssi = dynamic_cast<permuteSubstreamInterface*>(&stream);
  // The op is recognised by its address, because the work goes through ElGamalChunkEach and
  // cryptop itself is not called here.
  if (pssi == nullptr || cryptop != &gpumaths::ElGamalChunkOp) {
    return Fail(Wrap(services::ErrTypeAssert, "permute chunk adapter"));
  }
  PermuteStream* ps = pssi->GetPrecompPermuteSubStream();
  return ElGamalChunkEach(ps->StreamPool, ps->Grp, *ps->PublicCypherKey,
                          {ps->S, ps->Y_S, ps->KeysPayloadA, ps->CypherPayloadA},
                          {ps->V, ps->Y_V, ps->KeysPayloadB, ps->CypherPayloadB}, chunk);
}

}  // namespace

const services::Module PermuteElgamal{
    .Adapt = permuteAdapter,
    .Cryptop = &cryptops::ElGamal,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "PermuteElgamal",
    .NumThreads = services::AutoNumThreads,
};

const services::Module PermuteElgamalChunk{
    .Adapt = permuteChunkAdapter,
    .Cryptop = &gpumaths::ElGamalChunkOp,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "PermuteElgamalChunk",
    .NumThreads = 2,
};

std::shared_ptr<services::Graph> InitPermuteGraph(const services::GraphGenerator& gc) {
  // A finished chunk of input slots lies scattered over the output positions, so delivering chunk
  // by chunk would read slots that are still unprocessed. The modified generator holds the output
  // back until the batch is complete.
  return graphs::SingleModuleGraph(graphs::ModifyGraphGeneratorForPermute(gc), "PrecompPermute",
                                   std::make_shared<PermuteStream>(), PermuteElgamal);
}

std::shared_ptr<services::Graph> InitPermuteGPUGraph(const services::GraphGenerator& gc) {
  return graphs::SingleModuleGraph(graphs::ModifyGraphGeneratorForPermute(gc), "PrecompPermuteGPU",
                                   std::make_shared<PermuteStream>(), PermuteElgamalChunk);
}

}  // namespace corvane::precomputation
