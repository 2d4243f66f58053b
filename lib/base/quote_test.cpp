#include "lib/base/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesWhatCannotBeReadAsItIs) {
  struct row {
    std::string in, want;
  };
  const row rows[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},                              // a C1 control character
      {"\xff\xc3", R"("\xff\xc3")"},                            // not UTF-8, and a cut-off sequence
      {"\xc0\xaf \xed\xa0\x80", R"("\xc0\xaf \xed\xa0\x80")"},  // overlong, surrogate
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(lib::Quote(r.in), r.want);
  }
}

}  // namespace
