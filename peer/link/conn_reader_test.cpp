/*
 * Tests the inbound path end to end: real datagrams are sent over loopback to the node's socket,
 * and handleNextPacket carries them to the slots. The outcome is read from the captured log, the
 * slot's message queue or the test tunnel. No reader thread runs: each test sends first and then
 * calls handleNextPacket once per datagram, since a call with nothing queued would wait forever.
 */
#include "peer/link/conn_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/log.hpp"
#include "peer/io/udp_socket.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/control.hpp"
#include "peer/wire/wiretest/wire.hpp"

namespace {

using peertest::ap;
using peertest::bytes;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::uint8_t localIP = 5;

// sender is a plain socket of the given family on loopback, bound to a port of its own.
class sender {
 public:
  // Failures end up in ok, which the test must assert, because ASSERT macros cannot be used in a
  // constructor.
  explicit sender(int family) : fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage ss{};
    const lib::AddrPort any = family == AF_INET ? ap("127.0.0.1:0") : ap("[::1]:0");
    const socklen_t len = any.ToSockaddr(ss);
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
    socklen_t got = sizeof ss;
    // The bind asked for port 0; this fetches the port really given, so that local is the source
    // the receiver should see.
    if (ok) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) == 0;
    if (ok) local = lib::AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), got);
  }
  ~sender() {
    if (fd >= 0) ::close(fd);
  }
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  void send(const bytes& b, lib::AddrPort to) const {
    sockaddr_storage ss{};
    const socklen_t len = to.ToSockaddr(ss);
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len),
              static_cast<ssize_t>(b.size()));
  }

  int fd;
  bool ok = false;
  lib::AddrPort local;
};

// noCipherLine is what a slot without a control cipher logs for a control datagram.
std::string noCipherLine(int slot) {
  // For slot 7 the line starts with 007, followed by a right-aligned column 30 characters wide.
  return fmt::format("{:03d}{:>30}: CLIENT | RELAYED | DOWN | No control cipher", slot, "");
}

// n must be at least 4, as bytes 1 to 3 are written. The rest stays zero and nothing is sealed,
// which is enough for a slot that has no cipher.
bytes controlHeader(std::uint8_t source, std::size_t n) {
  bytes d(n, 0);
  d[1] = peer::controlStreamID;
  d[2] = source;
  d[3] = localIP;
  return d;
}

class connReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    lib::Result<std::unique_ptr<peer::udpSocket>> s = peer::udpSocket::Listen(0);
    ASSERT_OK(s);
    sock = std::move(*s);
    // The reader's copy of nd.g shares the slots, so a test can still configure a slot after this
    // point.
    reader = peer::NewConnReader(nd.g, *sock);
  }
  lib::AddrPort at(const char* host) const { return {*lib::Addr::Parse(host), sock->LocalPort()}; }

  // The order matters: members are destroyed in reverse, so the reader goes before the socket it
  // refers to, and both go before the node.
  peertest::localNode nd{localIP};
  std::unique_ptr<peer::udpSocket> sock;
  std::unique_ptr<peer::ConnReader> reader;
};

TEST_F(connReaderTest, DatagramGoesToTheSlotOfItsSourceByte) {
  struct row {
    std::string name;
    bytes datagram;
    std::vector<std::string> log;
  };
  // Lengths 11 and 12 lie on either side of the header size, and source bytes 0 and 255 are the
  // first and last slots. The short datagram is all sevens, so it does have a source byte and only
  // its length stops it.
  const row rows[] = {
      {"11 bytes: shorter than a header", bytes(11, 7), {}},
      {"12 bytes", controlHeader(7, 12), {noCipherLine(7)}},
      {"source byte 0", controlHeader(0, 40), {noCipherLine(0)}},
      {"source byte 255", controlHeader(255, 1300), {noCipherLine(255)}},
      {"the local byte", controlHeader(localIP, 40), {noCipherLine(localIP)}},
  };
  sender v4(AF_INET);
  ASSERT_TRUE(v4.ok);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh capture for each row. The rows log 4 + 5 = 9 no-cipher lines together, just under
    // the ten a second that receiveLogLimits allows one kind; another logging row could go past
    // that.
    lib::CapturedLog log;
    v4.send(r.datagram, at("127.0.0.1"));
    // An 11-byte datagram leaves no trace, so a marker behind it shows that it was read.
    v4.send(controlHeader(1, 12), at("127.0.0.1"));
    // One call per datagram: the first may read both from the socket, and the second then
    // dispatches the marker from the batch.
    reader->handleNextPacket();
    reader->handleNextPacket();
    std::vector<std::string> want = r.log;
    want.push_back(noCipherLine(1));
    EXPECT_EQ(log.Lines(), want);
  }
}

TEST_F(connReaderTest, SourceReachesTheSlotUnmapped) {
  const peertest::remotePeer p = nd.newPeer(9, "web1");
  // The configured endpoint differs from the real sender, so the source checked below can only
  // come from the datagram.
  nd.slot(9).updateConf(nd.upConf(p, ap("192.0.2.9:5009")));
  std::array<std::uint8_t, peer::bufferSize> b{};
  const peer::packetInit init{.TraceID = 41};
  const bytes payload = peertest::toBytes(init.Marshal(b));

  struct row {
    std::string name;
    int family;
    const char* dest;
    const char* wantHost;  // the source the slot sees
  };
  const row rows[] = {
      {"IPv4 sender arrives as plain IPv4", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"IPv6 sender keeps its address", AF_INET6, "::1", "::1"},
  };
  // Kept across the rows because both use slot 9: the counters are 101 and 102, and a repeated one
  // could be taken for a duplicate.
  std::uint64_t counter = 100;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sender s(r.family);
    ASSERT_TRUE(s.ok);
    s.send(p.sealControl(++counter, payload, localIP), at(r.dest));
    reader->handleNextPacket();
    // TryTake, not Take, so a missing message fails the assertion below instead of blocking.
    std::optional<peer::fsmMsg> got = nd.slot(9).messages.TryTake();
    ASSERT_TRUE(got.has_value());
    const lib::AddrPort want{*lib::Addr::Parse(r.wantHost), s.local.port};
    EXPECT_EQ(std::get<peer::controlMsg>(*got),
              (peer::controlMsg{.SrcIP = 9, .SrcAddr = want, .Packet = init}));
  }
}

TEST_F(connReaderTest, DataDatagramOpensIntoTheReadersBuffer) {
  // The slot decrypts behind the datagram in the reader's own buffer and writes the packet out.
  const peertest::remotePeer p = nd.newPeer(9, "web1");
  nd.slot(9).updateConf(nd.upConf(p, ap("192.0.2.9:5009")));
  sender v4(AF_INET);
  ASSERT_TRUE(v4.ok);
  bytes pkt(1200);
  // The pattern repeats only every 256 bytes, so a shifted or partly overwritten packet would not
  // compare equal.
  for (std::size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<std::uint8_t>(i * 7);
  // 0x45 means IPv4 with a header of five 32-bit words, 20 bytes; bytes 12 to 15 hold the source
  // address.
  pkt[0] = 0x45;
  pkt[12] = 10, pkt[13] = 9, pkt[14] = 8, pkt[15] = 9;  // from peer 9's own address
  v4.send(p.sealData(7, pkt, localIP), at("127.0.0.1"));
  lib::CapturedLog log;
  reader->handleNextPacket();
  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_THAT(nd.tun.Written(), ElementsAre(pkt));
}

TEST_F(connReaderTest, QueuedDatagramsKeepTheirOrderAndTheirOwnRoom) {
  // More datagrams wait than one read takes; each slot opens its datagram into the room behind
  // it, which must not reach the datagrams read with it.
  const peertest::remotePeer p = nd.newPeer(9, "web1");
  nd.slot(9).updateConf(nd.upConf(p, ap("192.0.2.9:5009")));
  sender v4(AF_INET);
  ASSERT_TRUE(v4.ok);
  // 32 * 2 + 3 = 67 datagrams need at least three reads, so the refill between batches is covered
  // too.
  const std::size_t total = peer::ConnReader::batchSize * 2 + 3;
  std::vector<bytes> sent;
  // Everything is sent before the first read so that batches can fill. The roughly 80 KB must fit
  // the socket's receive buffer, or datagrams would be lost and the reading loop would wait.
  for (std::size_t i = 0; i < total; ++i) {
    bytes pkt = peertest::ipv4From(9, 1200 - i, static_cast<std::uint8_t>(i));
    sent.push_back(pkt);
    v4.send(p.sealData(100 + i, pkt, localIP), at("127.0.0.1"));
  }
  lib::CapturedLog log;
  for (std::size_t i = 0; i < total; ++i) reader->handleNextPacket();
  EXPECT_THAT(log.Lines(), IsEmpty());
  // Comparing the whole list checks order, content and number at once.
  EXPECT_EQ(nd.tun.Written(), sent);
}

}  // namespace
