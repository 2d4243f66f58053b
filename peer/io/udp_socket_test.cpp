/*
 * Drives the node's UDP socket over loopback with real kernel sockets, on ports the system picks
 * so that runs do not collide. Each test opens its own sockets through the helper, writes on one
 * of them, then reads the result back or checks the returned error. Reads wait for a datagram, so
 * one that never arrives hangs the test instead of failing it.
 */
#include "peer/io/udp_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/os.hpp"

namespace {

// Uses EXPECT because an ASSERT macro needs a function returning void. A failed Listen therefore
// gives null, and the caller has to assert the pointer before using it.
std::unique_ptr<peer::udpSocket> listen(std::uint16_t port = 0) {
  lib::Result<std::unique_ptr<peer::udpSocket>> s = peer::udpSocket::Listen(port);
  EXPECT_OK(s);
  return s.ok() ? std::move(*s) : nullptr;
}

// v starts at -1, so after a failed getsockopt the caller's comparison with 0 or with a buffer
// size fails too.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(udpSocket, DualStackDatagramsBothWays) {
  // An IPv4 destination goes out v4-mapped; the receiver reports the sender as it arrives.
  struct row {
    std::string name;
    const char* to;
    const char* wantFrom;
  };
  const row rows[] = {
      {"IPv4", "127.0.0.1", "::ffff:127.0.0.1"},
      {"IPv4-mapped", "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"IPv6", "::1", "::1"},
  };
  std::unique_ptr<peer::udpSocket> a = listen(), b = listen();
  ASSERT_TRUE(a && b);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<std::uint8_t> msg = {1, 2, 3, 4, 5};
    const peer::sendResult sent = a->WriteTo(msg, {*lib::Addr::Parse(r.to), b->LocalPort()});
    ASSERT_OK(sent.err);
    EXPECT_EQ(sent.n, msg.size());

    std::array<std::uint8_t, 4> small{};  // a datagram longer than the buffer is cut, not split
    // Four of the five bytes are returned and the fifth is discarded, so the next row's read
    // begins with a new datagram and not with a leftover 5.
    lib::Result<peer::readResult> got = b->ReadFrom(small);
    ASSERT_OK(got);
    EXPECT_EQ(got->n, 4u);
    EXPECT_EQ(got->from, (lib::AddrPort{*lib::Addr::Parse(r.wantFrom), a->LocalPort()}));
  }
}

TEST(udpSocket, BatchSendsInOrderAndReportsEachDatagram) {
  std::unique_ptr<peer::udpSocket> a = listen(), b = listen(), c = listen();
  ASSERT_TRUE(a && b && c);
  const lib::AddrPort toB{*lib::Addr::Parse("127.0.0.1"), b->LocalPort()};
  const lib::AddrPort toC{*lib::Addr::Parse("::1"), c->LocalPort()};
  const std::vector<std::vector<std::uint8_t>> msgs = {{1}, {2, 2}, {3, 3, 3}, {4}, {5, 5}};
  // The third has no address: it fails alone and those behind it still leave.
  const std::vector<peer::outDatagram> d = {
      {msgs[0], toB}, {msgs[1], toC}, {msgs[2], lib::AddrPort{}}, {msgs[3], toB}, {msgs[4], toC}};
  // Sized to the batch, since result i belongs to datagram i.
  std::vector<peer::sendResult> res(d.size());
  a->WriteBatch(d, res);
  for (std::size_t i = 0; i < d.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      EXPECT_THAT(res[i].err, testing::Not(basetest::IsOk()));
      EXPECT_EQ(res[i].n, 0u);
    } else {
      EXPECT_OK(res[i].err);
      EXPECT_EQ(res[i].n, msgs[i].size());
    }
  }
  // Each receiver gets its datagrams in the order of the batch.
  const std::pair<peer::udpSocket*, std::size_t> arrivals[] = {
      {b.get(), 0}, {b.get(), 3}, {c.get(), 1}, {c.get(), 4}};
  // Index 2 is left out because it was never sent. The two sockets queue separately, so order is
  // checked within each: 0 before 3, and 1 before 4.
  for (const auto& [sock, want] : arrivals) {
    SCOPED_TRACE(want);
    std::array<std::uint8_t, 16> buf{};
    lib::Result<peer::readResult> got = sock->ReadFrom(buf);
    ASSERT_OK(got);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + got->n), msgs[want]);
  }
}

TEST(udpSocket, OptionsOfTheNodesSocket) {
  std::unique_ptr<peer::udpSocket> s = listen();
  ASSERT_TRUE(s);
  // Listen was given port 0, so this must be the port the system chose.
  EXPECT_NE(s->LocalPort(), 0);
  EXPECT_EQ(intOption(s->fd(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  // Close-on-exec keeps a program started by the node from inheriting the socket.
  EXPECT_NE(::fcntl(s->fd(), F_GETFD) & FD_CLOEXEC, 0);
  // Without root the host's limit may cap the request, so the sizes are not checked then.
  if (::geteuid() == 0) {
    // As root the buffers pass the host's limit; the kernel reports twice what was asked.
    EXPECT_GE(intOption(s->fd(), SOL_SOCKET, SO_RCVBUF), peer::socketBufferBytes);
    EXPECT_GE(intOption(s->fd(), SOL_SOCKET, SO_SNDBUF), peer::socketBufferBytes);
  }
}

TEST(udpSocket, ErrorsAreValues) {
  std::unique_ptr<peer::udpSocket> a = listen();
  ASSERT_TRUE(a);
  // a is still open and holds the port, which makes this second bind fail.
  lib::Result<std::unique_ptr<peer::udpSocket>> b = peer::udpSocket::Listen(a->LocalPort());
  ASSERT_THAT(b, basetest::ErrorIs(lib::Errno(EADDRINUSE)));

  const std::vector<std::uint8_t> msg = {1};
  const peer::sendResult none = a->WriteTo(msg, lib::AddrPort{});
  EXPECT_THAT(none.err, testing::Not(basetest::IsOk()));
  EXPECT_EQ(none.n, 0u);
  // A UDP length field has 16 bits, so 70000 bytes cannot be one datagram and the kernel refuses
  // the send.
  const std::vector<std::uint8_t> huge(70000);
  const peer::sendResult tooLong = a->WriteTo(huge, {*lib::Addr::Parse("::1"), a->LocalPort()});
  EXPECT_THAT(tooLong.err, basetest::ErrorIs(lib::Errno(EMSGSIZE)));
}

}  // namespace
