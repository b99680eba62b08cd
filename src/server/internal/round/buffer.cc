/*
 * Allocates a round's per-slot buffers, draws the node's secret exponent and slot permutation, and
 * can compute g^Z ahead on a separate thread. The constructor leaves placeholder values, which
 * InitCryptoFields replaces for Z and the permutation. StartPowerOfG must follow that call, and
 * the result is collected once through Take. Erase ends the threads that read Z and the Y
 * exponents before it wipes those values.
 */
#include "server/internal/round/buffer.h"

#include <algorithm>
#include <numeric>
#include <thread>
#include <span>

#include "crypto/csprng/csprng.h"
#include "crypto/shuffle/shuffle.h"

namespace corvane::round {

void PowerOfG::Start(const cyclic::Group& grp, const cyclic::Int& z) {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || ready_) return;
  value_ = grp.NewInt(1);
  // The thread writes value_ without holding mu_; Take and Stop join it before they touch value_.
  // As it never locks mu_, they can join while holding that lock. The group handle is copied, but
  // z is captured by reference and read while the thread runs.
  thread_ = std::thread([this, grp, &z] { grp.ExpSecret(grp.GetGCyclic(), z, value_); });
}

bool PowerOfG::Take(const cyclic::Group& grp, cyclic::Int& out) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) {
    thread_.join();
    ready_ = true;
  }
  // After one successful Take the thread is joined and ready_ is false, so a second call ends here
  // and leaves out untouched.
  if (!ready_) return false;
  grp.Set(out, value_);
  value_.Erase();
  ready_ = false;
  return true;
}

void PowerOfG::Stop() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
  if (ready_) value_.Erase();
  ready_ = false;
}

Buffer::Buffer(const cyclic::Group& grp, std::uint32_t batchSize, std::uint32_t expandedBatchSize)
    : batchSize_(batchSize), expandedBatchSize_(expandedBatchSize) {
  Permutations.resize(expandedBatchSize);
  std::iota(Permutations.begin(), Permutations.end(), 0u);

  auto one = grp.NewInt(1);
  R = grp.NewIntBuffer(expandedBatchSize, &one);
  S = grp.NewIntBuffer(expandedBatchSize, &one);
  V = grp.NewIntBuffer(expandedBatchSize, &one);
  U = grp.NewIntBuffer(expandedBatchSize, &one);
  Y_R = grp.NewIntBuffer(expandedBatchSize, &one);
  Y_S = grp.NewIntBuffer(expandedBatchSize, &one);
  Y_U = grp.NewIntBuffer(expandedBatchSize, &one);
  Y_V = grp.NewIntBuffer(expandedBatchSize, &one);
  PayloadAPrecomputation = grp.NewIntBuffer(expandedBatchSize, &one);
  PayloadBPrecomputation = grp.NewIntBuffer(expandedBatchSize, &one);

  CypherPublicKey = grp.NewMaxInt();
  Z = grp.NewMaxInt();
  // Terms gets views of the four Y buffers, so these must be allocated first. hardware_concurrency
  // may return 0 when the count is unknown, which becomes one thread.
  Terms = std::make_unique<GeneratorTerms>(
      grp,
      std::array<cyclic::IntBuffer, 4>{Y_R.GetSubBuffer(0, expandedBatchSize), Y_S.GetSubBuffer(0, expandedBatchSize),
                                       Y_U.GetSubBuffer(0, expandedBatchSize), Y_V.GetSubBuffer(0, expandedBatchSize)},
      expandedBatchSize, std::max(1u, std::thread::hardware_concurrency()));
}

void Buffer::InitCryptoFields(const cyclic::Group& grp) {
  grp.FindSmallCoprimeInverse(Z, 256);
  // Z is drawn even when the shuffle is skipped. A batch larger than the expanded size would make
  // the span overrun Permutations. With sizes 3 and 4, entries 0 to 2 are shuffled and entry 3
  // stays 3.
  if (expandedBatchSize_ < batchSize_ || batchSize_ < 2) return;
  // The group's source, as for Z (the system source in the node; a test
  // may give a group a seeded one to repeat a round).
  shuffle::shuffleCore32(std::span<std::uint32_t>(Permutations.data(), batchSize_), grp.Rng());
}

// Called before InitCryptoFields, this would raise g to the placeholder p - 1 instead of the drawn
// Z.
void Buffer::StartPowerOfG(const cyclic::Group& grp) { ZPowerOfG.Start(grp, Z); }

void Buffer::InitLastNode() {
  PermutedPayloadAKeys = std::vector<cyclic::Int>(expandedBatchSize_);
  PermutedPayloadBKeys = std::vector<cyclic::Int>(expandedBatchSize_);
}

void Buffer::Erase() {
  batchSize_ = 0;
  expandedBatchSize_ = 0;
  CypherPublicKey.Erase();
  ZPowerOfG.Stop();  // before Z goes: it reads Z
  Z.Erase();
  CypherPublicKeyTable.Reset();
  // The background threads end before the buffers they read are wiped; the
  // terms (g^Y) wipe themselves when they go.
  if (Terms) Terms->Stop();
  Terms.reset();
  // The per-slot keys, exponents and precomputed values are secrets: wiped,
  // not only released.
  for (auto* b : {&R, &S, &U, &V, &Y_R, &Y_S, &Y_U, &Y_V, &PayloadAPrecomputation,
                  &PayloadBPrecomputation}) {
    b->Wipe();
    *b = cyclic::IntBuffer();
  }
  // Swapping with an empty temporary releases the vector's storage at once, whereas clear() would
  // keep its capacity.
  std::vector<std::uint32_t>().swap(Permutations);
  std::vector<cyclic::Int>().swap(PermutedPayloadAKeys);
  std::vector<cyclic::Int>().swap(PermutedPayloadBKeys);
}

std::shared_ptr<Buffer> NewBuffer(const cyclic::Group& grp, std::uint32_t batchSize,
                                  std::uint32_t expandedBatchSize) {
  return std::make_shared<Buffer>(grp, batchSize, expandedBatchSize);
}

}  // namespace corvane::round
