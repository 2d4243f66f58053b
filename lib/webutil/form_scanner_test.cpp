/*
 * Feeds small hand-built forms through scanner chains and checks both the destination's final
 * value and the error text. A table of type, input and expected result covers the numeric and
 * string conversions. The other tests cover checkbox presence, repeated and absent fields, the
 * stop after a first error, and destinations that have no conversion. Destinations start from
 * recognisable values, so a scan that must not write is told apart from one that stores zero or
 * empty text.
 */
#include "lib/webutil/form_scanner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"

namespace {

using webutil::Form;
using webutil::FormScanner;

// scanAs scans the field "F" of form into a destination of type T that starts as 7 and returns
// the destination's value afterwards and the error's text.
template <class T>
std::pair<std::string, std::string> scanAs(const Form& form) {
  // 7 fits every numeric type used here and differs from zero, so a failed scan that wrote
  // anything else would show. The row "007" also ends at 7, and only its empty error marks it as a
  // success.
  T val = 7;
  // Error returns by value, so err outlives the temporary scanner.
  lib::Error err = FormScanner(form).Scan("F", val).Error();
  // One-byte integers are widened to int so that they print as numbers: an int8_t of -128 gives
  // "-128".
  if constexpr (sizeof(T) == 1) {
    return {fmt::format("{}", static_cast<int>(val)), err.Text()};
  } else {
    // A float is formatted as a float, not widened to double, so 0.1 prints as "0.1" and not with
    // the digits of its rounding error.
    return {fmt::format("{}", val), err.Text()};
  }
}

TEST(FormScanner, ConvertsByTheDestinationsType) {
  struct row {
    std::string type, text, want, err;  // on an error the destination keeps its 7
  };
  // The integer rows sit on both sides of a limit: i8 takes 127 and refuses 128. Unsigned types
  // refuse any sign, even in "-0". The err column holds only the cause.
  const row rows[] = {
      {"i8", "127", "127", ""},
      {"i8", "-128", "-128", ""},
      {"i8", "+12", "12", ""},
      {"i8", "128", "7", R"(parsing "128": value out of range)"},
      {"i8", "-129", "7", R"(parsing "-129": value out of range)"},
      {"i16", "-32768", "-32768", ""},
      {"i16", "32768", "7", R"(parsing "32768": value out of range)"},
      {"i32", "-2147483648", "-2147483648", ""},
      {"i32", "2147483648", "7", R"(parsing "2147483648": value out of range)"},
      {"i64", "-9223372036854775808", "-9223372036854775808", ""},
      {"i64", "9223372036854775807", "9223372036854775807", ""},
      {"i64", "9223372036854775808", "7", R"(parsing "9223372036854775808": value out of range)"},
      {"i64", "-99999999999999999999", "7",
       R"(parsing "-99999999999999999999": value out of range)"},
      {"i64", "007", "7", ""},
      {"i64", "", "7", R"(parsing "": invalid syntax)"},
      {"i64", "-", "7", R"(parsing "-": invalid syntax)"},
      {"i64", "+-1", "7", R"(parsing "+-1": invalid syntax)"},
      {"i64", " 1", "7", R"(parsing " 1": invalid syntax)"},
      {"i64", "1 ", "7", R"(parsing "1 ": invalid syntax)"},
      {"i64", "0x10", "7", R"(parsing "0x10": invalid syntax)"},
      {"i64", "1_000", "7", R"(parsing "1_000": invalid syntax)"},
      {"i64", "1.0", "7", R"(parsing "1.0": invalid syntax)"},
      {"u8", "255", "255", ""},
      {"u8", "0", "0", ""},
      {"u8", "256", "7", R"(parsing "256": value out of range)"},
      {"u8", "+1", "7", R"(parsing "+1": invalid syntax)"},
      {"u8", "-0", "7", R"(parsing "-0": invalid syntax)"},
      {"u16", "65535", "65535", ""},
      {"u16", "65536", "7", R"(parsing "65536": value out of range)"},
      {"u16", "", "7", R"(parsing "": invalid syntax)"},
      {"u32", "4294967295", "4294967295", ""},
      {"u32", "4294967296", "7", R"(parsing "4294967296": value out of range)"},
      {"u64", "18446744073709551615", "18446744073709551615", ""},
      {"u64", "18446744073709551616", "7", R"(parsing "18446744073709551616": value out of range)"},
      {"f64", "1.5", "1.5", ""},
      {"f64", "+2.5e3", "2500", ""},
      {"f64", "-.25", "-0.25", ""},
      {"f64", "1e400", "7", R"(parsing "1e400": value out of range)"},
      {"f64", "1e-400", "0", ""},  // too small rounds to zero
      {"f64", "0." + std::string(400, '0') + "1", "0", ""},
      {"f64", "", "7", R"(parsing "": invalid syntax)"},
      {"f64", "+", "7", R"(parsing "+": invalid syntax)"},
      {"f64", "+-1", "7", R"(parsing "+-1": invalid syntax)"},
      {"f64", "1.5x", "7", R"(parsing "1.5x": invalid syntax)"},
      {"f64", "1e", "7", R"(parsing "1e": invalid syntax)"},
      {"f64", "0x1p3", "7", R"(parsing "0x1p3": invalid syntax)"},
      {"f32", "0.1", "0.1", ""},
      {"f32", "3.4028235e38", "3.4028235e+38", ""},
      {"f32", "1e39", "7", R"(parsing "1e39": value out of range)"},
      {"str", "", "", ""},
      {"str", "  keeps spaces ", "  keeps spaces ", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type + " " + r.text);
    // The extra value must never be read; for a numeric row it would turn a success into a syntax
    // error.
    Form form{{"F", {r.text, "second"}}};
    // A type name with no branch below leaves both strings empty, so a new one needs its own line.
    std::pair<std::string, std::string> got;
    if (r.type == "i8") got = scanAs<std::int8_t>(form);
    if (r.type == "i16") got = scanAs<std::int16_t>(form);
    if (r.type == "i32") got = scanAs<std::int32_t>(form);
    if (r.type == "i64") got = scanAs<std::int64_t>(form);
    if (r.type == "u8") got = scanAs<std::uint8_t>(form);
    if (r.type == "u16") got = scanAs<std::uint16_t>(form);
    if (r.type == "u32") got = scanAs<std::uint32_t>(form);
    if (r.type == "u64") got = scanAs<std::uint64_t>(form);
    if (r.type == "f32") got = scanAs<float>(form);
    if (r.type == "f64") got = scanAs<double>(form);
    // Text has its own branch because a std::string cannot be initialised from 7 in scanAs.
    if (r.type == "str") {
      std::string val = "7";
      got = {val, FormScanner(form).Scan("F", val).Error().Text()};
      // The braces above are evaluated left to right, so they copied val before the scan; this
      // takes the value after it.
      got.first = val;
    }
    EXPECT_EQ(got.first, r.want);
    // The field prefix is added here, so "parsing..." in a row is compared as "Error in field F:
    // parsing...".
    EXPECT_EQ(got.second, r.err.empty() ? "" : "Error in field F: " + r.err);
  }
}

TEST(FormScanner, CheckboxIsPresenceOfTheField) {
  // Both start opposite to the expected result: an absent field must actively store false, and an
  // empty value still counts as present.
  bool relay = false, other = true;
  const Form form{{"Relay", {""}}};
  EXPECT_OK(FormScanner(form).Scan("Relay", relay).Scan("Other", other).Error());
  EXPECT_TRUE(relay);
  EXPECT_FALSE(other);
}

TEST(FormScanner, FieldSentTwiceScansFromItsFirstValue) {
  std::string name;
  std::uint16_t port = 0;
  // "x" would fail as a port, so success shows that the second value was not parsed.
  Form form{{"Name", {"first", "second"}}, {"Port", {"80", "x"}}};
  EXPECT_OK(FormScanner(form).Scan("Name", name).Scan("Port", port).Error());
  EXPECT_EQ(name, "first");
  EXPECT_EQ(port, 80);
}

TEST(FormScanner, AbsentNumericFieldFails) {
  std::uint16_t port = 456;
  // The scanner keeps a reference to the form; the temporary Form lives until the end of this full
  // expression, which covers the whole chain.
  lib::Error err = FormScanner(Form{}).Scan("Port", port).Error();
  EXPECT_EQ(err.Text(), R"(Error in field Port: parsing "": invalid syntax)");
  EXPECT_EQ(port, 456);
}

TEST(FormScanner, KeepsTheFirstErrorAndScansNothingAfterIt) {
  // Name and Relay would scan well and Port would fail, so unchanged values and IP's message
  // together show that nothing ran after the first error.
  Form form{{"IP", {"256"}}, {"Name", {"gw"}}, {"Port", {"x"}}, {"Relay", {"on"}}};
  std::string name = "old";
  std::uint8_t ip = 3;
  std::uint16_t port = 9;
  bool relay = false;
  lib::Error err = FormScanner(form)
                       .Scan("IP", ip)
                       .Scan("Name", name)
                       .Scan("Port", port)
                       .Scan("Relay", relay)
                       .Error();
  EXPECT_EQ(err.Text(), R"(Error in field IP: parsing "256": value out of range)");
  EXPECT_EQ(ip, 3);
  EXPECT_EQ(name, "old");
  EXPECT_EQ(port, 9);
  EXPECT_FALSE(relay);
}

TEST(FormScanner, UnsupportedDestinationStaysRecognisable) {
  std::vector<int> list;
  // char is a distinct type from both int8_t and uint8_t, so no scanValue overload binds to it.
  char c = 'x';
  // The errors are held by value in the list, so they remain usable after the temporary forms and
  // scanners are gone.
  for (lib::Error err : {FormScanner(Form{{"L", {"1"}}}).Scan("L", list).Error(),
                         FormScanner(Form{{"L", {"1"}}}).Scan("L", c).Error()}) {
    // The sentinel must still be found beneath the field prefix, not just appear in the text.
    EXPECT_THAT(err, basetest::ErrorIs(webutil::ErrUnsupportedType));
    EXPECT_EQ(err.Text(), "Error in field L: unsupported type");
  }
  EXPECT_EQ(c, 'x');
}

}  // namespace
