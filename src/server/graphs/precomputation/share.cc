#include "server/graphs/precomputation/share.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::precomputation {

void ShareStream::Link(const cyclic::Group& grp, std::uint32_t, std::span<const std::any> source) {
  auto* buf = graphs::SourceAt<round::Buffer*>(source, 0);
  if (buf == nullptr) log::Fatal("PrecompShareStream: no round buffer to link");
  Grp = grp;
  Z = &buf->Z;
  Terms = buf->Terms.get();
  Ahead = &buf->ZPowerOfG;
  PartialPublicCypherKey = Grp.NewInt(1);
}

Status ShareStream::Input(std::uint32_t, const ::mixmessages::Slot& slot) {
  const std::string& key = slot.partialroundpubliccypherkey();
  if (!Grp.BytesInside({graphs::FieldBytes(key)})) return Fail(services::ErrIntOutsideGroup);
  Grp.SetBytes(PartialPublicCypherKey, graphs::FieldBytes(key));
  return Ok();
}

::mixmessages::Slot ShareStream::Output(std::uint32_t index) {
  ::mixmessages::Slot s;
  s.set_index(index);
  s.set_partialroundpubliccypherkey(graphs::ElementField(PartialPublicCypherKey));
  return s;
}

namespace {

Status shareAdapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  auto* ss = dynamic_cast<ShareStream*>(&stream);
  auto* exp = dynamic_cast<const cryptops::ExpPrototype*>(cryptop);
  if (ss == nullptr || exp == nullptr) return Fail(services::ErrTypeAssert);
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    // g^Z may have been computed while the nodes generated (the first
    // node's share step is given g).
    if (ss->Ahead != nullptr && ss->PartialPublicCypherKey.Cmp(ss->Grp.GetGCyclic()) == 0 &&
        ss->Ahead->Take(ss->Grp, ss->PartialPublicCypherKey)) {
      continue;
    }
    (*exp)(ss->Grp, ss->PartialPublicCypherKey, *ss->Z, ss->PartialPublicCypherKey);
  }
  // From here this node waits for the other nodes' shares and the round
  // key, its cores idle: the generator terms of its slots are computed in
  // the background from now on. (Started after this node's own
  // exponentiation, which is on the round's critical path, so as not to
  // slow it.)
  if (ss->Terms != nullptr) ss->Terms->Start();
  return Ok();
}

}  // namespace

const services::Module Share{
    .Adapt = shareAdapter,
    .Cryptop = &cryptops::Exp,
    .InputSize = 1,
    .StartThreshold = 0,
    .Name = "Share",
    .NumThreads = 1,
};

std::shared_ptr<services::Graph> InitShareGraph(const services::GraphGenerator& gc) {
  if (gc.GetMinInputSize() != 1) {
    log::Fatal("Share must have an input size of one, cannot generate off generator which requires larger");
  }
  auto g = graphs::SingleModuleGraph(gc, "Share", std::make_shared<ShareStream>(), Share);
  g->OverrideBatchSize(1);
  return g;
}

}  // namespace corvane::precomputation
