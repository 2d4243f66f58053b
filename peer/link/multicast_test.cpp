#include "peer/link/multicast.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/log.hpp"
#include "peer/io/iotest/netns.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/local_discovery.hpp"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

// lanOnLoopback gives the namespace a LAN on its loopback: an address and the multicast route.
// Loopback delivers the group's datagrams to the host's own sockets even with multicast loopback
// off, so writer and reader meet in one namespace.
std::string lanOnLoopback() {
  return peertest::shell(
      "ip link set lo up && ip addr add 192.0.2.1/24 dev lo && ip route add 224.0.0.0/4 dev lo");
}

const lib::AddrPort lanSender{lib::Addr::V4(192, 0, 2, 1), 4560};

class multicastNetns : public testing::Test {
 protected:
  void SetUp() override {
    if (!peertest::canUsePrivateNetns()) {
      GTEST_SKIP() << "needs root for a private network namespace";
    }
  }
};

TEST(RunMCWriter, SigningKeyOfTheWrongLengthStopsOnlyTheWriter) {
  for (std::size_t n : {0, 32, 63, 65}) {
    SCOPED_TRACE(n);
    const bytes key(n, 1);
    lib::CapturedLog log;
    peer::RunMCWriter(7, key, 1ms);  // returns at once instead of announcing forever
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], testing::StartsWith("[MCWriter] Cannot sign announcements: "));
  }
}

TEST_F(multicastNetns, WriterAnnouncesEveryPeriodFromTheGroupPort) {
  const std::string found = peertest::inPrivateNetns([] {
    if (std::string err = lanOnLoopback(); !err.empty()) return err;
    peertest::problems pr;
    const peer::cryptoKeys keys = peer::generateKeys();
    const peer::localDiscoveryPacket want = *peer::createLocalDiscoveryPacket(7, keys.PrivSignKey);
    lib::Result<std::unique_ptr<peer::multicastSocket>> listener = peer::multicastSocket::Open();
    if (!listener.ok()) return "listener: " + listener.error().Text();

    lib::CapturedLog log;
    constexpr auto interval = 150ms;
    const auto start = std::chrono::steady_clock::now();
    std::thread([&keys, interval] { peer::RunMCWriter(7, keys.PrivSignKey, interval); }).detach();
    std::array<std::uint8_t, peer::bufferSize> buf{};
    for (int i = 1; i <= 3; ++i) {
      lib::Result<peer::mcReadResult> r = (*listener)->ReadFrom(buf, 2s);
      if (!r.ok()) return pr.out + "; read: " + r.error().Text();
      const auto at = std::chrono::steady_clock::now() - start;
      if (at < i * interval - 5ms) {
        pr.add(fmt::format("announcement {} after {} ms", i, at / 1ms));
      }
      pr.eq(r->n, want.size(), "length");
      pr.eq(r->from, lanSender, "source");
      if (!std::equal(want.begin(), want.end(), buf.begin())) pr.add("bytes differ");
    }
    pr.eq(log.Lines().at(0), std::string("[MCWriter] Broadcasting on 224.0.0.157:4560..."), "log");
    return pr.out;  // the writer's thread ends with the child
  });
  EXPECT_EQ(found, "");
}

// socketsOnPort counts the UDP sockets of this network namespace bound to port.
int socketsOnPort(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  const std::string local = fmt::format(":{:04X} ", port);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // "  sl  local_address rem_address ...": the local address is the second column.
    std::istringstream cols(line);
    std::string sl, addr;
    cols >> sl >> addr;
    if ((addr + " ").ends_with(local)) ++n;
  }
  return n;
}

TEST_F(multicastNetns, ReaderPassesOnlyAnnouncementsAndEndsOnSilence) {
  const std::string found = peertest::inPrivateNetns([] {
    if (std::string err = lanOnLoopback(); !err.empty()) return err;
    peertest::problems pr;
    peertest::localNode nd(5);
    const peertest::remotePeer p = nd.newPeer(9, "lan9");
    nd.slot(9).updateConf(nd.upConf(p));
    const peer::localDiscoveryPacket from9 =
        *peer::createLocalDiscoveryPacket(9, p.keys.PrivSignKey);
    const peer::cryptoKeys stranger = peer::generateKeys();
    const peer::localDiscoveryPacket from12 =
        *peer::createLocalDiscoveryPacket(12, stranger.PrivSignKey);

    lib::Result<std::unique_ptr<peer::multicastSocket>> out = peer::multicastSocket::Open();
    if (!out.ok()) return "sender: " + out.error().Text();
    std::thread sender([&] {
      // The reader's socket is the second on the port; what is sent before it is open is lost.
      const auto giveUp = std::chrono::steady_clock::now() + 5s;
      while (socketsOnPort(peer::multicastAddr.port) < 2 &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
      }
      const bytes b75(from9.begin(), from9.end() - 1);
      bytes b77(from9.begin(), from9.end());
      b77.push_back(0);
      // A genuine announcement sent to the port by unicast is not one: dropped without a line.
      (void)(*out)->WriteTo(bytes(from9.begin(), from9.end()), lanSender);
      for (const bytes& b :
           {b75, b77, bytes(from12.begin(), from12.end()), bytes(from9.begin(), from9.end())}) {
        (void)(*out)->WriteTo(b, peer::multicastAddr);
      }
    });

    lib::CapturedLog log;
    const auto start = std::chrono::steady_clock::now();
    peer::runMCReaderInner(nd.g, 1500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    sender.join();

    const std::string noKey = fmt::format(
        "{:03d}{:>30}: CLIENT | RELAYED | DOWN | No signing key for discovery packet.", 12, "");
    const std::vector<std::string> want = {
        "[MCReader] Failed to open discovery packet?",
        "[MCReader] Failed to open discovery packet?",
        noKey,
        "[MCReader] Failed to read from UDP port): read udp 0.0.0.0:4560: i/o timeout",
    };
    if (log.Lines() != want) pr.add(fmt::format("log: {}", fmt::join(log.Lines(), " | ")));
    if (took < 1500ms) pr.add(fmt::format("period ended after {} ms", took / 1ms));

    std::optional<peer::fsmMsg> got = nd.slot(9).messages.TryTake();
    if (!got) return pr.out + "; nothing queued on slot 9";
    const peer::controlMsg wantMsg{
        .SrcIP = 9, .SrcAddr = lanSender, .Packet = peer::packetLocalDiscovery{}};
    if (std::get<peer::controlMsg>(*got) != wantMsg) pr.add("slot 9 got another message");
    if (nd.slot(9).messages.Size() != 0) pr.add("more than one message on slot 9");
    return pr.out;
  });
  EXPECT_EQ(found, "");
}

// Junk on the port costs at most ten lines a second, whatever its rate.
TEST_F(multicastNetns, JunkIsLoggedTenASecond) {
  const std::string found = peertest::inPrivateNetns([] {
    if (std::string err = lanOnLoopback(); !err.empty()) return err;
    peertest::localNode nd(5);
    lib::Result<std::unique_ptr<peer::multicastSocket>> out = peer::multicastSocket::Open();
    if (!out.ok()) return "sender: " + out.error().Text();
    std::thread sender([&] {
      const auto giveUp = std::chrono::steady_clock::now() + 5s;
      while (socketsOnPort(peer::multicastAddr.port) < 2 &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
      }
      const bytes junk(40, 0xee);
      for (int i = 0; i < 500; ++i) (void)(*out)->WriteTo(junk, peer::multicastAddr);
    });
    lib::CapturedLog log;
    peer::runMCReaderInner(nd.g, 1000ms);
    sender.join();
    // The node's clock stands still: one window, the first ten lines, and the reader's end.
    std::vector<std::string> want(10, "[MCReader] Failed to open discovery packet?");
    want.push_back("[MCReader] Failed to read from UDP port): read udp 0.0.0.0:4560: i/o timeout");
    if (log.Lines() != want) return fmt::format("log: {}", fmt::join(log.Lines(), " | "));
    return std::string();
  });
  EXPECT_EQ(found, "");
}

TEST_F(multicastNetns, SocketsShareThePort) {
  // Writer, reader and the nodes of other networks on the host each open one.
  const std::string found = peertest::inPrivateNetns([] {
    if (std::string err = lanOnLoopback(); !err.empty()) return err;
    std::vector<std::unique_ptr<peer::multicastSocket>> socks;
    for (int i = 0; i < 3; ++i) {
      lib::Result<std::unique_ptr<peer::multicastSocket>> s = peer::multicastSocket::Open();
      if (!s.ok()) return fmt::format("socket {}: {}", i, s.error().Text());
      socks.push_back(std::move(*s));
    }
    return std::string();
  });
  EXPECT_EQ(found, "");
}

}  // namespace
