/*
 * Checks that this build refuses to create a stream pool and reports ErrStubbed together with the
 * exact message text.
 */
#include "gpumaths/gpumaths.h"

#include <gtest/gtest.h>

namespace corvane::gpumaths {
namespace {

TEST(GpumathsTest, StreamPoolIsRefusedWithTheStubText) {
  auto pool = NewStreamPool(4, 268435456);
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(pool.error().Is(ErrStubbed));
  EXPECT_EQ(pool.error().Text(), "gpumaths stubbed build doesn't support CUDA stream pool");
}

}  // namespace
}  // namespace corvane::gpumaths
