/*
 * Checks that errors keep their identity and text through wrapping, and that a Result reports
 * which of its two states it holds. Two sentinels with equal texts show that matching goes by
 * address.
 */
#include "lib/base/error.hpp"

#include <gtest/gtest.h>

namespace {

constexpr lib::Sentinel errA{"a failed"};
constexpr lib::Sentinel errB{"a failed"};  // same text, different identity

TEST(Error, ZeroValueIsNoError) {
  lib::Error plain;
  EXPECT_FALSE(plain);
  EXPECT_EQ(plain.Text(), "");
  EXPECT_FALSE(plain.Is(errA));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  lib::Error a = errA;
  EXPECT_TRUE(a);
  EXPECT_TRUE(a.Is(errA));
  EXPECT_FALSE(a.Is(errB));
}

TEST(Error, WrappingPrefixesTheTextAndKeepsTheSentinel) {
  // Two levels of wrapping, so Is has to follow more than one cause to reach the sentinel.
  lib::Error wrapped = lib::Error::Wrap("outer", lib::Error::Wrap("inner", errA));
  EXPECT_EQ(wrapped.Text(), "outer: inner: a failed");
  EXPECT_TRUE(wrapped.Is(errA));
  EXPECT_FALSE(wrapped.Is(errB));
  EXPECT_EQ(wrapped.Cause().Text(), "inner: a failed");
}

TEST(Error, WithCauseHasItsOwnTextAndTheCausesSentinel) {
  lib::Error custom = lib::Error::WithCause("migration x failed (a failed)", errA);
  EXPECT_EQ(custom.Text(), "migration x failed (a failed)");
  EXPECT_TRUE(custom.Is(errA));
  EXPECT_FALSE(custom.Is(errB));
}

TEST(Error, ErrorfIsAOneOffWithoutCause) {
  lib::Error oneOff = lib::Errorf("bad {} of {}", 3, "x");
  EXPECT_EQ(oneOff.Text(), "bad 3 of x");
  EXPECT_FALSE(oneOff.Is(errA));
  // A one-off error's cause is the empty Error, which converts to false.
  EXPECT_FALSE(oneOff.Cause());
  EXPECT_EQ(fmt::format("[{}]", oneOff), "[bad 3 of x]");
}

TEST(Result, HoldsValueOrError) {
  lib::Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  // A Result holding a value still has an error() to read, and it is the empty one.
  EXPECT_FALSE(ok.error());

  lib::Result<int> bad = errA;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(errA));
}

}  // namespace
