#include "server/graphs/precomputation/permute.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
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
  PublicCypherKey = &buf->CypherPublicKey;
  S = buf->S.GetSubBuffer(0, batchSize);
  V = buf->V.GetSubBuffer(0, batchSize);
  Y_S = buf->Y_S.GetSubBuffer(0, batchSize);
  Y_V = buf->Y_V.GetSubBuffer(0, batchSize);

  const cyclic::Int one = Grp.NewInt(1);
  KeysPayloadA = Grp.NewIntBuffer(batchSize, &one);
  CypherPayloadA = Grp.NewIntBuffer(batchSize, &one);
  KeysPayloadB = Grp.NewIntBuffer(batchSize, &one);
  CypherPayloadB = Grp.NewIntBuffer(batchSize, &one);

  CypherPayloadAPermuted = std::vector<cyclic::Int>(batchSize);
  CypherPayloadBPermuted = std::vector<cyclic::Int>(batchSize);
  // On the last node the round buffer keeps the references to the final
  // encrypted keys for the strip step; elsewhere the stream holds its own.
  KeysPayloadAPermuted = &buf->PermutedPayloadAKeys;
  if (KeysPayloadAPermuted->empty()) {
    ownKeysA_ = std::vector<cyclic::Int>(batchSize);
    KeysPayloadAPermuted = &ownKeysA_;
  }
  KeysPayloadBPermuted = &buf->PermutedPayloadBKeys;
  if (KeysPayloadBPermuted->empty()) {
    ownKeysB_ = std::vector<cyclic::Int>(batchSize);
    KeysPayloadBPermuted = &ownKeysB_;
  }

  graphs::PrecanPermute(buf->Permutations, {{&CypherPayloadA, &CypherPayloadAPermuted},
                                            {&CypherPayloadB, &CypherPayloadBPermuted},
                                            {&KeysPayloadB, KeysPayloadBPermuted},
                                            {&KeysPayloadA, KeysPayloadAPermuted}});
}

Status PermuteStream::Input(std::uint32_t index, const ::mixmessages::Slot& slot) {
  if (index >= KeysPayloadA.Len()) return Fail(services::ErrIntOutsideBatch);
  if (!Grp.BytesInside({graphs::FieldBytes(slot.encryptedpayloadakeys()),
                        graphs::FieldBytes(slot.partialpayloadacyphertext()),
                        graphs::FieldBytes(slot.encryptedpayloadbkeys()),
                        graphs::FieldBytes(slot.partialpayloadbcyphertext())})) {
    return Fail(services::ErrIntOutsideGroup);
  }
  cyclic::Int ka = KeysPayloadA.Get(index), kb = KeysPayloadB.Get(index);
  cyclic::Int ca = CypherPayloadA.Get(index), cb = CypherPayloadB.Get(index);
  Grp.SetBytes(ka, graphs::FieldBytes(slot.encryptedpayloadakeys()));
  Grp.SetBytes(kb, graphs::FieldBytes(slot.encryptedpayloadbkeys()));
  Grp.SetBytes(ca, graphs::FieldBytes(slot.partialpayloadacyphertext()));
  Grp.SetBytes(cb, graphs::FieldBytes(slot.partialpayloadbcyphertext()));
  return Ok();
}

::mixmessages::Slot PermuteStream::Output(std::uint32_t index) {
  ::mixmessages::Slot s;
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
  const cyclic::Int& key = *ps->PublicCypherKey;
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    cyclic::Int ka = ps->KeysPayloadA.Get(i), ca = ps->CypherPayloadA.Get(i);
    cyclic::Int kb = ps->KeysPayloadB.Get(i), cb = ps->CypherPayloadB.Get(i);
    (*elgamal)(ps->Grp, ps->S.Get(i), ps->Y_S.Get(i), key, ka, ca);
    (*elgamal)(ps->Grp, ps->V.Get(i), ps->Y_V.Get(i), key, kb, cb);
  }
  return Ok();
}

Status permuteChunkAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop,
                           services::Chunk chunk) {
  auto* pssi = dynamic_cast<permuteSubstreamInterface*>(&stream);
  if (pssi == nullptr || cryptop != &gpumaths::ElGamalChunkOp) {
    return Fail(Wrap(services::ErrTypeAssert, "permute chunk adapter"));
  }
  PermuteStream* ps = pssi->GetPrecompPermuteSubStream();
  const std::uint32_t b = chunk.Begin(), e = chunk.End();
  cyclic::IntBuffer ka = ps->KeysPayloadA.GetSubBuffer(b, e), ca = ps->CypherPayloadA.GetSubBuffer(b, e);
  if (auto st = gpumaths::ElGamalChunk(ps->StreamPool, ps->Grp, ps->S.GetSubBuffer(b, e),
                                       ps->Y_S.GetSubBuffer(b, e), *ps->PublicCypherKey, ka, ca);
      !st) {
    return st;
  }
  cyclic::IntBuffer kb = ps->KeysPayloadB.GetSubBuffer(b, e), cb = ps->CypherPayloadB.GetSubBuffer(b, e);
  return gpumaths::ElGamalChunk(ps->StreamPool, ps->Grp, ps->V.GetSubBuffer(b, e),
                                ps->Y_V.GetSubBuffer(b, e), *ps->PublicCypherKey, kb, cb);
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
  auto g = graphs::ModifyGraphGeneratorForPermute(gc).NewGraph("PrecompPermute",
                                                               std::make_shared<PermuteStream>());
  auto m = PermuteElgamal.DeepCopy();
  g->First(m);
  g->Last(m);
  return g;
}

std::shared_ptr<services::Graph> InitPermuteGPUGraph(const services::GraphGenerator& gc) {
  auto g = graphs::ModifyGraphGeneratorForPermute(gc).NewGraph("PrecompPermuteGPU",
                                                               std::make_shared<PermuteStream>());
  auto m = PermuteElgamalChunk.DeepCopy();
  g->First(m);
  g->Last(m);
  return g;
}

}  // namespace corvane::precomputation
