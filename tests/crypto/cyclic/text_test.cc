// Group texts: the configuration's rule for a group's prime and generator.
#include "crypto/cyclic/text.h"

#include <gtest/gtest.h>

namespace corvane::cyclic {
namespace {

TEST(GroupTexts, ParseWithTheConfigurationRule) {
  struct Case {
    const char* text;
    const char* hex;  // nullptr: not a number
  };
  const Case cases[] = {
      {"1F", "1f"},
      {"0x1F", "1f"},
      {"0x1f\n  2a", "1f2a"},
      {"  1f:2a:3b ", "1f2a3b"},
      {"0x\n0x1", nullptr},  // one "0x" is dropped, the second is not a digit
      {"0X1F", nullptr},
      {"0x", nullptr},
      {"", nullptr},
      {"xyz", nullptr},
      {"12g", nullptr},
      {"-1F", "1f"},  // the sign is not alphanumeric
  };
  for (const Case& c : cases) {
    auto n = ParseGroupNumber(c.text);
    if (c.hex == nullptr) {
      EXPECT_FALSE(n.has_value()) << c.text;
    } else {
      ASSERT_TRUE(n.has_value()) << c.text;
      EXPECT_EQ(n->TextVerbose(16, 0), c.hex) << c.text;
    }
  }
  EXPECT_EQ(RemoveNonAlphaNumeric("a-b c\n\t:9Z"), "abc9Z");
  auto g = NewGroupFromText("0x17", "5");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->GetP().TextVerbose(10, 0), "23");
  EXPECT_FALSE(NewGroupFromText("0X17", "5").has_value());
  EXPECT_FALSE(NewGroupFromText("17", "").has_value());
}

}  // namespace
}  // namespace corvane::cyclic
