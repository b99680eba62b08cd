/*
 * Turns the last node's revealed cypher fields and kept permuted keys into the final
 * precomputation of both payloads. For each slot it takes the Z-th root of the cypher, inverts the
 * kept key and multiplies the two, leaving the product in the round buffer's precomputation
 * storage. InitStripGraph does this in three connected modules, the first borrowed from the reveal
 * phase, and InitStripGPUGraph in a single one. The permute phase must have filled the kept key
 * lists before the adapters run.
 */
#include "server/graphs/precomputation/strip.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::precomputation {

void StripStream::Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) {
  auto* buf = graphs::SourceAt<round::Buffer*>(source, 0);
  if (buf == nullptr) log::Fatal("PrecompStripStream: no round buffer to link");
  // The precomputation views point into the round buffer, so the results stay there after the
  // graph is done. The key lists and Z are passed as addresses and read when the adapters run.
  LinkStream(grp, graphs::SourceAt<gpumaths::StreamPool*>(source, 3),
             buf->PayloadAPrecomputation.GetSubBuffer(0, batchSize),
             buf->PayloadBPrecomputation.GetSubBuffer(0, batchSize), &buf->PermutedPayloadAKeys,
             &buf->PermutedPayloadBKeys, &buf->Z, batchSize);
}

void StripStream::LinkStream(const cyclic::Group& grp, gpumaths::StreamPool* pool, cyclic::IntBuffer payloadA,
                             cyclic::IntBuffer payloadB, std::vector<cyclic::Int>* encryptedA,
                             std::vector<cyclic::Int>* encryptedB, const cyclic::Int* z,
                             std::uint32_t batchSize) {
  Grp = grp;
  StreamPool = pool;
  PayloadAPrecomputation = std::move(payloadA);
  PayloadBPrecomputation = std::move(payloadB);
  EncryptedPayloadAPrecomputation = encryptedA;
  EncryptedPayloadBPrecomputation = encryptedB;
  // Incoming cyphers get storage of their own, because the inverse step overwrites the
  // precomputation buffers while the cyphers are still needed for the product.
  CypherPayloadA = graphs::NewOnes(Grp, batchSize);
  CypherPayloadB = graphs::NewOnes(Grp, batchSize);
  // The reveal module works on this stream through getSubStream: same
  // group, pool, Z and cypher storage.
  Reveal.LinkStream(Grp, pool, z, CypherPayloadA.GetSubBuffer(0, batchSize),
                    CypherPayloadB.GetSubBuffer(0, batchSize));
}

Status StripStream::Input(std::uint32_t index, const ::mixmessages::Slot& slot) {
  return InputCypherFields(Grp, CypherPayloadA, CypherPayloadB, index, slot);
}

::mixmessages::Slot StripStream::Output(std::uint32_t index) {
  ::mixmessages::Slot s;
  s.set_index(index);
  s.set_encryptedpayloadakeys(graphs::ElementField(PayloadAPrecomputation.Get(index)));
  s.set_encryptedpayloadbkeys(graphs::ElementField(PayloadBPrecomputation.Get(index)));
  return s;
}

namespace {

// Gives null when the stream is of another kind, which the adapters turn into ErrTypeAssert.
StripStream* stripOf(services::Stream& stream) {
  auto* sssi = dynamic_cast<stripSubstreamInterface*>(&stream);
  return sssi == nullptr ? nullptr : sssi->GetStripSubStream();
}

// The permute phase leaves a reference for every slot; a missing one means
// this graph runs on a node that is not last, which the round composition
// never does.
const cyclic::Int& keptKey(const std::vector<cyclic::Int>& keys, std::uint32_t i) {
  // A key can be missing in two ways: the list is too short, as an empty list is even for slot 0,
  // or the entry exists but was never bound to an element. The size test has to come first, since
  // it guards the indexing in the second.
  if (i >= keys.size() || !keys[i].IsView()) {
    log::Fatalf("PrecompStripStream: no kept permuted key for slot {}", i);
  }
  return keys[i];
}

Status inverseAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  StripStream* ss = stripOf(stream);
  auto* inverse = dynamic_cast<const cryptops::InversePrototype*>(cryptop);
  if (ss == nullptr || inverse == nullptr) return Fail(Wrap(services::ErrTypeAssert, "strip inverse adapter"));
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    // pa and pb are views, so the inverses land in the precomputation buffers, where mul2Adapter
    // expects them.
    cyclic::Int pa = ss->PayloadAPrecomputation.Get(i), pb = ss->PayloadBPrecomputation.Get(i);
    (*inverse)(ss->Grp, keptKey(*ss->EncryptedPayloadAPrecomputation, i), pa);
    (*inverse)(ss->Grp, keptKey(*ss->EncryptedPayloadBPrecomputation, i), pb);
  }
  return Ok();
}

Status mul2Adapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  StripStream* ss = stripOf(stream);
  auto* mul2 = dynamic_cast<const cryptops::Mul2Prototype*>(cryptop);
  if (ss == nullptr || mul2 == nullptr) return Fail(Wrap(services::ErrTypeAssert, "strip product adapter"));
  // Needs the inverse in pa and the root in CypherPayloadA, and leaves the product in pa. Modulo
  // 23, a kept key of 4 has the inverse 6, as 24 is 1; with a revealed cypher of 2 the slot ends
  // as 12. Payload B goes the same way.
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    cyclic::Int pa = ss->PayloadAPrecomputation.Get(i), pb = ss->PayloadBPrecomputation.Get(i);
    (*mul2)(ss->Grp, ss->CypherPayloadA.Get(i), pa);
    (*mul2)(ss->Grp, ss->CypherPayloadB.Get(i), pb);
  }
  return Ok();
}

Status stripChunkAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  StripStream* ss = stripOf(stream);
  if (ss == nullptr || cryptop != &gpumaths::StripChunkOp) {
    return Fail(Wrap(services::ErrTypeAssert, "strip chunk adapter"));
  }
  const std::uint32_t b = chunk.Begin(), e = chunk.End();
  // Cuts the chunk's part out of a key list without copying it. For slots 4 up to 8 the list must
  // hold at least 8 entries, and the span covers 4 of them, so its first key lines up with the
  // first element of pa and ca.
  auto keys = [&](std::vector<cyclic::Int>* list) {
    if (list->size() < e) log::Fatalf("PrecompStripStream: no kept permuted keys for slots {} to {}", b, e);
    return std::span<const cyclic::Int>(list->data() + b, e - b);
  };
  cyclic::IntBuffer pa = ss->PayloadAPrecomputation.GetSubBuffer(b, e), ca = ss->CypherPayloadA.GetSubBuffer(b, e);
  // One call covers root, inverse and product for payload A. Z is read through Reveal, where
  // LinkStream put it. An error returns before payload B is started.
  if (auto st = gpumaths::StripChunk(ss->StreamPool, ss->Grp, pa, *ss->Reveal.Z,
                                     keys(ss->EncryptedPayloadAPrecomputation), ca);
      !st) {
    return st;
  }
  cyclic::IntBuffer pb = ss->PayloadBPrecomputation.GetSubBuffer(b, e), cb = ss->CypherPayloadB.GetSubBuffer(b, e);
  return gpumaths::StripChunk(ss->StreamPool, ss->Grp, pb, *ss->Reveal.Z,
                              keys(ss->EncryptedPayloadBPrecomputation), cb);
}

}  // namespace

const services::Module StripInverse{
    .Adapt = inverseAdapter,
    .Cryptop = &cryptops::Inverse,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "StripInverse",
    .NumThreads = 5,
};

const services::Module StripMul2{
    .Adapt = mul2Adapter,
    .Cryptop = &cryptops::Mul2,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "StripMul2",
    .NumThreads = services::AutoNumThreads,
};

const services::Module PrecompStripGPU{
    .Adapt = stripChunkAdapter,
    .Cryptop = &gpumaths::StripChunkOp,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "PrecompStripGPU",
    .NumThreads = 2,
};

std::shared_ptr<services::Graph> InitStripGraph(const services::GraphGenerator& gc) {
  auto g = gc.NewGraph("PrecompStrip", std::make_shared<StripStream>());
  // The module constants are shared, so each graph connects copies of its own.
  auto reveal = RevealRootCoprime.DeepCopy();
  auto inverse = StripInverse.DeepCopy();
  auto mul2 = StripMul2.DeepCopy();
  g->First(reveal);
  // The product must come last: the inverse step overwrites the precomputation buffers and would
  // wipe out a product stored earlier, and the product needs the root that reveal leaves in the
  // cypher buffers.
  g->Connect(reveal, inverse);
  g->Connect(inverse, mul2);
  g->Last(mul2);
  return g;
}

std::shared_ptr<services::Graph> InitStripGPUGraph(const services::GraphGenerator& gc) {
  return graphs::SingleModuleGraph(gc, "PrecompStripGPU", std::make_shared<StripStream>(), PrecompStripGPU);
}

}  // namespace corvane::precomputation
