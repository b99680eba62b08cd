/*
 * Takes the Z-th root of both cypher fields of each slot, in place in the stream's two buffers.
 * Link binds Z and buffers filled with ones, Input overwrites a slot, an adapter replaces it by
 * its root and Output reads it back, so they must run in that order. The processor and accelerator
 * graphs share the stream type and differ in the module that does the work.
 */
#include "server/graphs/precomputation/reveal.h"

#include <vector>

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::precomputation {

void RevealStream::Link(const cyclic::Group& grp, std::uint32_t batchSize,
                        std::span<const std::any> source) {
  auto* buf = graphs::SourceAt<round::Buffer*>(source, 0);
  if (buf == nullptr) log::Fatal("PrecompRevealStream: no round buffer to link");
  // Z is bound by address, so the adapters use the value it holds when they run, and the round
  // buffer must outlive this stream.
  LinkStream(grp, graphs::SourceAt<gpumaths::StreamPool*>(source, 3), &buf->Z, graphs::NewOnes(grp, batchSize),
             graphs::NewOnes(grp, batchSize));
}

void RevealStream::LinkStream(const cyclic::Group& grp, gpumaths::StreamPool* pool, const cyclic::Int* z,
                              cyclic::IntBuffer cypherA, cyclic::IntBuffer cypherB) {
  Grp = grp;
  StreamPool = pool;
  Z = z;
  CypherPayloadA = std::move(cypherA);
  CypherPayloadB = std::move(cypherB);
}

Status InputCypherFields(const cyclic::Group& grp, cyclic::IntBuffer& a, cyclic::IntBuffer& b,
                         std::uint32_t index, const ::mixmessages::Slot& slot) {
  return graphs::InputFields(grp, index, {{slot.partialpayloadacyphertext(), a}, {slot.partialpayloadbcyphertext(), b}});
}

Status RevealStream::Input(std::uint32_t index, const ::mixmessages::Slot& slot) {
  return InputCypherFields(Grp, CypherPayloadA, CypherPayloadB, index, slot);
}

::mixmessages::Slot RevealStream::Output(std::uint32_t index) {
  ::mixmessages::Slot s;
  s.set_index(index);
  // These are the elements the adapter overwrites; read before the slot's chunk is done, they
  // would still hold the input value.
  s.set_partialpayloadacyphertext(graphs::ElementField(CypherPayloadA.Get(index)));
  s.set_partialpayloadbcyphertext(graphs::ElementField(CypherPayloadB.Get(index)));
  return s;
}

namespace {

Status revealAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  // The cast goes to the interface, not to RevealStream, so another kind of stream can run this
  // module by handing out a RevealStream. A null cryptop also fails its cast and ends in
  // ErrTypeAssert.
  auto* rssi = dynamic_cast<revealSubstreamInterface*>(&stream);
  auto* root = dynamic_cast<const cryptops::RootCoprimePrototype*>(cryptop);
  if (rssi == nullptr || root == nullptr) return Fail(Wrap(services::ErrTypeAssert, "reveal adapter"));
  RevealStream* rs = rssi->getSubStream();
  const cyclic::Group& g = rs->Grp;
  if (g.LaneArithmetic()) {
    // Both payloads' roots of the chunk in one batch, written in place.
    std::vector<cyclic::Int> views;
    // All slots of A come first, then all of B: chunk 2..5 gives A2, A3, A4, B2, B3, B4, six roots
    // in one batch.
    for (cyclic::IntBuffer* buf : {&rs->CypherPayloadA, &rs->CypherPayloadB}) {
      for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) views.push_back(buf->Get(i));
    }
    std::vector<const cyclic::Int*> x;
    std::vector<cyclic::Int*> z;
    // The pointers are taken once `views` is complete, because growth could move its elements.
    // Input and output lists name the same elements, so RootCoprimeEach has to accept a result
    // that overwrites its own operand.
    for (auto& v : views) {
      x.push_back(&v);
      z.push_back(&v);
    }
    g.RootCoprimeEach(x, *rs->Z, z);
    return Ok();
  }
  // One scratch element per call, never shared between threads.
  cyclic::Int scratch = g.NewInt(1);
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    cyclic::Int ca = rs->CypherPayloadA.Get(i), cb = rs->CypherPayloadB.Get(i);
    (*root)(g, ca, *rs->Z, scratch);
    // The root is computed into scratch and then copied back, so the cryptop never writes over the
    // operand it is reading.
    g.Set(ca, scratch);
    (*root)(g, cb, *rs->Z, scratch);
    g.Set(cb, scratch);
  }
  return Ok();
}

Status revealChunkAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop,
                          services::Chunk chunk) {
  auto* rssi = dynamic_cast<revealSubstreamInterface*>(&stream);
  // The cryptop is compared by address and never called; it only identifies the module, and the
  // work is done by gpumaths::RevealChunk below.
  if (rssi == nullptr || cryptop != &gpumaths::RevealChunkOp) {
    return Fail(Wrap(services::ErrTypeAssert, "reveal chunk adapter"));
  }
  RevealStream* rs = rssi->getSubStream();
  cyclic::IntBuffer a = rs->CypherPayloadA.GetSubBuffer(chunk.Begin(), chunk.End());
  // A failure here leaves B untouched, while a failure on B leaves A already replaced by its
  // roots. Repeating such a chunk would take A's root twice.
  if (auto st = gpumaths::RevealChunk(rs->StreamPool, rs->Grp, *rs->Z, a); !st) return st;
  cyclic::IntBuffer b = rs->CypherPayloadB.GetSubBuffer(chunk.Begin(), chunk.End());
  return gpumaths::RevealChunk(rs->StreamPool, rs->Grp, *rs->Z, b);
}

}  // namespace

const services::Module RevealRootCoprime{
    .Adapt = revealAdapter,
    .Cryptop = &cryptops::RootCoprime,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "RevealRootCoprime",
    .NumThreads = services::AutoNumThreads,
};

// Runs on two threads instead of the automatic number. Cryptop must stay this very object, or the
// adapter rejects every chunk.
const services::Module RevealRootCoprimeGPU{
    .Adapt = revealChunkAdapter,
    .Cryptop = &gpumaths::RevealChunkOp,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "RevealRootCoprimeGPU",
    .NumThreads = 2,
};

// Each call makes a new stream, so graphs built here share no working buffers.
std::shared_ptr<services::Graph> InitRevealGraph(const services::GraphGenerator& gc) {
  return graphs::SingleModuleGraph(gc, "PrecompReveal", std::make_shared<RevealStream>(), RevealRootCoprime);
}

std::shared_ptr<services::Graph> InitRevealGPUGraph(const services::GraphGenerator& gc) {
  return graphs::SingleModuleGraph(gc, "PrecompRevealGPU", std::make_shared<RevealStream>(), RevealRootCoprimeGPU);
}

}  // namespace corvane::precomputation
