// Every error value of the domain operations. Their texts reach the administrator's browser.
#pragma once

#include "hub/api/db/errors.hpp"
#include "lib/base/error.hpp"

namespace api {

inline constexpr lib::Sentinel ErrNotAuthorized{"not authorized"};
// The record layer's values themselves, so that both names compare equal.
inline constexpr const lib::Sentinel& ErrInvalidIP = db::ErrInvalidIP;
inline constexpr const lib::Sentinel& ErrInvalidPort = db::ErrInvalidPort;

// Passwords that bcrypt would not take whole are refused rather than cut: bcrypt reads at most
// 72 bytes and stops at a NUL byte.
inline constexpr lib::Sentinel ErrPasswordTooLong{"password longer than 72 bytes"};
inline constexpr lib::Sentinel ErrPasswordNUL{"password contains a NUL byte"};
inline constexpr lib::Sentinel ErrPasswordEmpty{"empty password"};
// ErrBadPasswordHash: the stored password is not a bcrypt hash, so no password can match it.
inline constexpr lib::Sentinel ErrBadPasswordHash{"stored password is not a bcrypt hash"};

}  // namespace api
