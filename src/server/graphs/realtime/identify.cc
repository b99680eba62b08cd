/*
 * Chains the permute product and a second product over the same elements. Input stores payloads at
 * their arrival index, the permute module multiplies them there, and the identify module and
 * Output reach them by output index through the permuted lists. Link creates the buffers and lists
 * before it links the embedded permute stream, which fills those lists with references into the
 * buffers.
 */
#include "server/graphs/realtime/identify.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::realtime {

void IdentifyStream::Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) {
  // A non-null buf also proves that source[0] exists, which the LinkStream call below indexes
  // without a check.
  auto* buf = graphs::SourceAt<round::Buffer*>(source, 0);
  if (buf == nullptr) log::Fatal("RealtimeIdentifyStream: no round buffer to link");
  Grp = grp;
  EcrPayloadA = graphs::NewOnes(Grp, batchSize);
  EcrPayloadB = graphs::NewOnes(Grp, batchSize);
  EcrPayloadAPermuted = std::vector<cyclic::Int>(batchSize);
  EcrPayloadBPermuted = std::vector<cyclic::Int>(batchSize);
  PayloadAPrecomputation = buf->PayloadAPrecomputation.GetSubBuffer(0, batchSize);
  PayloadBPrecomputation = buf->PayloadBPrecomputation.GetSubBuffer(0, batchSize);
  // The embedded permute stream shares the working buffers and the lists.
  Permute.LinkStream(Grp, batchSize, source[0], EcrPayloadA.GetSubBuffer(0, batchSize),
                     EcrPayloadB.GetSubBuffer(0, batchSize), &EcrPayloadAPermuted, &EcrPayloadBPermuted);
}

Status IdentifyStream::Input(std::uint32_t index, const ::mixmessages::Slot& slot) {
  return InputPayloads(Grp, EcrPayloadA, EcrPayloadB, index, slot);
}

::mixmessages::Slot IdentifyStream::Output(std::uint32_t index) {
  // The width comes from the prime, not the element: with a 4-byte prime, the value 5 goes out as
  // 00 00 00 05.
  const auto width = static_cast<std::uint64_t>(Grp.PrimeBytesLen());
  ::mixmessages::Slot s;
  s.set_index(index);
  s.set_payloada(graphs::ToField(EcrPayloadAPermuted[index].LeftpadBytes(width)));
  s.set_payloadb(graphs::ToField(EcrPayloadBPermuted[index].LeftpadBytes(width)));
  return s;
}

namespace {

Status identifyAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  auto* issi = dynamic_cast<identifyStreamInterface*>(&stream);
  auto* mul2 = dynamic_cast<const cryptops::Mul2Prototype*>(cryptop);
  if (issi == nullptr || mul2 == nullptr) return Fail(Wrap(services::ErrTypeAssert, "identify adapter"));
  IdentifyStream* is = issi->getIdentifyStream();
  // Here i is an output position, and the precomputation results are indexed the same way, so no
  // permutation is applied again.
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    // Written in place through the permuted references.
    (*mul2)(is->Grp, is->PayloadAPrecomputation.Get(i), is->EcrPayloadAPermuted[i]);
    (*mul2)(is->Grp, is->PayloadBPrecomputation.Get(i), is->EcrPayloadBPermuted[i]);
  }
  return Ok();
}

}  // namespace

// The full threshold is needed because an output slot's element may sit in any input chunk. If
// input 3 leaves as output 0, starting early could multiply output 0 before permute has finished
// with it.
const services::Module Identify{
    .Adapt = identifyAdapter,
    .Cryptop = &cryptops::Mul2,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 1.0f,
    .Name = "Identify",
    .NumThreads = services::AutoNumThreads,
    .ChunksPerThread = graphs::kProductChunksPerThread,
};

std::shared_ptr<services::Graph> InitIdentifyGraph(const services::GraphGenerator& gc) {
  auto g = gc.NewGraph("RealtimeIdentify", std::make_shared<IdentifyStream>());
  auto permute = PermuteRealtime.DeepCopy();
  auto identify = Identify.DeepCopy();
  g->First(permute);
  g->Connect(permute, identify);
  g->Last(identify);
  return g;
}

}  // namespace corvane::realtime
