/*
 * Fills in the accelerator interface for a build without a device: each function ignores its
 * unnamed arguments and returns the one shared refusal.
 */
#include "gpumaths/gpumaths.h"

namespace corvane::gpumaths {

// The header's extern declaration gives this const external linkage, so all translation units
// refer to this single object.
const Error ErrStubbed = Error::Sentinel("gpumaths stubbed build doesn't support CUDA stream pool");

Result<std::shared_ptr<StreamPool>> NewStreamPool(int, std::size_t) { return Fail(ErrStubbed); }

Status ElGamalChunk(StreamPool*, const cyclic::Group&, const cyclic::IntBuffer&,
                    const cyclic::IntBuffer&, const cyclic::Int&, cyclic::IntBuffer&,
                    cyclic::IntBuffer&) {
  return Fail(ErrStubbed);
}

Status RevealChunk(StreamPool*, const cyclic::Group&, const cyclic::Int&, cyclic::IntBuffer&) {
  return Fail(ErrStubbed);
}

Status StripChunk(StreamPool*, const cyclic::Group&, cyclic::IntBuffer&, const cyclic::Int&,
                  std::span<const cyclic::Int>, cyclic::IntBuffer&) {
  return Fail(ErrStubbed);
}

}  // namespace corvane::gpumaths
