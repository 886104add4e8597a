/*
 * Tests that Is matches errors by shared identity through wrapping and never by message text, and
 * that copies keep that identity.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

const Error ErrA = Error::Sentinel("a happened");
const Error ErrB = Error::Sentinel("a happened");  // same text, different identity

TEST(Error, IdentitySurvivesWrappingAndIgnoresText) {
  // Only the outer Wrapf's first argument becomes the cause; the Error("x") argument adds only its
  // message.
  Error wrapped = Wrapf(Wrapf(ErrA, "inner: {}", ErrA), "outer {}: {}", 7, Error("x"));
  EXPECT_EQ(wrapped.message(), "outer 7: x");
  EXPECT_TRUE(Is(wrapped, ErrA));
  EXPECT_FALSE(Is(wrapped, ErrB));
  EXPECT_FALSE(Is(Error("a happened"), ErrA));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "inner: a happened");
}

TEST(Error, CopiesShareIdentity) {
  Error copy = ErrA;
  EXPECT_TRUE(Is(copy, ErrA));
  Result<int> r = Fail(copy);
  EXPECT_TRUE(Is(r.error(), ErrA));
  EXPECT_EQ(ErrorText(r), "a happened");
}

}  // namespace
}  // namespace core
