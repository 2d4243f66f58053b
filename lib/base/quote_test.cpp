#include "lib/base/quote.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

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

// Text from outside reaches a log line as one line, without raw control bytes.
TEST(EscapeControls, KeepsTextOnOneLineAndTerminalsClean) {
  struct row {
    std::string in;
    std::string want;
  };
  const row rows[] = {
      {"alpha", "alpha"},
      {"", ""},
      {"say \"hi\"", "say \"hi\""},  // quotes stay
      {"a\nb\r\n", "a\\nb\\r\\n"},
      {"x\n[Main] Initializing...", "x\\n[Main] Initializing..."},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"back\\slash", "back\\\\slash"},
      {"\x7f\t", "\\x7f\\t"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // a C1 control (CSI)
      {"\xff", "\\xff"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(lib::EscapeControls(r.in), r.want);
    EXPECT_EQ(fmt::format("{}", lib::Escaped{r.in}), r.want);
  }
  EXPECT_EQ(fmt::format("[{:>6}]", lib::Escaped{"a\nb"}), "[  a\\nb]");
}

}  // namespace
