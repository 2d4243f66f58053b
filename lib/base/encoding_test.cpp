/*
 * Checks the encoders against known pairs of plain and encoded text, and base64 in both
 * directions. Malformed inputs must each decode to nothing.
 */
#include "lib/base/encoding.hpp"

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  struct row {
    std::string plain, encoded;
  };
  // The lengths cover each possible remainder of a 3-byte group. The last row has high bytes,
  // whose 6-bit values 63, 63, 59 and 61 reach the end of the alphabet.
  const row rows[] = {{"", ""},
                      {"f", "Zg=="},
                      {"fo", "Zm8="},
                      {"foo", "Zm9v"},
                      {"foob", "Zm9vYg=="},
                      {"fooba", "Zm9vYmE="},
                      {"foobar", "Zm9vYmFy"},
                      {"\xff\xfe\xfd", "//79"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.plain);
    EXPECT_EQ(lib::Base64Encode(bytes(r.plain)), r.encoded);
    auto back = lib::Base64Decode(r.encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes(r.plain));
  }
}

TEST(Base64, RejectsMalformedText) {
  // Covers missing or misplaced padding, a foreign character, text after a padded quantum, a
  // partial quantum, and '-' and '_', which the standard alphabet lacks.
  for (const char* bad :
       {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zm=v", "=Zm9", "Zm9vY", "-_=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(lib::Base64Decode(bad).has_value());
  }
  EXPECT_EQ(lib::Base64Decode("Zm9v\r\nYmFy"), bytes("foobar"));
}

TEST(Base32, Rfc4648Vectors) {
  struct row {
    std::string plain, encoded;
  };
  const row rows[] = {{"", ""},
                      {"f", "MY======"},
                      {"fo", "MZXQ===="},
                      {"foo", "MZXW6==="},
                      {"foob", "MZXW6YQ="},
                      {"fooba", "MZXW6YTB"},
                      {"foobar", "MZXW6YTBOI======"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.plain);
    EXPECT_EQ(lib::Base32Encode(bytes(r.plain)), r.encoded);
  }
  // 20 bytes are exactly four groups of 5, so 32 characters without padding.
  EXPECT_EQ(lib::Base32Encode(std::vector<std::uint8_t>(20, 0xff)).size(), 32u);
}

}  // namespace
