/*
 * Multiplies slots by S and V in place and reorders them without moving any data. Linking fills
 * the permuted lists with references to the working buffers' elements, so a product written at an
 * input index appears at its output index. The buffers and lists are created by Link for a stream
 * of its own, or handed to LinkStream by an identify stream that shares them. Output needs the
 * whole batch multiplied first, as its slot may come from any input.
 */
#include "server/graphs/realtime/permute.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/graphs/permute.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::realtime {

void PermuteStream::Link(const cyclic::Group& grp, std::uint32_t batchSize, std::span<const std::any> source) {
  if (source.empty()) log::Fatal("RealtimePermuteStream: no round buffer to link");
  // The lists get their size before LinkStream, which receives their addresses and fills their
  // elements.
  ownA_ = std::vector<cyclic::Int>(batchSize);
  ownB_ = std::vector<cyclic::Int>(batchSize);
  LinkStream(grp, batchSize, source[0], graphs::NewOnes(grp, batchSize), graphs::NewOnes(grp, batchSize), &ownA_,
             &ownB_);
}

void PermuteStream::LinkStream(const cyclic::Group& grp, std::uint32_t batchSize, const std::any& buffer,
                               cyclic::IntBuffer ecrA, cyclic::IntBuffer ecrB, std::vector<cyclic::Int>* permutedA,
                               std::vector<cyclic::Int>* permutedB) {
  auto* const* bufp = std::any_cast<round::Buffer*>(&buffer);
  // The pointer form of any_cast gives null for a value of another type instead of throwing; the
  // second test catches a stored null pointer.
  if (bufp == nullptr || *bufp == nullptr) log::Fatal("RealtimePermuteStream: no round buffer to link");
  round::Buffer* buf = *bufp;
  Grp = grp;
  S = buf->S.GetSubBuffer(0, batchSize);
  V = buf->V.GetSubBuffer(0, batchSize);
  EcrPayloadA = std::move(ecrA);
  EcrPayloadB = std::move(ecrB);
  PayloadAPermuted = permutedA;
  PayloadBPermuted = permutedB;
  // This comes last because it works on the members set above. If slot 0 is to leave as slot 2,
  // PayloadAPermuted[2] then refers to element 0 of EcrPayloadA, so later code must write elements
  // in place rather than replace the buffer.
  graphs::PrecanPermute(buf->Permutations,
                        {{&EcrPayloadA, PayloadAPermuted}, {&EcrPayloadB, PayloadBPermuted}});
}

Status InputPayloads(const cyclic::Group& grp, cyclic::IntBuffer& a, cyclic::IntBuffer& b, std::uint32_t index,
                     const ::mixmessages::Slot& slot) {
  // The index bound is the length of a alone, so b must be at least as long.
  return graphs::InputFields(grp, index, {{slot.payloada(), a}, {slot.payloadb(), b}});
}

Status PermuteStream::Input(std::uint32_t index, const ::mixmessages::Slot& slot) {
  return InputPayloads(Grp, EcrPayloadA, EcrPayloadB, index, slot);
}

::mixmessages::Slot PermuteStream::Output(std::uint32_t index) {
  ::mixmessages::Slot s;
  s.set_index(index);
  s.set_payloada(graphs::ElementField((*PayloadAPermuted)[index]));
  s.set_payloadb(graphs::ElementField((*PayloadBPermuted)[index]));
  return s;
}

namespace {

Status permuteAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  auto* pssi = dynamic_cast<permuteSubStreamInterface*>(&stream);
  auto* mul2 = dynamic_cast<const cryptops::Mul2Prototype*>(cryptop);
  if (pssi == nullptr || mul2 == nullptr) return Fail(Wrap(services::ErrTypeAssert, "realtime permute adapter"));
  PermuteStream* ps = pssi->getPermuteSubStream();
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    // S and V are indexed by input position, before the reordering. Modulo 23, payload 5 with S 7
    // becomes 35 mod 23 = 12.
    cyclic::Int a = ps->EcrPayloadA.Get(i), b = ps->EcrPayloadB.Get(i);
    (*mul2)(ps->Grp, ps->S.Get(i), a);
    (*mul2)(ps->Grp, ps->V.Get(i), b);
  }
  return Ok();
}

}  // namespace

const services::Module PermuteRealtime{
    .Adapt = permuteAdapter,
    .Cryptop = &cryptops::Mul2,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "PermuteRealtime",
    .NumThreads = services::AutoNumThreads,
    .ChunksPerThread = graphs::kProductChunksPerThread,
};

std::shared_ptr<services::Graph> InitPermuteGraph(const services::GraphGenerator& gc) {
  return graphs::SingleModuleGraph(graphs::ModifyGraphGeneratorForPermute(gc), "RealtimePermute",
                                   std::make_shared<PermuteStream>(), PermuteRealtime);
}

}  // namespace corvane::realtime
