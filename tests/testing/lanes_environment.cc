// Linked into a test program, this runs every one of its tests on the
// eight-lane arithmetic, on its portable emulation (which any processor
// runs), so that the program's checks cover the vector path of the graphs
// as well as the one-at-a-time path it covers when built alone.
#include <gtest/gtest.h>

#include "crypto/mbmont/mbmont.h"

namespace {

class LanesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { corvane::mbmont::Select(corvane::mbmont::Arithmetic::kEmulated); }
  void TearDown() override { corvane::mbmont::Select(corvane::mbmont::Arithmetic::kScalar); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new LanesEnvironment);

}  // namespace
