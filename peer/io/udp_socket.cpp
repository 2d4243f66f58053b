/*
 * Carries the node's UDP traffic over one blocking IPv6 socket, singly or in batches. Listen makes
 * the socket, binds it and enlarges its buffers; the object then owns the descriptor until its
 * destructor closes it. Outgoing addresses become IPv6 socket addresses through ToSockaddr6, and
 * incoming ones return through FromSockaddr. Calls interrupted by a signal are repeated, so EINTR
 * does not reach the caller.
 */
#include "peer/io/udp_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "lib/base/os.hpp"

namespace peer {

namespace {

// The errno value is a parameter so that a caller can save it before cleanup changes it.
lib::Error sockErr(std::string_view op, int errnum) {
  return lib::Error::Wrap(op, lib::Errno(errnum));
}

// setBuffer asks for n bytes of socket buffer. As root the forcing option passes the system's
// limit (net.core.rmem_max), which is far below 8 MiB on a stock host; without the right the
// plain option gives what the limit allows. Neither failure matters to the node.
void setBuffer(int fd, int force, int plain, int n) {
  if (::setsockopt(fd, SOL_SOCKET, force, &n, sizeof n) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, plain, &n, sizeof n);
}

}  // namespace

// With port 0 the kernel picks a free port, which LocalPort then reports.
lib::Result<std::unique_ptr<udpSocket>> udpSocket::Listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sockErr("socket", errno);
  // Dual stack: IPv4 senders arrive v4-mapped. Hosts that forbid it keep an IPv6-only socket.
  const int off = 0;
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);

  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_any;
  sin6.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return sockErr("bind", e);
  }
  setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, socketBufferBytes);
  setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, socketBufferBytes);
  return std::unique_ptr<udpSocket>(new udpSocket(fd));
}

udpSocket::~udpSocket() { ::close(sock); }

sendResult udpSocket::WriteTo(std::span<const std::uint8_t> b, lib::AddrPort addr) {
  sockaddr_storage ss{};
  const socklen_t len = addr.ToSockaddr6(ss);
  // A length of 0 marks an address that cannot be converted; it is refused before any system call.
  if (len == 0) return {0, lib::Errorf("write udp: invalid address {}", addr)};
  for (;;) {
    const ssize_t n =
        ::sendto(sock, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno != EINTR)
      return {0, lib::Error::Wrap(fmt::format("write udp {}", addr), lib::Errno(errno))};
  }
}

// Sends d in runs of at most maxBatch and stores the outcome of d[i] in results[i], so results
// must be at least as long as d. One failure does not stop the rest.
void udpSocket::WriteBatch(std::span<const outDatagram> d, std::span<sendResult> results) {
  for (std::size_t start = 0; start < d.size();) {
    const std::size_t count = std::min(d.size() - start, maxBatch);
    // msgs points into iov and to, so the three arrays must live together until the run is sent.
    std::array<mmsghdr, maxBatch> msgs{};
    std::array<iovec, maxBatch> iov{};
    std::array<sockaddr_storage, maxBatch> to{};
    for (std::size_t i = 0; i < count; ++i) {
      const outDatagram& o = d[start + i];
      // sendmsg does not write through the iovec; the cast only meets its type.
      iov[i] = iovec{const_cast<std::uint8_t*>(o.b.data()), o.b.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &to[i];
      msgs[i].msg_hdr.msg_namelen = o.addr.ToSockaddr6(to[i]);
    }
    std::size_t done = 0;
    while (done < count) {
      // sendmmsg stops at the first failure and returns how many went before it. If the third of
      // five fails, the first call returns 2, the second fails at index 2 and records the error,
      // and the third sends indexes 3 and 4.
      const int n = ::sendmmsg(sock, msgs.data() + done, static_cast<unsigned>(count - done), 0);
      if (n > 0) {
        for (std::size_t i = done; i < done + static_cast<std::size_t>(n); ++i) {
          results[start + i] = sendResult{msgs[i].msg_len, {}};
        }
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The first datagram of the rest failed: it gets the error, the others another try.
      const outDatagram& o = d[start + done];
      // errno means something only when n is negative, so a return of 0 is reported as EIO. An
      // invalid address gets the same text as in WriteTo.
      results[start + done] =
          o.addr.IsValid() ? sendResult{0, lib::Error::Wrap(fmt::format("write udp {}", o.addr),
                                                            lib::Errno(n < 0 ? errno : EIO))}
                           : sendResult{0, lib::Errorf("write udp: invalid address {}", o.addr)};
      ++done;
    }
    start += count;
  }
}

// Blocks until a datagram arrives. One longer than buf is cut to fit, and a length of 0 is an
// empty datagram, not an end of stream.
lib::Result<readResult> udpSocket::ReadFrom(std::span<std::uint8_t> buf) {
  for (;;) {
    sockaddr_storage ss{};
    // The kernel overwrites len with the address size, so it is set again for each attempt.
    socklen_t len = sizeof ss;
    const ssize_t n =
        ::recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      return readResult{static_cast<std::size_t>(n),
                        lib::AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len)};
    }
    if (errno != EINTR) return sockErr("read udp", errno);
  }
}

// Returns how many datagrams arrived; only that many leading entries of out are written, and
// out[i] describes the data in bufs[i].
lib::Result<std::size_t> udpSocket::ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                              std::span<readResult> out) {
  const std::size_t want = std::min({bufs.size(), out.size(), maxBatch});
  // Without this return, recvmmsg would be asked for no messages, return 0, and the loop below
  // would never end.
  if (want == 0) return std::size_t{0};
  std::array<mmsghdr, maxBatch> msgs{};
  std::array<iovec, maxBatch> iov{};
  std::array<sockaddr_storage, maxBatch> from{};
  for (std::size_t i = 0; i < want; ++i) {
    iov[i] = iovec{bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  for (;;) {
    // MSG_WAITFORONE: block for the first datagram only, then take what is already there.
    const int n =
        ::recvmmsg(sock, msgs.data(), static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
    if (n > 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        // msg_namelen went in as the buffer's size and now holds the sender address's real length.
        out[i] = readResult{msgs[i].msg_len,
                            lib::AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&from[i]),
                                                        msgs[i].msg_hdr.msg_namelen)};
      }
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno != EINTR) return sockErr("read udp", errno);
  }
}

// Returns 0 when the socket's address cannot be read.
std::uint16_t udpSocket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return lib::AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len).port;
}

}  // namespace peer
