/*
 * Checks the two directions of address conversion and the template function built on the printing
 * one. The parser's tests pin which typed texts are taken, how many bytes they give, and that
 * refusals carry ErrInvalidIPText with the trimmed text. The printer's tests feed it bytes
 * directly, so a parser fault cannot hide a printer fault. The last test calls ipToString through
 * the function map, as a template would.
 */
#include "hub/ip.hpp"

#include <gtest/gtest.h>

#include "hub/errors.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace hub {
namespace {

using bytes = std::vector<std::uint8_t>;

// The accepted rows cover both result lengths and the two empty inputs, which succeed without
// bytes. The refused ones sit near valid text: a leading zero, a part above 255, a part too few or
// too many, a zone on IPv4, a bare '%', and a port.
TEST(stringToIP, ReadsTrimmedIPv4AndIPv6AndRefusesTheRest) {
  struct row {
    std::string in;
    bool ok;
    bytes want;
  };
  // Ten zero bytes, ff ff and the four IPv4 bytes: the mapped form stays 16 bytes long and is not
  // shortened to 4.
  const bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const bytes fe80 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const row rows[] = {
      {"", true, {}},
      {" \t\n", true, {}},
      {"  10.0.0.1 ", true, {10, 0, 0, 1}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"::ffff:10.0.0.1", true, mapped},
      {"fe80::1%eth0", true, fe80},
      {"FE80::1", true, fe80},
      {"010.0.0.1", false, {}},
      {"300.1.1.1", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"10.0.0.1%eth0", false, {}},
      {"fe80::1%", false, {}},
      {"10.0.0.1:80", false, {}},
      {"host", false, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = stringToIP(r.in);
    // Fatal, because the lines below read the value or the error according to r.ok, and the wrong
    // one may not be read.
    ASSERT_EQ(got.ok(), r.ok) << (got.ok() ? "" : got.error().Text());
    if (r.ok) {
      EXPECT_EQ(*got, r.want);
    } else {
      EXPECT_THAT(got, basetest::ErrorIs(ErrInvalidIPText));
    }
  }
}

TEST(stringToIP, ErrorQuotesTheTrimmedText) {
  auto got = stringToIP(" 300.1.1.1 ");
  // The error may be read only if the call failed, so this has to be an ASSERT.
  ASSERT_THAT(got, testing::Not(basetest::IsOk()));
  EXPECT_EQ(got.error().Text(), "invalid IP address \"300.1.1.1\"");
}

TEST(ipBytesTostring, PrintsFourAndSixteenBytesAndNothingElse) {
  struct row {
    bytes in;
    std::string want;
  };
  // Sixteen zero bytes are an address and print as "::", whereas no bytes at all print as nothing;
  // the five-byte row stands for the other lengths.
  const row rows[] = {
      {{10, 51, 50, 0}, "10.51.50.0"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "::ffff:10.1.2.3"},
      {bytes(16, 0), "::"},
      {{}, ""},
      {{1, 2, 3, 4, 5}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(ipBytesTostring(r.in), r.want);
  }
}

TEST(templateFuncs, IpToStringTakesBytesAndPrintsNothingForOtherValues) {
  tmpl::FuncMap funcs = templateFuncs();
  // Pins the size of the map, so that a function added to it makes this test fail until it is
  // looked at here.
  ASSERT_EQ(funcs.size(), 1u);
  const tmpl::Func& f = funcs.at("ipToString");
  struct row {
    tmpl::Value arg;
    std::string want;
  };
  // The array row holds the same four numbers as the first row but is a list and not a byte
  // string, so it prints nothing.
  const row rows[] = {
      {tmpl::Value::binary({10, 1, 2, 0}), "10.1.2.0"},
      {tmpl::Value::binary({}), ""},
      {tmpl::Value(std::string("\x0a\x01\x02\x03", 4)), "10.1.2.3"},
      {tmpl::Value(7), ""},
      {tmpl::Value(nullptr), ""},
      {tmpl::Value::array({10, 1, 2, 0}), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.arg.dump());
    auto got = f(std::span<const tmpl::Value>(&r.arg, 1));
    ASSERT_OK(got);
    EXPECT_EQ(*got, tmpl::Value(r.want));
  }
  // An empty argument list is the one case here that must fail instead of printing the empty text.
  EXPECT_THAT(f({}), testing::Not(basetest::IsOk()));
}

}  // namespace
}  // namespace hub
