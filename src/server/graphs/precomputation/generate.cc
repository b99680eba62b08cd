/*
 * Draws four key and exponent pairs for each slot of a chunk straight into the round buffer. Link
 * has to run first, since it binds the buffer views, the group and the random stream generator
 * that generateAdapter reads. The adapter reaches the stream through GenerateSubstreamInterface,
 * runs the cryptop for R, S, U and V in turn, and then hands the chunk's slot range to Terms.
 * InitGenerateGraph puts a fresh stream and the Generate module into a one-module graph.
 */
#include "server/graphs/precomputation/generate.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::precomputation {

void GenerateStream::Link(const cyclic::Group& grp, std::uint32_t batchSize,
                          std::span<const std::any> source) {
  auto* buf = graphs::SourceAt<round::Buffer*>(source, 0);
  if (buf == nullptr) log::Fatal("PrecompGenerateStream: no round buffer to link");
  Grp = grp;
  RngStreamGen = graphs::SourceAt<fastRNG::StreamGenerator*>(source, 2);
  // The views end at batchSize, so a round buffer with room for more slots is used only in its
  // first batchSize entries, and R.Len() becomes the limit that Input checks.
  R = buf->R.GetSubBuffer(0, batchSize);
  S = buf->S.GetSubBuffer(0, batchSize);
  U = buf->U.GetSubBuffer(0, batchSize);
  V = buf->V.GetSubBuffer(0, batchSize);
  YR = buf->Y_R.GetSubBuffer(0, batchSize);
  YS = buf->Y_S.GetSubBuffer(0, batchSize);
  YU = buf->Y_U.GetSubBuffer(0, batchSize);
  YV = buf->Y_V.GetSubBuffer(0, batchSize);
  Terms = buf->Terms.get();
}

Status GenerateStream::Input(std::uint32_t index, const ::mixmessages::Slot&) {
  // Len() is one past the last slot: in a batch of 4, index 3 is accepted and index 4 is refused.
  if (index >= R.Len()) return Fail(services::ErrIntOutsideBatch);
  return Ok();
}

::mixmessages::Slot GenerateStream::Output(std::uint32_t) { return ::mixmessages::Slot(); }

namespace {

Status generateAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  auto* gssi = dynamic_cast<GenerateSubstreamInterface*>(&stream);
  auto* generate = dynamic_cast<const cryptops::GeneratePrototype*>(cryptop);
  if (gssi == nullptr || generate == nullptr) return Fail(services::ErrTypeAssert);
  GenerateStream* gs = gssi->GetGenerateSubStream();
  if (gs->RngStreamGen == nullptr) log::Fatal("PrecompGenerateStream: no random stream generator linked");

  // Taken after the type and null checks, so those exits have no stream to give back.
  fastRNG::Stream& rng = gs->RngStreamGen->GetStream();
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    cyclic::Int r = gs->R.Get(i), yr = gs->YR.Get(i);
    cyclic::Int s = gs->S.Get(i), ys = gs->YS.Get(i);
    cyclic::Int u = gs->U.Get(i), yu = gs->YU.Get(i);
    cyclic::Int v = gs->V.Get(i), yv = gs->YV.Get(i);
    Status errR = (*generate)(gs->Grp, r, yr, rng);
    Status errS = (*generate)(gs->Grp, s, ys, rng);
    Status errU = (*generate)(gs->Grp, u, yu, rng);
    Status errV = (*generate)(gs->Grp, v, yv, rng);
    // A failed draw goes to log::Stop at Critical level rather than back to the caller as a
    // Status; the stream is closed first.
    for (const Status* err : {&errR, &errS, &errU, &errV}) {
      if (!err->has_value()) {
        gs->RngStreamGen->Close(rng);
        log::Stop(log::Level::Critical, err->error().Text());
      }
    }
  }
  gs->RngStreamGen->Close(rng);
  // The chunk's g^Y terms are queued for the background; they do not
  // depend on the round key, which the share phase is about to build.
  if (gs->Terms != nullptr) gs->Terms->Schedule(chunk.Begin(), chunk.End());
  return Ok();
}

}  // namespace

const services::Module Generate{
    .Adapt = generateAdapter,
    .Cryptop = &cryptops::Generate,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "Generate",
    .NumThreads = services::AutoNumThreads,
};

std::shared_ptr<services::Graph> InitGenerateGraph(const services::GraphGenerator& gc) {
  return graphs::SingleModuleGraph(gc, "PrecompGenerate", std::make_shared<GenerateStream>(), Generate);
}

}  // namespace corvane::precomputation
