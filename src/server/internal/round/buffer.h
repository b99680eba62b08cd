// The per-round storage shared by the streams of a round's phases.
//
// Every element buffer has GetExpandedBatchSize() entries; streams link views
// of their first n entries (n being their own graph's expanded batch size).
// The fields are public because the mixing streams read and write them
// directly, slot by slot.
//
// Thread safety: none inside. The graphs' worker threads write disjoint
// slots (each assignment goes to one thread); the share phase's single
// writer of CypherPublicKey and Z is the phase, and Erase runs only after
// the round's last phase.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/cyclic/group.h"
#include "server/internal/round/generator_terms.h"

namespace corvane::round {

// g^Z, computed on a thread of its own as soon as Z is drawn on the
// round's first node, whose share phase is given g as the partial key:
// that exponentiation (a full-size secret exponent, the round's slowest
// single step before the round key exists) then runs while the nodes
// generate, off the chain of share steps. The value is the one the share
// step would compute (the same constant-time path of the same group
// handle); nothing else changes.
//
// Thread safety: Start, Take and Stop may be called from any thread; Take
// waits for the computation.
class PowerOfG {
 public:
  PowerOfG() = default;
  ~PowerOfG() { Stop(); }
  PowerOfG(const PowerOfG&) = delete;
  PowerOfG& operator=(const PowerOfG&) = delete;

  // Starts computing g^z (once). `z` must stay unchanged until Take or
  // Stop returned.
  void Start(const cyclic::Group& grp, const cyclic::Int& z);
  // When started and not stopped: waits for g^z, sets `out` to it and
  // returns true (once: later calls return false).
  bool Take(const cyclic::Group& grp, cyclic::Int& out);
  // Waits for a computation under way and drops its value.
  void Stop();

 private:
  std::mutex mu_;
  std::thread thread_;
  cyclic::Int value_;
  bool ready_ = false;
};

class Buffer {
 public:
  // NewBuffer: Permutations the identity 0 .. expandedBatchSize - 1, every
  // element buffer filled with 1, CypherPublicKey and Z set to p - 1, both
  // permuted key lists empty.
  Buffer(const cyclic::Group& grp, std::uint32_t batchSize, std::uint32_t expandedBatchSize);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Draws Z (odd, coprime to p - 1, with an inverse of at most 256 bits) and,
  // when 2 <= batchSize <= expandedBatchSize, shuffles the first batchSize
  // entries of Permutations from the system's secure random source. Padding
  // entries keep their identity values.
  void InitCryptoFields(const cyclic::Group& grp);
  // Last node only: both permuted key lists get expandedBatchSize empty
  // entries (default elements, to be replaced by views of the permute
  // phase's encrypted keys in output order).
  void InitLastNode();
  // First node only: computes g^Z ahead of the share phase (ZPowerOfG).
  void StartPowerOfG(const cyclic::Group& grp);
  // Sets both batch sizes to 0, zeroes CypherPublicKey and Z in place and
  // releases every element buffer, Permutations, both key lists, the key's
  // table, g^Z and the generator terms (ending their background threads).
  void Erase();

  std::uint32_t GetBatchSize() const { return batchSize_; }
  std::uint32_t GetExpandedBatchSize() const { return expandedBatchSize_; }

  // The round's public cypher key (set when the share phase's result
  // arrives) and this node's secret exponent for the round.
  cyclic::Int CypherPublicKey;
  cyclic::Int Z;
  // The fixed-base table of CypherPublicKey, built by the first decrypt
  // worker that needs it and shared by the decrypt and permute phases
  // (locked inside; rebuilt if the key changes).
  cyclic::FixedBaseCache CypherPublicKeyTable;
  // g^Z when StartPowerOfG was called (the round's first node).
  PowerOfG ZPowerOfG;

  // Per-slot secret keys: R and U for the decrypt phases, S and V for the
  // permute phases (first and second payload).
  cyclic::IntBuffer R;
  cyclic::IntBuffer S;
  cyclic::IntBuffer U;
  cyclic::IntBuffer V;

  // Per-slot secret exponents randomising the encryption of R, S, U and V.
  cyclic::IntBuffer Y_R;
  cyclic::IntBuffer Y_S;
  cyclic::IntBuffer Y_U;
  cyclic::IntBuffer Y_V;
  // g raised to each of them, computed in the background once generation
  // has drawn them (generator_terms.h); null after Erase.
  std::unique_ptr<GeneratorTerms> Terms;

  // This node's permutation: slot j of the input goes to slot
  // Permutations[j] of the output.
  std::vector<std::uint32_t> Permutations;

  // Results of the precomputation (computed and used on the last node).
  cyclic::IntBuffer PayloadAPrecomputation;
  cyclic::IntBuffer PayloadBPrecomputation;

  // Last node only: the permute phase's encrypted keys in output order.
  std::vector<cyclic::Int> PermutedPayloadAKeys;
  std::vector<cyclic::Int> PermutedPayloadBKeys;

 private:
  std::uint32_t batchSize_;
  std::uint32_t expandedBatchSize_;
};

std::shared_ptr<Buffer> NewBuffer(const cyclic::Group& grp, std::uint32_t batchSize,
                                  std::uint32_t expandedBatchSize);

}  // namespace corvane::round
