/*
 * Joins a multicast group on a shared UDP port, sends from that socket and reads from it with a
 * deadline, noting where each datagram was addressed and which interface it came in on.
 * isLANAnnouncement judges such a result against the subnets that localIPv4Nets lists. That
 * judgement depends on Open having enabled IP_PKTINFO, since the destination and interface index
 * come from its control message. Once Open succeeds, the descriptor belongs to the object and is
 * closed by its destructor.
 */
#include "peer/io/multicast_socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "lib/base/os.hpp"

namespace peer {

namespace {

// Used for error texts only; bind fills its own sockaddr with the same port.
const lib::AddrPort wildcardAddr{lib::Addr::V4(0, 0, 0, 0), multicastAddr.port};

// sockErr is "<op> udp 0.0.0.0:4560: <reason>".
lib::Error sockErr(std::string_view op, lib::Error reason) {
  return lib::Error::Wrap(fmt::format("{} udp {}", op, wildcardAddr), std::move(reason));
}

}  // namespace

lib::Result<std::unique_ptr<multicastSocket>> multicastSocket::Open() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sockErr("listen", lib::Errno(errno));
  // The error number is passed in, so it is read before close can overwrite errno.
  const auto fail = [fd](int errnum) {
    ::close(fd);
    return sockErr("listen", lib::Errno(errnum));
  };
  const int on = 1;
  // Both options must be set before bind to let several sockets on one host share the port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return fail(errno);
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // Binding to the wildcard address also lets in datagrams sent straight to the host, which is why
  // the destination has to be checked later.
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(multicastAddr.port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) return fail(errno);

  ip_mreq mreq{};
  const std::array<std::uint8_t, 4> group = multicastAddr.addr.As4();
  std::memcpy(&mreq.imr_multiaddr, group.data(), group.size());
  // With no interface named, the kernel picks the one on which the group is joined.
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    return fail(errno);
  }
  // A host must not hear its own announcements, nor those of its other nodes.
  const unsigned char loop = 0;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return fail(errno);
  }
  // The reader checks each datagram's destination and interface.
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return fail(errno);
  return std::unique_ptr<multicastSocket>(new multicastSocket(fd));
}

multicastSocket::~multicastSocket() { ::close(sock); }

lib::Error multicastSocket::WriteTo(std::span<const std::uint8_t> b, lib::AddrPort addr) {
  sockaddr_storage ss{};
  const socklen_t len = addr.ToSockaddr(ss);
  for (;;) {
    // A datagram is sent whole or not at all, so the byte count needs no check.
    if (::sendto(sock, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len) >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return lib::Error::Wrap(fmt::format("write udp {}->{}", wildcardAddr, addr),
                              lib::Errno(errno));
    }
  }
}

lib::Result<mcReadResult> multicastSocket::ReadFrom(std::span<std::uint8_t> buf,
                                                    std::chrono::steady_clock::duration timeout) {
  // The deadline is fixed once, so interrupted or fruitless waits do not lengthen the total.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounding up keeps the last fraction of a millisecond: 0.4 ms left polls for 1 ms, where
    // truncation would give 0 and time out early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A timeout of zero or less ends here without looking at the socket.
    if (left.count() <= 0) return sockErr("read", errReadTimeout);
    pollfd p{.fd = sock, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return sockErr("read", lib::Errno(errno));
    if (ready == 0) continue;  // the loop's deadline check decides
    sockaddr_storage ss{};
    iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
    // The CMSG macros read headers in place, hence the alignment; the space fits one in_pktinfo.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr mh{};
    mh.msg_name = &ss;
    mh.msg_namelen = sizeof ss;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    // A socket that poll reports ready may still have nothing to receive. Without MSG_DONTWAIT the
    // call could then block past the deadline; with it, EAGAIN leads back to the deadline check.
    const ssize_t n = ::recvmsg(sock, &mh, MSG_DONTWAIT);
    if (n >= 0) {
      mcReadResult r{.n = static_cast<std::size_t>(n),
                     .from = lib::AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss),
                                                         mh.msg_namelen)};
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        std::array<std::uint8_t, 4> dst{};
        // ipi_addr is the destination from the IP header, already in network byte order, so its
        // bytes are copied unchanged.
        std::memcpy(dst.data(), &info.ipi_addr, dst.size());
        r.to = lib::Addr::V4(dst);
        r.ifIndex = info.ipi_ifindex;
      }
      return r;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return sockErr("read", lib::Errno(errno));
  }
}

bool onConnectedSubnet(std::span<const ifaceNet> nets, int ifIndex, lib::Addr src) {
  if (!src.Is4()) return false;
  const std::array<std::uint8_t, 4> s = src.As4();
  const std::uint32_t sv =
      std::uint32_t{s[0]} << 24 | std::uint32_t{s[1]} << 16 | std::uint32_t{s[2]} << 8 | s[3];
  for (const ifaceNet& n : nets) {
    // Lengths outside 0-32 are skipped here because they would make the shift below undefined.
    if (n.ifIndex != ifIndex || !n.addr.Is4() || n.prefixLen < 0 || n.prefixLen > 32) continue;
    const std::array<std::uint8_t, 4> a = n.addr.As4();
    const std::uint32_t av =
        std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
    // Length 0 is set apart since a shift by 32 is undefined; its zero mask matches any IPv4
    // source.
    const std::uint32_t mask = n.prefixLen == 0 ? 0 : ~std::uint32_t{0} << (32 - n.prefixLen);
    if ((sv & mask) == (av & mask)) return true;
  }
  return false;
}

std::vector<ifaceNet> localIPv4Nets() {
  std::vector<ifaceNet> out;
  ifaddrs* list = nullptr;
  // A failed listing gives an empty result, with which isLANAnnouncement accepts nothing.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    sockaddr_in a{}, m{};
    std::memcpy(&a, i->ifa_addr, sizeof a);
    std::memcpy(&m, i->ifa_netmask, sizeof m);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &a.sin_addr, b.size());
    out.push_back({.ifIndex = static_cast<int>(::if_nametoindex(i->ifa_name)),
                   .addr = lib::Addr::V4(b),
                   .prefixLen = std::popcount(ntohl(m.sin_addr.s_addr))});
  }
  ::freeifaddrs(list);
  return out;
}

bool isLANAnnouncement(const mcReadResult& r, std::span<const ifaceNet> nets) {
  // Both tests must hold: a datagram sent to the host's own address fails the first, and one from
  // beyond the interface's subnets fails the second. Unmap is applied first because
  // onConnectedSubnet turns down a source that is not Is4.
  return r.to == multicastAddr.addr && onConnectedSubnet(nets, r.ifIndex, r.from.addr.Unmap());
}

}  // namespace peer
