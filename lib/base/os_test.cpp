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

}  // namespace
