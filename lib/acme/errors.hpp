// The ACME client's error identities: problems from the authority that the client answers
// by itself (a fresh nonce, a new registration).
#pragma once

#include "lib/base/error.hpp"

namespace acme {

inline constexpr lib::Sentinel errBadNonce{"bad nonce"};
inline constexpr lib::Sentinel errAccountDoesNotExist{"account does not exist"};

}  // namespace acme
