// The accelerator interface for batch modular arithmetic on a graphics
// processor.
//
// This build carries no accelerator: asking for a stream pool and every chunk
// operation fail with ErrStubbed ("gpumaths stubbed build doesn't support CUDA
// stream pool"), so callers fall back to the ordinary arithmetic of the plain
// graphs. The chunk operations state what an accelerated build must compute;
// the arguments are never touched here. All functions are safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "crypto/cryptops/cryptops.h"
#include "crypto/cyclic/group.h"
#include "crypto/cyclic/int.h"
#include "crypto/cyclic/intbuffer.h"

namespace corvane::gpumaths {

// The refusal every entry point of this build returns.
extern const Error ErrStubbed;

// A pool of accelerator streams. No pool can be made in this build, so no
// object of this type ever exists; it is handed around only as "none".
class StreamPool {
 public:
  virtual ~StreamPool() = default;
};

// Asks for a stream pool of `numStreams` streams with `memSize` bytes of
// device memory each. Always ErrStubbed here.
Result<std::shared_ptr<StreamPool>> NewStreamPool(int numStreams, std::size_t memSize);

// Input size (slots per call) of the chunk operations.
inline constexpr std::uint32_t ChunkInputSize = 128;

// The chunk operations as cryptops, so that graph modules can name them; an
// adapter recognises its operation by the object's address.
class ChunkCryptop final : public cryptops::Cryptop {
 public:
  explicit constexpr ChunkCryptop(std::string_view name) : name_(name) {}
  std::string_view GetName() const override { return name_; }
  std::uint32_t GetInputSize() const override { return ChunkInputSize; }

 private:
  std::string_view name_;
};

inline const ChunkCryptop ElGamalChunkOp{"ElGamalChunk"};
inline const ChunkCryptop RevealChunkOp{"RevealChunk"};
inline const ChunkCryptop StripChunkOp{"StripChunk"};

// For every element i of the chunk: what cryptops ElGamal computes for one
// slot (keys = key material, exponents = its exponents, publicKey = the
// round's public cypher key, ecrKeys and cypher the running products).
Status ElGamalChunk(StreamPool* pool, const cyclic::Group& group, const cyclic::IntBuffer& keys,
                    const cyclic::IntBuffer& exponents, const cyclic::Int& publicKey,
                    cyclic::IntBuffer& ecrKeys, cyclic::IntBuffer& cypher);

// For every element: cypher[i] <- cypher[i]^(1/Z).
Status RevealChunk(StreamPool* pool, const cyclic::Group& group, const cyclic::Int& z,
                   cyclic::IntBuffer& cypher);

// For every element: what the reveal, inverse and product steps of the strip
// graph do for one slot: precomputation[i] <- cypher[i]^(1/Z) * encryptedKeys[i]^-1.
// `encryptedKeys` are views of the kept permuted keys of the chunk.
Status StripChunk(StreamPool* pool, const cyclic::Group& group, cyclic::IntBuffer& precomputation,
                  const cyclic::Int& z, std::span<const cyclic::Int> encryptedKeys,
                  cyclic::IntBuffer& cypher);

}  // namespace corvane::gpumaths
