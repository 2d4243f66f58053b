// Every sentinel error of the node package. Their texts reach the logs.
#pragma once

#include "lib/base/error.hpp"

namespace peer {

inline constexpr lib::Sentinel errMalformedPacket{"malformed packet"};
inline constexpr lib::Sentinel errUnknownPacketType{"unknown packet type"};
// errInvalidSigningKey: a signing key that is not a 64-byte Ed25519 private key, as a damaged
// config.json can hold.
inline constexpr lib::Sentinel errInvalidSigningKey{"invalid signing key"};

}  // namespace peer
