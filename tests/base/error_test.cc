/*
 * Tests how errors wrap, print and compare, and how Result carries either a value or an error.
 * Wrapped errors are checked through their joined text, cause chain and full form; sentinels
 * through identity, which must survive both wrapping and copying.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const Error kSentinel = Error::Sentinel("user not found");

TEST(Error, WrapJoinsContextAndCause) {
  Error base = Error::New("disk full");
  Error wrapped = Wrap(Wrap(base, "write file"), "save user");
  EXPECT_EQ(wrapped.Text(), "save user: write file: disk full");
  EXPECT_EQ(wrapped.Message(), "save user");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "write file: disk full");
  EXPECT_EQ(base.Cause(), nullptr);
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.Text());
}

TEST(Error, FullFormHasEveryMessageAndStack) {
  Error wrapped = Wrap(Error::New("inner"), "outer");
  std::string full = wrapped.Full();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(full.rfind("outer: inner\n", 0), 0u);
  EXPECT_NE(full.find("\ninner\n"), std::string::npos);
  EXPECT_FALSE(wrapped.Stack().empty());
}

TEST(Error, SentinelsCompareByIdentityThroughTheChain) {
  // Has the same text as kSentinel but is created separately, so Is must reject it.
  Error sameText = Error::New("user not found");
  EXPECT_FALSE(sameText.Is(kSentinel));
  EXPECT_TRUE(kSentinel.Is(kSentinel));
  EXPECT_TRUE(Wrap(Wrap(kSentinel, "a"), "b").Is(kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(copy == kSentinel);
}

Result<int> parse(bool ok) {
  if (!ok) return Fail("bad number");
  return 7;
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(parse(true).value(), 7);
  auto r = parse(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bad number");
}

}  // namespace
}  // namespace corvane
