/*
 * Feeds hand-built datagrams to isLANAnnouncement and compares each verdict with the expected one;
 * no socket is opened. The rows vary destination, source and arrival interface against one fixed
 * list of three subnets.
 */
#include "peer/io/multicast_socket.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MCReader, TakesOnlyGroupDatagramsFromAConnectedSubnet) {
  const std::vector<peer::ifaceNet> nets = {
      {.ifIndex = 2, .addr = lib::Addr::V4(192, 168, 1, 10), .prefixLen = 24},
      {.ifIndex = 3, .addr = lib::Addr::V4(10, 0, 0, 1), .prefixLen = 8},
      {.ifIndex = 4, .addr = lib::Addr::V4(203, 0, 113, 7), .prefixLen = 32},
  };
  const lib::Addr group = peer::multicastAddr.addr;
  struct row {
    const char* name;
    lib::Addr to;
    const char* from;
    int ifIndex;
    bool want;
  };
  const row rows[] = {
      {"a LAN host to the group", group, "192.168.1.20:4560", 2, true},
      {"the LAN's last address", group, "192.168.1.255:4560", 2, true},
      {"by unicast to the port", lib::Addr::V4(192, 168, 1, 10), "192.168.1.20:4560", 2, false},
      {"from outside the LAN", group, "198.51.100.9:4560", 2, false},
      {"from another interface's subnet", group, "10.1.2.3:4560", 2, false},
      {"on that other interface", group, "10.1.2.3:4560", 3, true},
      {"a /32 has no neighbours", group, "203.0.113.8:4560", 4, false},
      {"an unknown interface", group, "192.168.1.20:4560", 0, false},
      {"no packet information", lib::Addr{}, "192.168.1.20:4560", 2, false},
      {"an IPv6 source", group, "[fe80::1]:4560", 2, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const peer::mcReadResult d{
        .n = 76, .from = *lib::AddrPort::Parse(r.from), .to = r.to, .ifIndex = r.ifIndex};
    EXPECT_EQ(peer::isLANAnnouncement(d, nets), r.want);
  }
}

}  // namespace
