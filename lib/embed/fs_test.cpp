/*
 * Checks listing and reading, first on trees written in place, then on one generated from a
 * folder. The hand-written trees mix depths and kinds, so that a wrong prefix match or a confused
 * kind shows up as a wrong list or error text.
 */
#include "lib/embed/fs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "embedded/embedTestdata.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace {

using embed::DirEntry;
using embed::Kind;

TEST(FS, ReadDirListsOneLevelSortedByName) {
  // For "m" the prefix is "m/": "mx" fails it, and "m/sub/deep.sql" leaves "sub/deep.sql", whose
  // slash marks it as too deep. b.sql stands before a.sql here, so the expected order has to come
  // from the sort.
  const embed::FS fs{
      {"m", Kind::Dir},
      {"m/b.sql", Kind::File, "B"},
      {"m/a.sql", Kind::File, "A"},
      {"m/sub", Kind::Dir},
      {"m/sub/deep.sql", Kind::File, "D"},
      {"mx", Kind::File, "not inside m"},
      {"link", Kind::Other},
  };
  struct row {
    std::string dir;
    std::vector<DirEntry> want;
  };
  const row rows[] = {
      {".", {{"link", Kind::Other}, {"m", Kind::Dir}, {"mx", Kind::File}}},
      {"m", {{"a.sql", Kind::File}, {"b.sql", Kind::File}, {"sub", Kind::Dir}}},
      {"m/sub", {{"deep.sql", Kind::File}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.dir);
    auto got = fs.ReadDir(r.dir);
    ASSERT_OK(got);
    EXPECT_EQ(*got, r.want);
  }
  EXPECT_EQ(*fs.ReadFile("m/sub/deep.sql"), "D");
}

TEST(FS, MissingPathsAndWrongKindsFail) {
  const embed::FS fs{{"m", Kind::Dir}, {"m/a.sql", Kind::File, "A"}};
  auto noDir = fs.ReadDir("x");
  ASSERT_THAT(noDir, basetest::ErrorIs(lib::ErrNotExist));
  EXPECT_EQ(noDir.error().Text(), "open x: file does not exist");

  EXPECT_EQ(fs.ReadDir("m/a.sql").error().Text(), "readdir m/a.sql: not a directory");
  EXPECT_THAT(fs.ReadFile("m/b.sql"), basetest::ErrorIs(lib::ErrNotExist));
  EXPECT_EQ(fs.ReadFile("m").error().Text(), "read m: not a regular file");
  // The top level is never looked up as an entry, so even a tree without entries lists it
  // successfully, as empty.
  EXPECT_TRUE(embed::FS().ReadDir(".")->empty());
}

// The table generated from testdata/tree holds every directory and file with its exact bytes,
// binary and empty files included.
TEST(zarn_embed, GeneratedTreeMatchesTheFolder) {
  const embed::FS& fs = embedded::embedTestdata();
  auto top = fs.ReadDir(".");
  ASSERT_OK(top);
  EXPECT_EQ(*top, (std::vector<DirEntry>{{"tree", Kind::Dir}}));
  EXPECT_EQ(
      *fs.ReadDir("tree"),
      (std::vector<DirEntry>{{"a.txt", Kind::File}, {"empty", Kind::File}, {"sub", Kind::Dir}}));
  EXPECT_EQ(*fs.ReadDir("tree/sub"),
            (std::vector<DirEntry>{{"b.txt", Kind::File}, {"bin.dat", Kind::File}}));

  EXPECT_EQ(*fs.ReadFile("tree/a.txt"), "hello\n");
  EXPECT_EQ(*fs.ReadFile("tree/empty"), "");
  EXPECT_EQ(*fs.ReadFile("tree/sub/b.txt"), "two\n");
  // The length is explicit because the data starts with a NUL byte, where a plain literal would
  // end: four binary bytes, a quote, a backslash and a newline make 7.
  EXPECT_EQ(*fs.ReadFile("tree/sub/bin.dat"), std::string_view("\x00\x01\xff\xfe\"\\\n", 7));
}

}  // namespace
