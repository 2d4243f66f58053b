// The TUN interface: openInterface creates it, gives it the local peer's address in the
// network's /24, MTU 1200 and a transmit queue of 2048, brings it up, and returns the device as
// the node's tunDevice (one IP packet per read and per write, no packet-information prefix).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/base/error.hpp"
#include "peer/io.hpp"

namespace peer {

inline constexpr int interfaceMTU = 1200;
inline constexpr int interfaceTxQueueLen = 2048;

// openInterface configures the interface named name with network[0].network[1].network[2].localIP
// /24. Errors carry the failing step's text ("failed to set interface MTU: <system error>") with
// the system error attached as the cause; nothing is undone after a failure.
lib::Result<std::unique_ptr<tunDevice>> openInterface(std::span<const std::uint8_t> network,
                                                      std::uint8_t localIP, std::string_view name);

}  // namespace peer
