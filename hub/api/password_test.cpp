/*
 * Checks CheckPassword against fixed hashes and HashPassword by feeding its results back into
 * CheckPassword. Both tables concentrate on input that bcrypt itself would accept in part, and on
 * which error wins when several could apply.
 */
#include "hub/api/password.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hub/api/errors.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes hashOf(std::string_view s) { return bytes(s.begin(), s.end()); }

// Fixed vectors, made alike by libxcrypt and by another bcrypt implementation.
const std::string horse2b = "$2b$10$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3Xu";
// Differs from horse2b in the prefix alone, so the two match cases show that either prefix is
// accepted for the same salt and checksum.
const std::string horse2a = "$2a$10$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3Xu";
const std::string empty2b = "$2b$10$abcdefghijklmnopqrstuujr5dF95nlffmIUNubpV71FPx1zncrEm";
const std::string a72 = "$2b$10$abcdefghijklmnopqrstuuiYfj.JCH/8Hff5KmeyaPABzfEqwvS.a";

TEST(CheckPassword, MatchesWholePasswordsOnly) {
  struct row {
    std::string what;
    std::string hash;
    std::string password;
    const lib::Sentinel* want;  // nullptr: match
  };
  // Several rows pin the order of the checks. The failure token with an empty password gives
  // ErrBadPasswordHash, since the hash is examined before the empty password is refused. The $2x$
  // row keeps the full length, 4 + 56 = 60, and so fails on its prefix alone, while the 59-byte
  // row has a good prefix and fails on length.
  const row rows[] = {
      {"$2b$ match", horse2b, "correct horse", nullptr},
      {"$2a$ match", horse2a, "correct horse", nullptr},
      {"one letter off", horse2b, "correct horsf", &api::ErrNotAuthorized},
      {"72 bytes", a72, std::string(72, 'a'), nullptr},
      // bcrypt would take the first 72 bytes and say yes.
      {"73 bytes", a72, std::string(73, 'a'), &api::ErrPasswordTooLong},
      // bcrypt would stop at the NUL and say yes.
      {"NUL byte", horse2b, std::string("correct horse\0x", 15), &api::ErrPasswordNUL},
      {"empty", horse2b, "", &api::ErrNotAuthorized},
      {"empty against the hash of empty", empty2b, "", &api::ErrNotAuthorized},
      {"not a hash", "garbage", "correct horse", &api::ErrBadPasswordHash},
      {"legacy $2x$", "$2x$" + horse2b.substr(4), "correct horse", &api::ErrBadPasswordHash},
      {"short hash", horse2b.substr(0, 59), "correct horse", &api::ErrBadPasswordHash},
      {"failure token", "*0", "", &api::ErrBadPasswordHash},
      {"no hash", "", "correct horse", &api::ErrBadPasswordHash},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    lib::Error err = api::CheckPassword(hashOf(r.hash), r.password);
    if (r.want) {
      EXPECT_THAT(err, basetest::ErrorIs(*r.want));
    } else {
      EXPECT_OK(err);
    }
  }
}

TEST(HashPassword, MakesFreshCost10HashesAndRefusesWhatBcryptWouldCut) {
  // The non-ASCII letters and the byte 0xff, which is never valid in UTF-8, show that a password
  // is handled as raw bytes.
  auto h = api::HashPassword("pässwörd \xff");
  ASSERT_OK(h);
  const std::string text(h->begin(), h->end());
  EXPECT_EQ(text.size(), 60u);
  EXPECT_EQ(text.substr(0, 7), "$2b$10$");
  EXPECT_OK(api::CheckPassword(*h, "pässwörd \xff"));
  // Equal passwords give different hashes, so a password can be checked only through
  // CheckPassword, not by hashing it again and comparing.
  EXPECT_NE(*api::HashPassword("pässwörd \xff"), *h);  // a fresh salt each time

  struct row {
    std::string what;
    std::string password;
    const lib::Sentinel* want;
  };
  // The explicit length 5 keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "ab" and be accepted.
  const row refused[] = {
      {"empty", "", &api::ErrPasswordEmpty},
      {"73 bytes", std::string(73, 'a'), &api::ErrPasswordTooLong},
      {"NUL byte", std::string("ab\0cd", 5), &api::ErrPasswordNUL},
  };
  for (const row& r : refused) {
    SCOPED_TRACE(r.what);
    auto got = api::HashPassword(r.password);
    ASSERT_THAT(got, basetest::ErrorIs(*r.want));
  }
}

}  // namespace
