#include "peer/if_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/log.hpp"
#include "peer/peertest/local_node.hpp"
#include "peer/peertest/wire.hpp"
#include "peer/remote.hpp"

namespace {

using peertest::ap;
using peertest::bytes;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::uint8_t localIP = 5;

// packet is an IP packet of n bytes whose first byte is first and whose other bytes count up, so
// that the byte at any offset names a slot of its own.
bytes packet(std::size_t n, std::uint8_t first) {
  bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i);
  if (n > 0) p[0] = first;
  return p;
}

// downLine is what a slot without a link logs for a packet it is handed.
std::string downLine(int slot) {
  return fmt::format("{:03d}{:>30}: CLIENT | RELAYED | DOWN | Cannot send: link down", slot, "");
}

TEST(IFReader, PacketGoesToTheSlotOfItsDestinationsLastByte) {
  struct row {
    std::string name;
    bytes pkt;
    std::optional<std::uint8_t> slot;  // none: dropped by the reader
    std::vector<std::string> log;
  };
  bytes toBroadcast = packet(60, 0x45);
  toBroadcast[16] = 10, toBroadcast[17] = 1, toBroadcast[18] = 2, toBroadcast[19] = 255;
  const row rows[] = {
      {"empty", {}, std::nullopt, {}},
      {"short IPv4", packet(19, 0x45), std::nullopt, {"[IFReader] Short IPv4 packet: 19"}},
      {"shortest IPv4", packet(20, 0x45), 19, {downLine(19)}},
      {"IPv4 with options", packet(60, 0x46), 19, {downLine(19)}},
      {"broadcast of the /24", toBroadcast, 255, {downLine(255)}},
      {"short IPv6", packet(39, 0x60), std::nullopt, {"[IFReader] Short IPv6 packet: 39"}},
      {"shortest IPv6", packet(40, 0x60), 39, {downLine(39)}},
      {"IPv6 with payload", packet(1200, 0x6f), 39, {downLine(39)}},
      {"version 0", packet(60, 0x00), std::nullopt, {"[IFReader] Invalid IP packet version: 0"}},
      {"version 5", packet(60, 0x54), std::nullopt, {"[IFReader] Invalid IP packet version: 5"}},
      {"version 15, one byte",
       packet(1, 0xf0),
       std::nullopt,
       {"[IFReader] Invalid IP packet version: 15"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    peertest::localNode nd(localIP);
    peer::IFReader reader = peer::NewIFReader(nd.g);
    std::array<std::uint8_t, peer::bufferSize> buf{};

    {
      lib::CapturedLog quiet;  // parsePacket logs what handleNextPacket logs again below
      EXPECT_EQ(reader.parsePacket(r.pkt), r.slot);
    }

    nd.tun.Inject(r.pkt);
    lib::CapturedLog log;
    reader.handleNextPacket(buf);
    EXPECT_EQ(log.Lines(), r.log);
    EXPECT_THAT(nd.conn.Sent(), IsEmpty());
  }
}

TEST(IFReader, UpLinkSealsThePacketReadIntoTheReadersBuffer) {
  peertest::localNode nd(localIP);
  const peertest::remotePeer p = nd.newPeer(9, "web1");
  const lib::AddrPort addr = ap("192.0.2.9:5009");
  nd.slot(9).updateConf(nd.upConf(p, addr));
  peer::IFReader reader = peer::NewIFReader(nd.g);

  bytes pkt = packet(84, 0x45);
  pkt[19] = 9;
  std::array<std::uint8_t, peer::bufferSize> buf{};
  buf.fill(0xee);  // what the last read left; the reader must not pass it on
  nd.tun.Inject(pkt);
  lib::CapturedLog log;
  reader.handleNextPacket(buf);

  EXPECT_THAT(log.Lines(), IsEmpty());
  const std::vector<peertest::datagram> sent = nd.conn.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, addr);
  EXPECT_EQ(p.openData(sent[0].bytes), pkt);
}

TEST(IFReader, ReadsOneWholePacketIntoTheWholeBuffer) {
  // The read is offered the full buffer, so a packet as long as the buffer arrives whole.
  peertest::localNode nd(localIP);
  peer::IFReader reader = peer::NewIFReader(nd.g);
  std::array<std::uint8_t, peer::bufferSize> buf{};
  nd.tun.Inject(packet(peer::bufferSize, 0x45));
  nd.tun.Inject(packet(20, 0x45));
  lib::Result<std::size_t> n = reader.readNextPacket(buf);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, peer::bufferSize);
  n = reader.readNextPacket(buf);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 20u);
}

TEST(IFReaderDeathTest, FailedReadEndsTheProcess) {
  peertest::localNode nd(localIP);
  peer::IFReader reader = peer::NewIFReader(nd.g);
  std::array<std::uint8_t, peer::bufferSize> buf{};
  (void)nd.tun.Close();
  EXPECT_EXIT(reader.handleNextPacket(buf), testing::ExitedWithCode(1),
              "Failed to read from interface: device closed");
}

}  // namespace
