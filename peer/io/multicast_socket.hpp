// The multicast socket of local discovery: the group 224.0.0.157:4560 that LAN announcements
// travel on, and the test that a received datagram came from the LAN.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/addr_port.hpp"
#include "lib/base/error.hpp"

namespace peer {

inline const lib::AddrPort multicastAddr{lib::Addr::V4(224, 0, 0, 157), 4560};

// errReadTimeout is the cause of a read that saw no datagram before its deadline.
inline constexpr lib::Sentinel errReadTimeout{"i/o timeout"};

// mcReadResult is one datagram read from the multicast socket: its length and source, and, from
// IP_PKTINFO, the destination address of its IP header and the interface it came in on.
struct mcReadResult {
  std::size_t n = 0;
  lib::AddrPort from{};
  lib::Addr to{};   // none when the kernel gave no packet information
  int ifIndex = 0;  // 0 when unknown
};

// ifaceNet is one IPv4 address of a local interface with its prefix: a directly connected
// subnet.
struct ifaceNet {
  int ifIndex = 0;
  lib::Addr addr{};
  int prefixLen = 0;
};

// onConnectedSubnet reports whether src (IPv4) lies in a subnet of interface ifIndex.
bool onConnectedSubnet(std::span<const ifaceNet> nets, int ifIndex, lib::Addr src);
// localIPv4Nets lists the IPv4 addresses of the host's interfaces (getifaddrs); empty when they
// cannot be read.
std::vector<ifaceNet> localIPv4Nets();

// isLANAnnouncement is the reader's test of a datagram before anything else looks at it: sent to
// the group (not by unicast to the port), from a source on a directly connected subnet of the
// interface it came in on. Announcements carry no time and no counter, so anyone who can reach
// the port could otherwise make the node probe where they choose.
bool isLANAnnouncement(const mcReadResult& r, std::span<const ifaceNet> nets);

// multicastSocket is the socket the writer and the reader each open: IPv4 UDP with address and
// port reuse (writers, readers and other networks' nodes on the host share the port), bound to
// 0.0.0.0:4560, a member of 224.0.0.157 on the default multicast interface, multicast loopback
// off, IP_PKTINFO on. One task uses each socket.
class multicastSocket {
 public:
  static lib::Result<std::unique_ptr<multicastSocket>> Open();
  ~multicastSocket();
  multicastSocket(const multicastSocket&) = delete;
  multicastSocket& operator=(const multicastSocket&) = delete;

  // WriteTo sends b as one datagram to addr, an IPv4 address.
  lib::Error WriteTo(std::span<const std::uint8_t> b, lib::AddrPort addr);
  // ReadFrom waits up to timeout for one datagram of up to buf.size() bytes; past the deadline
  // it fails with an error carrying errReadTimeout.
  lib::Result<mcReadResult> ReadFrom(std::span<std::uint8_t> buf,
                                     std::chrono::steady_clock::duration timeout);
  int fd() const { return sock; }

 private:
  explicit multicastSocket(int fd) : sock(fd) {}
  int sock;
};

}  // namespace peer
