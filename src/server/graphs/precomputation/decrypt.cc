#include "server/graphs/precomputation/decrypt.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::precomputation {

void DecryptStream::Link(const cyclic::Group& grp, std::uint32_t batchSize,
                         std::span<const std::any> source) {
  auto* buf = graphs::SourceAt<round::Buffer*>(source, 0);
  if (buf == nullptr) log::Fatal("PrecompDecryptStream: no round buffer to link");
  Grp = grp;
  StreamPool = graphs::SourceAt<gpumaths::StreamPool*>(source, 3);
  PublicCypherKey = &buf->CypherPublicKey;
  R = buf->R.GetSubBuffer(0, batchSize);
  U = buf->U.GetSubBuffer(0, batchSize);
  Y_R = buf->Y_R.GetSubBuffer(0, batchSize);
  Y_U = buf->Y_U.GetSubBuffer(0, batchSize);
  const cyclic::Int one = Grp.NewInt(1);
  KeysPayloadA = Grp.NewIntBuffer(batchSize, &one);
  CypherPayloadA = Grp.NewIntBuffer(batchSize, &one);
  KeysPayloadB = Grp.NewIntBuffer(batchSize, &one);
  CypherPayloadB = Grp.NewIntBuffer(batchSize, &one);
}

Status DecryptStream::Input(std::uint32_t index, const ::mixmessages::Slot& slot) {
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

::mixmessages::Slot DecryptStream::Output(std::uint32_t index) {
  ::mixmessages::Slot s;
  s.set_index(index);
  s.set_encryptedpayloadakeys(graphs::ElementField(KeysPayloadA.Get(index)));
  s.set_encryptedpayloadbkeys(graphs::ElementField(KeysPayloadB.Get(index)));
  s.set_partialpayloadacyphertext(graphs::ElementField(CypherPayloadA.Get(index)));
  s.set_partialpayloadbcyphertext(graphs::ElementField(CypherPayloadB.Get(index)));
  return s;
}

namespace {

Status decryptAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  auto* dssi = dynamic_cast<PrecompDecryptSubstreamInterface*>(&stream);
  auto* elgamal = dynamic_cast<const cryptops::ElGamalPrototype*>(cryptop);
  if (dssi == nullptr || elgamal == nullptr) return Fail(Wrap(services::ErrTypeAssert, "decrypt adapter"));
  DecryptStream* ds = dssi->GetPrecompDecryptSubStream();
  const cyclic::Int& key = *ds->PublicCypherKey;
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    cyclic::Int ka = ds->KeysPayloadA.Get(i), ca = ds->CypherPayloadA.Get(i);
    cyclic::Int kb = ds->KeysPayloadB.Get(i), cb = ds->CypherPayloadB.Get(i);
    (*elgamal)(ds->Grp, ds->R.Get(i), ds->Y_R.Get(i), key, ka, ca);
    (*elgamal)(ds->Grp, ds->U.Get(i), ds->Y_U.Get(i), key, kb, cb);
  }
  return Ok();
}

Status decryptChunkAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop,
                           services::Chunk chunk) {
  auto* dssi = dynamic_cast<PrecompDecryptSubstreamInterface*>(&stream);
  if (dssi == nullptr || cryptop != &gpumaths::ElGamalChunkOp) {
    return Fail(Wrap(services::ErrTypeAssert, "decrypt chunk adapter"));
  }
  DecryptStream* ds = dssi->GetPrecompDecryptSubStream();
  const std::uint32_t b = chunk.Begin(), e = chunk.End();
  cyclic::IntBuffer ka = ds->KeysPayloadA.GetSubBuffer(b, e), ca = ds->CypherPayloadA.GetSubBuffer(b, e);
  if (auto st = gpumaths::ElGamalChunk(ds->StreamPool, ds->Grp, ds->R.GetSubBuffer(b, e),
                                       ds->Y_R.GetSubBuffer(b, e), *ds->PublicCypherKey, ka, ca);
      !st) {
    return st;
  }
  cyclic::IntBuffer kb = ds->KeysPayloadB.GetSubBuffer(b, e), cb = ds->CypherPayloadB.GetSubBuffer(b, e);
  return gpumaths::ElGamalChunk(ds->StreamPool, ds->Grp, ds->U.GetSubBuffer(b, e),
                                ds->Y_U.GetSubBuffer(b, e), *ds->PublicCypherKey, kb, cb);
}

}  // namespace

const services::Module DecryptElgamal{
    .Adapt = decryptAdapter,
    .Cryptop = &cryptops::ElGamal,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "DecryptElgamal",
    .NumThreads = services::AutoNumThreads,
};

const services::Module DecryptElgamalChunk{
    .Adapt = decryptChunkAdapter,
    .Cryptop = &gpumaths::ElGamalChunkOp,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "DecryptElgamalChunk",
    .NumThreads = 2,
};

std::shared_ptr<services::Graph> InitDecryptGraph(const services::GraphGenerator& gc) {
  auto g = gc.NewGraph("PrecompDecrypt", std::make_shared<DecryptStream>());
  auto m = DecryptElgamal.DeepCopy();
  g->First(m);
  g->Last(m);
  return g;
}

std::shared_ptr<services::Graph> InitDecryptGPUGraph(const services::GraphGenerator& gc) {
  auto g = gc.NewGraph("PrecompDecryptGPU", std::make_shared<DecryptStream>());
  auto m = DecryptElgamalChunk.DeepCopy();
  g->First(m);
  g->Last(m);
  return g;
}

}  // namespace corvane::precomputation
