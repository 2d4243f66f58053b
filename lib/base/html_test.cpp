/*
 * Runs every input through both escapers, so that each row shows where they agree and where only
 * the value form changes the text.
 */
#include "lib/base/html.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HTMLEscape, ValuesAlsoEscapePlusAndReplaceNULAndBrokenUTF8) {
  struct row {
    std::string in, page, value;
  };
  // The NUL row passes a length because a plain literal would end at the NUL. Its expected value
  // is split in two literals since "\xBDb" would be read as one hex escape.
  const row rows[] = {
      {"plain text", "plain text", "plain text"},
      {"", "", ""},
      {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;", "&amp;&lt;&gt;&#34;&#39;"},
      {"/a?x=1&y=\"<'>\"", "/a?x=1&amp;y=&#34;&lt;&#39;&gt;&#34;",
       "/a?x=1&amp;y=&#34;&lt;&#39;&gt;&#34;"},
      {"1e+21", "1e+21", "1e&#43;21"},
      {std::string("a\0b", 3), std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC",
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},                   // valid UTF-8 stays
      {"\x80x", "\x80x", "\xEF\xBF\xBDx"},                   // a stray continuation byte
      {"\xC0\xAF", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/': one U+FFFD a byte
      {"\xE2\x82", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut off at the end
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(lib::HTMLEscape(r.in), r.page);
    EXPECT_EQ(lib::HTMLEscapeValue(r.in), r.value);
  }
}

}  // namespace
