/*
 * Checks the network decision and the route parser on fixed data, without touching the host's real
 * interfaces. One table drives checkNetwork against a single invented host, and the parser gets
 * text laid out like /proc/net/route and must return exact prefixes.
 */
#include "peer/io/host_net.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "m/bytes.hpp"

namespace peer {
namespace {

// Every row sees the same host list and passes "office" as the node's own interface, so a row's
// outcome depends on its network alone. The prefixes are chosen to be shorter than, equal to and
// longer than the /24 under test.
TEST(CheckNetwork, OnlyAPrivateSlashTwentyFourTheHostDoesNotUse) {
  const std::vector<hostPrefix> host = {
      {.addr = {0, 0, 0, 0}, .bits = 0, .iface = "eth0"},  // the default route never counts
      {.addr = {192, 168, 1, 0}, .bits = 24, .iface = "eth0"},
      {.addr = {192, 168, 1, 20}, .bits = 32, .iface = "eth0"},
      {.addr = {10, 8, 0, 0}, .bits = 16, .iface = "wg0"},
      {.addr = {172, 20, 5, 77}, .bits = 32, .iface = "lo"},
      {.addr = {10, 66, 0, 0}, .bits = 24, .iface = "office"},  // the node's own interface
      {.addr = {10, 70, 0, 128}, .bits = 25, .iface = "eth1"},
  };
  struct row {
    std::string name;
    m::Bytes network;
    std::string want;  // empty: taken
  };
  const row rows[] = {
      {"10/8", m::Bytes{10, 1, 2, 0}, ""},
      {"172.16/12, first", m::Bytes{172, 16, 0, 0}, ""},
      {"172.16/12, last", m::Bytes{172, 31, 255, 0}, ""},
      {"192.168/16", m::Bytes{192, 168, 2, 0}, ""},
      {"the fourth byte is not looked at", m::Bytes{10, 1, 2, 9}, ""},
      {"own interface's routes", m::Bytes{10, 66, 0, 0}, ""},
      {"public", m::Bytes{203, 0, 113, 0},
       "Refused network 203.0.113.0/24: not a private network (10.0.0.0/8, 172.16.0.0/12 or "
       "192.168.0.0/16)"},
      {"loopback", m::Bytes{127, 0, 0, 0}, "Refused network 127.0.0.0/24: not a private network"},
      {"below 172.16/12", m::Bytes{172, 15, 255, 0}, "Refused network 172.15.255.0/24: not a"},
      {"above 172.16/12", m::Bytes{172, 32, 0, 0}, "Refused network 172.32.0.0/24: not a"},
      {"11/8", m::Bytes{11, 0, 0, 0}, "Refused network 11.0.0.0/24: not a"},
      {"the LAN", m::Bytes{192, 168, 1, 0},
       "Refused network 192.168.1.0/24: it overlaps 192.168.1.0/24 on interface eth0, which the "
       "host uses"},
      {"inside a shorter route", m::Bytes{10, 8, 200, 0},
       "Refused network 10.8.200.0/24: it overlaps 10.8.0.0/16 on interface wg0"},
      {"holding an address", m::Bytes{172, 20, 5, 0},
       "Refused network 172.20.5.0/24: it overlaps 172.20.5.77/32 on interface lo"},
      {"holding a longer route", m::Bytes{10, 70, 0, 0},
       "Refused network 10.70.0.0/24: it overlaps 10.70.0.128/25 on interface eth1"},
      {"no network", m::Bytes{}, "Refused network of 0 bytes: a network is 4 bytes"},
      {"3 bytes", m::Bytes{10, 1, 2}, "Refused network of 3 bytes: a network is 4 bytes"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lib::Error err = checkNetwork(r.network, host, "office");
    if (r.want.empty()) {
      EXPECT_OK(err);
    } else {
      // The assertion stops the test here, so the text below is read only from a real error.
      ASSERT_THAT(err, testing::Not(basetest::IsOk()));
      // Only the first want.size() characters are compared, which lets a row give just the start
      // of a long message; the full text is printed on a mismatch.
      EXPECT_EQ(err.Text().substr(0, r.want.size()), r.want) << err.Text();
    }
  }
}

TEST(ParseRouteTable, ReadsTheKernelsHexWords) {
  const std::string text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wg0\t0000080A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "bad\tzz\n"
      "eth1\t8000460A\t00000000\t0001\t0\t0\t0\t80FFFFFF\t0\t0\t0\n";
  // The header and the two-field "bad" line leave no entry, while the default route is kept with
  // length 0; leaving it out of the comparison is checkNetwork's task.
  const std::vector<hostPrefix> want = {
      {.addr = {0, 0, 0, 0}, .bits = 0, .iface = "eth0"},
      {.addr = {192, 168, 1, 0}, .bits = 24, .iface = "eth0"},
      {.addr = {10, 8, 0, 0}, .bits = 16, .iface = "wg0"},
      {.addr = {10, 70, 0, 128}, .bits = 25, .iface = "eth1"},
  };
  EXPECT_EQ(parseRouteTable(text), want);
  EXPECT_TRUE(parseRouteTable("").empty());
}

}  // namespace
}  // namespace peer
