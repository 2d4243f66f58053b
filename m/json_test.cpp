/*
 * Checks the JSON writer and parser against hand-written documents. The writer tests compare exact
 * output bytes, covering escaping, comma placement and null against empty byte strings. One test
 * feeds the writer's output back through parseJSON, which ties the two halves together. The
 * remaining tests look at the parser alone: which documents it refuses and how its errors begin,
 * that repeated keys survive in order, which kind a number gets, and that very deep nesting is
 * survivable.
 */
#include "m/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "lib/base/basetest/error_matchers.hpp"

namespace {

std::string encoded(std::string_view s) { return m::jsonWriter().String(s).Take(); }

TEST(jsonWriter, EscapesTextForHTMLAndJavaScript) {
  struct row {
    std::string in;
    std::string want;
  };
  const row rows[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"\x7f ~", "\"\x7f ~\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // U+2027, U+202A
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      // Each byte outside valid UTF-8 becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},                                // stray continuation byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // never a lead byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut off at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // cut off by ASCII
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(encoded(r.in), r.want);
  }
}

TEST(jsonWriter, WritesCompactDocumentsWithCommasInPlace) {
  m::jsonWriter w;
  w.BeginObject();
  // The nested containers make the writer resume comma handling after each close: "c" needs a
  // comma after the array ends, and "d" needs one after an empty object.
  w.Key("a").BeginArray().Int(-5).Null().BeginObject().Key("b").Bool(true).EndObject().EndArray();
  w.Key("c").BeginObject().EndObject();
  w.Key("d").BeginArray().EndArray();
  w.Key("max").Uint(std::numeric_limits<std::uint64_t>::max());
  w.Key("min").Int(std::numeric_limits<std::int64_t>::min());
  w.Key("never").ByteString(m::Bytes());
  w.Key("empty").ByteString(m::Bytes(std::vector<std::uint8_t>{}));
  // The bytes 01 02 ff split into the 6-bit groups 0, 16, 11 and 63, which base64 spells AQL/.
  w.Key("bytes").ByteString(m::Bytes{1, 2, 0xff});
  w.Key("<k>").Bool(false);
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a":[-5,null,{"b":true}],"c":{},"d":[],"max":18446744073709551615,)"
                      R"("min":-9223372036854775808,"never":null,"empty":"","bytes":"AQL/",)"
                      R"("\u003ck\u003e":false})");
  // The first Take leaves the writer empty, so a second one returns no text.
  EXPECT_EQ(w.Take(), "");
}

TEST(jsonWriter, TextSurvivesARoundTrip) {
  // The third text contains a NUL byte, so it needs the explicit length 20; built from the bare
  // literal it would end after \x01.
  const std::string texts[] = {
      "",
      "office <main> & \"lab\"",
      std::string("line\nbreak\ttab\x01\x00 end", 20),
      "\xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80 \\",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(encoded(text));
    // The encoded document is a temporary that is gone after this statement, so v must hold its
    // own text for the checks below.
    lib::Result<m::jsonValue> v = m::parseJSON(encoded(text));
    ASSERT_OK(v);
    ASSERT_EQ(v->kind, m::jsonValue::Kind::string);
    EXPECT_EQ(v->text, text);
  }
}

TEST(parseJSON, AcceptsWhiteSpaceAroundTheDocumentAndNothingElse) {
  struct row {
    std::string doc;
    bool ok;
  };
  const row rows[] = {
      {"{}", true},
      {" \t\r\n{} \n\t", true},
      {"{}\n", true},
      {"[1, 2]", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {"{} x", false},
      {"{}{}", false},
      {"{},", false},
      {"{}\n{}", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"{\"a\":01}", false},
      {"{\"a\":tru}", false},
      {"/*c*/{}", false},
      {"{\"a\":\"\xff\"}", false},  // invalid UTF-8 inside a string
      // nlohmann's lexer stops at a NUL byte as if the input ended there.
      {std::string("{}\0", 3), false},
      {std::string("{}\0{\"x\"", 7), false},
      {std::string("{\"a\":\"\0\"}", 9), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "doc \"" << r.doc << "\"");
    lib::Result<m::jsonValue> v = m::parseJSON(r.doc);
    EXPECT_EQ(v.ok(), r.ok);
    if (!v.ok()) {
      EXPECT_TRUE(v.error().Text().starts_with("invalid JSON at line ")) << v.error().Text();
      // nlohmann's exception messages carry a "json.exception" tag, which must not leak into our
      // error text.
      EXPECT_EQ(v.error().Text().find("json.exception"), std::string::npos) << v.error().Text();
    }
  }
}

// nlohmann's own tree keeps one member per key; readers need all of them, in order.
TEST(parseJSON, KeepsRepeatedKeysInDocumentOrder) {
  lib::Result<m::jsonValue> v = m::parseJSON(R"({"a":1,"B":2,"a":-3,"b":null})");
  ASSERT_OK(v);
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].key, "a");
  // The sign decides which field holds the number: 1 is read from uinteger, -3 from integer.
  EXPECT_EQ(v->members[0].value.uinteger, 1u);
  EXPECT_EQ(v->members[1].key, "B");
  EXPECT_EQ(v->members[2].key, "a");
  EXPECT_EQ(v->members[2].value.integer, -3);
  EXPECT_EQ(v->members[3].key, "b");
  EXPECT_TRUE(v->members[3].value.IsNull());
}

TEST(parseJSON, NumbersKeepTheirKind) {
  struct row {
    std::string doc;
    m::jsonValue::Kind kind;
  };
  using K = m::jsonValue::Kind;
  // Integers are exact from -2^63 to 2^64-1. One step beyond either end turns floating, as does a
  // fraction or exponent even when the value is whole, such as 1.0.
  const row rows[] = {
      {"0", K::unsignedInteger},
      {"18446744073709551615", K::unsignedInteger},
      {"-1", K::integer},
      {"-9223372036854775808", K::integer},
      {"18446744073709551616", K::floating},
      {"-9223372036854775809", K::floating},
      {"1.0", K::floating},
      {"1e2", K::floating},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.doc);
    lib::Result<m::jsonValue> v = m::parseJSON(r.doc);
    ASSERT_OK(v);
    EXPECT_EQ(v->kind, r.kind);
    if (r.kind == K::floating) {
      // A floating value keeps its literal as written, so a message can quote 1e2 rather than a
      // converted number.
      EXPECT_EQ(v->text, r.doc);
    }
  }
}

TEST(parseJSON, DeepNestingNeitherCrashesParsingNorDestroying) {
  // One stack frame per level would be likely to overflow the stack at a million levels. The
  // destructor is tested too, when v goes out of scope at the end.
  constexpr std::size_t depth = 1000000;
  std::string doc = std::string(depth, '[') + std::string(depth, ']');
  lib::Result<m::jsonValue> v = m::parseJSON(doc);
  ASSERT_OK(v);
  EXPECT_EQ(v->kind, m::jsonValue::Kind::array);
}

}  // namespace
