/*
 * Checks how a failed system call becomes an error whose cause can still be matched. The first
 * test takes ENOENT through a real open; the second looks at the sentinels behind errno values,
 * bare and wrapped.
 */
#include "lib/base/os.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "lib/base/basetest/error_matchers.hpp"

namespace {

TEST(PathError, MissingFilesAreRecognisable) {
  auto r = lib::ReadFile("/nonexistent-zarn-test/file");
  ASSERT_THAT(r, basetest::ErrorIs(lib::ErrNotExist));
  EXPECT_EQ(r.error().Text(), "open /nonexistent-zarn-test/file: No such file or directory");

  lib::Error denied = lib::PathError("open", "/x", EACCES);
  EXPECT_THAT(denied, testing::Not(basetest::ErrorIs(lib::ErrNotExist)));
  EXPECT_EQ(denied.Text(), "open /x: Permission denied");
}

TEST(Errno, LowerCaseTextAndOneIdentityPerValue) {
  struct row {
    int errnum;
    const char* text;
  };
  const row rows[] = {
      {EPERM, "operation not permitted"},
      {EINVAL, "invalid argument"},
      {ENOENT, "no such file or directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(lib::Error(lib::Errno(r.errnum)).Text(), r.text);
    // Compares addresses, not texts: Errno keeps one heap-allocated entry per errno value in its
    // map, so a second call must return the same object.
    EXPECT_EQ(&lib::Errno(r.errnum), &lib::Errno(r.errnum));
  }
  lib::Error wrapped = lib::Error::Wrap("failed to open socket", lib::Errno(EPERM));
  EXPECT_EQ(wrapped.Text(), "failed to open socket: operation not permitted");
  EXPECT_THAT(wrapped, basetest::ErrorIs(lib::Errno(EPERM)));
  EXPECT_THAT(wrapped, testing::Not(basetest::ErrorIs(lib::Errno(EINVAL))));
}

}  // namespace
