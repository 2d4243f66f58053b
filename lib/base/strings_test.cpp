#include "lib/base/strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The two trims differ on purpose: typed names lose every Unicode space, HTTP texts only the
// four bytes HTTP allows around a value.
TEST(Trim, SpaceTrimsUnicodeWhiteSpaceHTTPSpaceOnlySpaceTabCRLF) {
  struct row {
    std::string in, space, http;
  };
  const row rows[] = {
      {"lab1", "lab1", "lab1"},
      {"  lab1  ", "lab1", "lab1"},
      {" \t\r\nlab1\r\n\t ", "lab1", "lab1"},
      {"\t\n\v\f\rlab1\r\n", "lab1", "\v\f\rlab1"},
      {"\u00a0lab1\u3000", "lab1", "\u00a0lab1\u3000"},
      {"\u2028 \u0085lab 1\u200a", "lab 1", "\u2028 \u0085lab 1\u200a"},  // inner space stays
      {"   ", "", ""},
      {"", "", ""},
      {"\xc2", "\xc2", "\xc2"},  // a lone lead byte is not white space
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(lib::TrimSpace(r.in), r.space);
    EXPECT_EQ(lib::TrimHTTPSpace(r.in), r.http);
  }
}

}  // namespace
