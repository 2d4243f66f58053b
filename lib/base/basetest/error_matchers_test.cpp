/*
 * Pins down what the matchers decide and what they print. One table drives them directly through
 * gmock's explain and describe functions, over bare errors and results alike, so that the wording
 * can be compared without a failing test. The assertion macros are then made to fail on purpose
 * inside gtest's failure catchers, and the last test checks the value printing that those messages
 * rely on.
 */
#include "lib/base/basetest/error_matchers.hpp"

#include <gtest/gtest-spi.h>

#include <string>
#include <vector>

namespace {

using basetest::ErrorIs;
using basetest::IsOk;

constexpr lib::Sentinel errGone{"gone"};
constexpr lib::Sentinel errOther{"gone"};  // the same text, another identity

// Has no stream operator, so a Result holding it prints as plain "ok" without the value.
struct unprintable {};

// What a failing check prints: the matcher's description, and the explanation of a value.
TEST(ErrorMatchers, DescribeAndExplain) {
  enum kind { isOk, notOk, errorIs };
  struct tc {
    std::string name;
    kind k;
    lib::Error err;
    bool asResult;  // check a lib::Result<int> holding err, or 7 when err is no error
    bool wantMatch;
    std::string wantDescription;
    std::string wantExplanation;
  };
  const lib::Error wrapped = lib::Error::Wrap("load", errGone);
  const std::string carries = "is an error whose chain carries the sentinel \"gone\"";
  const std::string notCarried = "whose chain does not carry that sentinel";
  const std::vector<tc> cases = {
      {"ok error is ok", isOk, {}, false, true, "is ok", ""},
      {"failed error is not ok", isOk, wrapped, false, false, "is ok", ""},
      {"Not(IsOk) on an error", notOk, wrapped, false, true, "is an error", ""},
      {"Not(IsOk) on no error", notOk, {}, false, false, "is an error", ""},
      {"ok result is ok", isOk, {}, true, true, "is ok", ""},
      {"failed result is not ok", isOk, errGone, true, false, "is ok", ""},
      {"sentinel through wrapping", errorIs, wrapped, false, true, carries, ""},
      {"same text, other sentinel", errorIs, errOther, false, false, carries, notCarried},
      {"one-off error with the same text", errorIs, lib::Error::New("gone"), false, false, carries,
       notCarried},
      {"no error", errorIs, {}, false, false, carries, ""},
      {"failed result", errorIs, wrapped, true, true, carries, ""},
      {"failed result, other sentinel", errorIs, errOther, true, false, carries, notCarried},
      {"ok result", errorIs, {}, true, false, carries, ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Generic in both arguments, since Error and Result<int> share the table and each matcher has
    // its own type. wantMatch is the verdict of the matcher as given, so Not(IsOk()) on an error
    // expects true.
    auto check = [&](const auto& value, const auto& matcher) {
      testing::StringMatchResultListener listener;
      EXPECT_EQ(testing::ExplainMatchResult(matcher, value, &listener), c.wantMatch);
      EXPECT_EQ(listener.str(), c.wantExplanation);
      using V = std::decay_t<decltype(value)>;
      // Not describes itself through the inner matcher's DescribeNegationTo, hence "is an error"
      // for Not(IsOk()).
      EXPECT_EQ(testing::DescribeMatcher<const V&>(matcher), c.wantDescription);
    };
    auto run = [&](const auto& value) {
      switch (c.k) {
        case isOk:
          return check(value, IsOk());
        case notOk:
          return check(value, testing::Not(IsOk()));
        case errorIs:
          // The sentinel asked for is errGone in every row, so the errOther rows, with the same
          // text, show that identity decides.
          return check(value, ErrorIs(errGone));
      }
    };
    if (c.asResult) {
      run(c.err ? lib::Result<int>(c.err) : lib::Result<int>(7));
    } else {
      run(c.err);
    }
  }
}

TEST(ErrorMatchers, AssertionsPrintTheErrorText) {
  // Passes only when the statement gives exactly one non-fatal failure whose message contains the
  // text.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(lib::Error::Wrap("load", errGone)),
                          "Actual: error: load: gone");
  // gtest runs this statement inside a static function, so it can use errGone from namespace scope
  // but no local variable of the test.
  EXPECT_FATAL_FAILURE(ASSERT_OK(lib::Result<int>(errGone)), "Actual: error: gone");
  EXPECT_OK(lib::Error());
  ASSERT_OK(lib::Result<int>(7));
}

TEST(ErrorMatchers, PrintTo) {
  EXPECT_EQ(testing::PrintToString(lib::Error()), "ok");
  EXPECT_EQ(testing::PrintToString(lib::Error::Wrap("load", errGone)), "error: load: gone");
  EXPECT_EQ(testing::PrintToString(lib::Result<int>(7)), "ok: 7");
  EXPECT_EQ(testing::PrintToString(lib::Result<std::string>(std::string("x y"))), "ok: x y");
  EXPECT_EQ(testing::PrintToString(lib::Result<unprintable>(unprintable{})), "ok");
  EXPECT_EQ(testing::PrintToString(lib::Result<int>(errGone)), "error: gone");
}

}  // namespace
