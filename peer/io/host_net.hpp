// The host's own IPv4 networks, as far as the node's network must not collide with them: the
// network a hub hands out becomes a route through the tunnel, so it must be a private /24 that
// no other interface of the host already uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace peer {

// hostPrefix is one IPv4 prefix the host uses: an interface address (its subnet and the address
// itself) or a route, with the interface it is on.
struct hostPrefix {
  std::array<std::uint8_t, 4> addr{};
  int bits = 0;  // prefix length, 0-32
  std::string iface;

  friend bool operator==(const hostPrefix&, const hostPrefix&) = default;
};

// checkNetwork refuses a network that is not a /24 inside 10.0.0.0/8, 172.16.0.0/12 or
// 192.168.0.0/16, or whose /24 overlaps a prefix of used on an interface other than ownIface (the
// node's own TUN interface). Default routes (length 0) never count. The error is the line the
// node stops with.
lib::Error checkNetwork(std::span<const std::uint8_t> network, std::span<const hostPrefix> used,
                        std::string_view ownIface);

// parseRouteTable reads the text of /proc/net/route: one prefix per route of the main table.
// Lines that do not parse are skipped.
std::vector<hostPrefix> parseRouteTable(std::string_view text);

// readHostPrefixes lists the host's IPv4 interface addresses (getifaddrs) and its routes
// (/proc/net/route). A host whose routes cannot be read gives the addresses alone.
lib::Result<std::vector<hostPrefix>> readHostPrefixes();

// checkHostNetwork is checkNetwork against what readHostPrefixes finds.
lib::Error checkHostNetwork(std::span<const std::uint8_t> network, std::string_view ownIface);

}  // namespace peer
