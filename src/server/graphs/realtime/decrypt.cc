/*
 * Runs two chained modules over one stream: key generation writes each slot's keys into
 * KeysPayloadA and KeysPayloadB, and the product module then multiplies them, with R and U, into
 * EcrPayloadA and EcrPayloadB. Link has to come first, since it sizes the per-slot storage to the
 * batch and Input takes its index bound from that size. Output gives a slot's decrypted payloads
 * only once its product is done.
 */
#include "server/graphs/realtime/decrypt.h"

#include "crypto/cryptops/cryptops.h"
#include "mixmessages.pb.h"
#include "primitives/log/log.h"
#include "server/globals/user.h"
#include "server/graphs/slots.h"
#include "server/internal/round/buffer.h"
#include "server/services/errors.h"

namespace corvane::realtime {

void KeygenDecryptStream::Link(const cyclic::Group& grp, std::uint32_t batchSize,
                               std::span<const std::any> source) {
  auto* buf = graphs::SourceAt<round::Buffer*>(source, 0);
  if (buf == nullptr) log::Fatal("RealtimeDecryptStream: no round buffer to link");
  Grp = grp;
  R = buf->R.GetSubBuffer(0, batchSize);
  U = buf->U.GetSubBuffer(0, batchSize);
  EcrPayloadA = graphs::NewOnes(Grp, batchSize);
  EcrPayloadB = graphs::NewOnes(Grp, batchSize);
  KeysPayloadA = graphs::NewOnes(Grp, batchSize);
  KeysPayloadB = graphs::NewOnes(Grp, batchSize);
  Users = std::vector<id::User>(batchSize);
  Salts = std::vector<std::string>(batchSize);
  KMACS = std::vector<std::vector<std::string>>(batchSize);
  // keygen_ gets the addresses of this stream's own vectors, so a linked stream must not be copied
  // or moved: the addresses would still name the old object.
  keygen_.LinkStream(Grp, graphs::SourceAt<globals::UserRegistry*>(source, 1), &Salts, &KMACS, &Users,
                     KeysPayloadA, KeysPayloadB);
}

Status KeygenDecryptStream::Input(std::uint32_t index, const ::mixmessages::Slot& slot) {
  const std::initializer_list<graphs::FieldInto> payloads{{slot.payloada(), EcrPayloadA},
                                                          {slot.payloadb(), EcrPayloadB}};
  // Passing this proves that index is below the batch size, which the unchecked Users, Salts and
  // KMACS subscripts below rely on.
  if (auto st = graphs::CheckFields(Grp, index, EcrPayloadA.Len(), payloads); !st) return st;
  if (slot.senderid().size() != id::ArrIDLen) return Fail(globals::ErrUserIDTooShort);
  if (slot.salt().size() != 32) return Fail(globals::ErrSaltIncorrectLength);

  std::array<std::uint8_t, id::ArrIDLen> sender{};
  // The array holds exactly ArrIDLen bytes, so the length check above keeps this copy in bounds.
  std::copy(slot.senderid().begin(), slot.senderid().end(), sender.begin());
  Users[index] = id::User(sender);
  Salts[index] = slot.salt();
  KMACS[index].assign(slot.kmacs().begin(), slot.kmacs().end());
  graphs::StoreFields(Grp, index, payloads);
  return Ok();
}

::mixmessages::Slot KeygenDecryptStream::Output(std::uint32_t index) {
  ::mixmessages::Slot s;
  s.set_index(index);
  const auto& user = Users[index].Array();
  s.set_senderid(std::string(user.begin(), user.end()));
  s.set_salt(Salts[index]);
  s.set_payloada(graphs::ElementField(EcrPayloadA.Get(index)));
  s.set_payloadb(graphs::ElementField(EcrPayloadB.Get(index)));
  for (const std::string& kmac : KMACS[index]) s.add_kmacs(kmac);
  return s;
}

namespace {

Status decryptMul3Adapter(services::Stream& stream, const cryptops::Cryptop* cryptop, services::Chunk chunk) {
  auto* rdssi = dynamic_cast<RealtimeDecryptSubStreamInterface*>(&stream);
  auto* mul3 = dynamic_cast<const cryptops::Mul3Prototype*>(cryptop);
  if (rdssi == nullptr || mul3 == nullptr) return Fail(Wrap(services::ErrTypeAssert, "realtime decrypt adapter"));
  KeygenDecryptStream* ds = rdssi->GetRealtimeDecryptSubStream();
  for (std::uint32_t i = chunk.Begin(); i < chunk.End(); ++i) {
    // Get returns a handle to the buffer's element, so a product written to a or b lands in the
    // buffer. Modulo 23, payload 5 with key 2 and R 3 becomes 30 mod 23 = 7.
    cyclic::Int a = ds->EcrPayloadA.Get(i), b = ds->EcrPayloadB.Get(i);
    (*mul3)(ds->Grp, ds->KeysPayloadA.Get(i), ds->R.Get(i), a);
    (*mul3)(ds->Grp, ds->KeysPayloadB.Get(i), ds->U.Get(i), b);
  }
  return Ok();
}

}  // namespace

const services::Module DecryptMul3{
    .Adapt = decryptMul3Adapter,
    .Cryptop = &cryptops::Mul3,
    .InputSize = services::AutoInputSize,
    .StartThreshold = 0,
    .Name = "DecryptMul3",
    .NumThreads = services::AutoNumThreads,
    .ChunksPerThread = graphs::kProductChunksPerThread,
};

std::shared_ptr<services::Graph> InitDecryptGraph(const services::GraphGenerator& gc) {
  auto g = gc.NewGraph("RealtimeDecrypt", std::make_shared<KeygenDecryptStream>());
  auto keygen = graphs::Keygen.DeepCopy();
  auto mul3 = DecryptMul3.DeepCopy();
  // First and Connect must name the same copy, or the graph would start at a module that leads
  // nowhere.
  g->First(keygen);
  g->Connect(keygen, mul3);
  g->Last(mul3);
  return g;
}

}  // namespace corvane::realtime
