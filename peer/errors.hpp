// Every sentinel error of the node package. Their texts reach the logs.
#pragma once

#include "lib/base/error.hpp"

namespace peer {

inline constexpr lib::Sentinel errMalformedPacket{"malformed packet"};
inline constexpr lib::Sentinel errUnknownPacketType{"unknown packet type"};

}  // namespace peer
