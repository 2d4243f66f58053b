// Test helper: gmock matchers and assertions for lib::Error and lib::Result, so that a failed
// check prints the error's text instead of "Actual: true".
//
//   EXPECT_OK(db.Save(row));                        // a lib::Error or a lib::Result<T>
//   ASSERT_OK(r);                                   // the same, ending the test
//   EXPECT_THAT(err, basetest::ErrorIs(errGone));   // fails, and its chain carries errGone
//   EXPECT_THAT(r, testing::Not(basetest::IsOk())); // fails, whatever the cause
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <type_traits>

#include "lib/base/error.hpp"

namespace basetest {

namespace internal {

// errorOf is the error a checked value carries: the Error itself, or a Result's error (no error
// when it holds a value).
inline const lib::Error& errorOf(const lib::Error& e) { return e; }
template <class T>
const lib::Error& errorOf(const lib::Result<T>& r) {
  return r.error();
}

class isOkMatcher {
 public:
  using is_gtest_matcher = void;

  // No explanation: gtest prints the value, which is the error's text (PrintTo).
  template <class V>
  bool MatchAndExplain(const V& v, std::ostream*) const {
    return !errorOf(v);
  }
  void DescribeTo(std::ostream* os) const { *os << "is ok"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

class errorIsMatcher {
 public:
  using is_gtest_matcher = void;

  explicit errorIsMatcher(const lib::Sentinel& s) : sentinel(&s) {}

  template <class V>
  bool MatchAndExplain(const V& v, std::ostream* os) const {
    const lib::Error& err = errorOf(v);
    bool carries = err.Is(*sentinel);
    // A sentinel with the same text but another identity reads the same in the error's text.
    if (err && !carries && os != nullptr) *os << "whose chain does not carry that sentinel";
    return carries;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error whose chain carries the sentinel \"" << sentinel->text << "\"";
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is ok or an error whose chain does not carry the sentinel \"" << sentinel->text << "\"";
  }

 private:
  const lib::Sentinel* sentinel;  // sentinels live as long as the program
};

}  // namespace internal

// IsOk matches a lib::Error that is no error and a lib::Result that holds a value.
inline internal::isOkMatcher IsOk() { return {}; }

// ErrorIs matches a lib::Error, or a failed lib::Result, whose chain of causes carries the
// sentinel s (as Error::Is does: by identity, not by text).
inline internal::errorIsMatcher ErrorIs(const lib::Sentinel& s) {
  return internal::errorIsMatcher(s);
}
// A sentinel is a program-wide object; a temporary one would be gone before the match.
internal::errorIsMatcher ErrorIs(const lib::Sentinel&& s) = delete;

}  // namespace basetest

// EXPECT_OK and ASSERT_OK check that a lib::Error or lib::Result is ok, and print the error's
// text when it is not.
#define EXPECT_OK(expr) EXPECT_THAT(expr, ::basetest::IsOk())
#define ASSERT_OK(expr) ASSERT_THAT(expr, ::basetest::IsOk())
