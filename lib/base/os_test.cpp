#include "lib/base/os.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(PathError, MissingFilesAreRecognisable) {
  auto r = lib::ReadFile("/nonexistent-zarn-test/file");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(lib::ErrNotExist));
  EXPECT_EQ(r.error().Text(), "open /nonexistent-zarn-test/file: No such file or directory");

  lib::Error denied = lib::PathError("open", "/x", EACCES);
  EXPECT_FALSE(denied.Is(lib::ErrNotExist));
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
    EXPECT_EQ(&lib::Errno(r.errnum), &lib::Errno(r.errnum));
  }
  lib::Error wrapped = lib::Error::Wrap("failed to open socket", lib::Errno(EPERM));
  EXPECT_EQ(wrapped.Text(), "failed to open socket: operation not permitted");
  EXPECT_TRUE(wrapped.Is(lib::Errno(EPERM)));
  EXPECT_FALSE(wrapped.Is(lib::Errno(EINVAL)));
}

}  // namespace
