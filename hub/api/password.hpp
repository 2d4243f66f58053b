// The administrator password: bcrypt hashes of cost 10 made and checked with libxcrypt.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace api {

inline constexpr int bcryptCost = 10;
inline constexpr std::size_t passwordMax = 72;  // bytes bcrypt reads of a password
inline constexpr std::size_t bcryptHashLength = 60;

// HashPassword returns the bcrypt hash ("$2b$10$" + salt + checksum, 60 bytes) of password with
// a fresh salt from the system's random source. An empty password (ErrPasswordEmpty), one longer
// than passwordMax bytes (ErrPasswordTooLong) or one with a NUL byte (ErrPasswordNUL) is refused.
// Takes about 64 ms.
lib::Result<std::vector<std::uint8_t>> HashPassword(std::string_view password);

// CheckPassword reports whether password matches hash: no error when it does, ErrNotAuthorized
// when it does not (an empty password never matches). A password longer than passwordMax bytes
// gives ErrPasswordTooLong and one with a NUL byte ErrPasswordNUL, without any hashing, since
// bcrypt would compare only a part of it. A hash that is not a 60-byte "$2a$", "$2b$" or "$2y$"
// hash gives ErrBadPasswordHash. The comparison takes the same time wherever the hashes differ.
lib::Error CheckPassword(std::span<const std::uint8_t> hash, std::string_view password);

}  // namespace api
