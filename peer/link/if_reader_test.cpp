#include "peer/link/if_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/log.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/wiretest/wire.hpp"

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
  // The host decides what enters the interface: an outside address goes to the slot of its
  // last byte like any other, and the local peer's own byte to a slot that never has a link.
  bytes toOutside = packet(60, 0x45);
  toOutside[16] = 192, toOutside[17] = 0, toOutside[18] = 2, toOutside[19] = 77;
  bytes toLocal = packet(60, 0x45);
  toLocal[16] = 10, toLocal[17] = 9, toLocal[18] = 8, toLocal[19] = localIP;
  const row rows[] = {
      {"empty", {}, std::nullopt, {}},
      {"short IPv4", packet(19, 0x45), std::nullopt, {"[IFReader] Short IPv4 packet: 19"}},
      {"shortest IPv4", packet(20, 0x45), 19, {downLine(19)}},
      {"IPv4 with options", packet(60, 0x46), 19, {downLine(19)}},
      {"broadcast of the /24", toBroadcast, 255, {downLine(255)}},
      {"outside the network", toOutside, 77, {downLine(77)}},
      {"the local address", toLocal, localIP, {downLine(localIP)}},
      // The tunnel carries IPv4 only: IPv6 is dropped and counted, without a line.
      {"short IPv6", packet(39, 0x60), std::nullopt, {}},
      {"shortest IPv6", packet(40, 0x60), std::nullopt, {}},
      {"IPv6 with payload", packet(1200, 0x6f), std::nullopt, {}},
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
    const bool ipv6 = !r.pkt.empty() && r.pkt[0] >> 4 == 6;
    EXPECT_EQ(nd.g.Drops->IPv6FromInterface.load(), ipv6 ? 2u : 0u);  // parsed twice above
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
  ASSERT_OK(n);
  EXPECT_EQ(*n, peer::bufferSize);
  n = reader.readNextPacket(buf);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 20u);
}

// batchNode is a node with up, direct links to peers 9 and 10, and a reader with its buffers.
class batchNode : public testing::Test {
 protected:
  void SetUp() override {
    nd.slot(9).updateConf(nd.upConf(p9, addr9));
    nd.slot(10).updateConf(nd.upConf(p10, addr10));
  }
  bytes to(std::uint8_t dest, std::uint8_t tag) const {
    bytes pkt = packet(100, 0x45);
    pkt[19] = dest;
    pkt[50] = tag;
    return pkt;
  }

  peertest::localNode nd{localIP};
  const peertest::remotePeer p9 = nd.newPeer(9, "web1");
  const peertest::remotePeer p10 = nd.newPeer(10, "web2");
  const lib::AddrPort addr9 = ap("192.0.2.9:5009");
  const lib::AddrPort addr10 = ap("192.0.2.10:5010");
  peer::IFReader reader = peer::NewIFReader(nd.g);
  std::unique_ptr<peer::IFReader::batchBuffers> bufs =
      std::make_unique<peer::IFReader::batchBuffers>();
};

TEST_F(batchNode, TakesOnlyWhatIsQueuedAndSendsItInOrder) {
  // 1: a lone packet is sent at once; the reader does not wait for a second one.
  nd.tun.Inject(to(9, 0));
  reader.handleNextBatch(*bufs);
  ASSERT_EQ(nd.conn.Sent().size(), 1u);

  // 2: more packets than one batch takes: the first batch is full, the second takes the rest;
  // every datagram leaves in the order of its packet, for whichever slot.
  const std::size_t total = peer::IFReader::batchSize + 3;
  std::vector<bytes> pkts;
  for (std::size_t i = 0; i < total; ++i) {
    pkts.push_back(to(i % 3 == 0 ? 10 : 9, static_cast<std::uint8_t>(i + 1)));
    nd.tun.Inject(pkts.back());
  }
  lib::CapturedLog log;
  reader.handleNextBatch(*bufs);
  EXPECT_EQ(nd.conn.Sent().size(), 1 + peer::IFReader::batchSize);
  reader.handleNextBatch(*bufs);
  EXPECT_THAT(log.Lines(), IsEmpty());
  const std::vector<peertest::datagram> sent = nd.conn.Sent();
  ASSERT_EQ(sent.size(), 1 + total);
  for (std::size_t i = 0; i < total; ++i) {
    SCOPED_TRACE(i);
    const bool to10 = i % 3 == 0;
    EXPECT_EQ(sent[1 + i].to, to10 ? addr10 : addr9);
    EXPECT_EQ((to10 ? p10 : p9).openData(sent[1 + i].bytes), pkts[i]);
  }
}

TEST_F(batchNode, DroppedPacketsAndFailedSendsAreLoggedOnTheirSlots) {
  nd.conn.FailWith(lib::Error::New("no route"));
  nd.tun.Inject(to(9, 1));
  nd.tun.Inject(packet(19, 0x45));
  nd.tun.Inject(to(11, 2));  // no link
  nd.tun.Inject(to(10, 3));
  lib::CapturedLog log;
  reader.handleNextBatch(*bufs);
  const auto up = [](int slot, const char* name) {
    return fmt::format(
        "{:03d}{:>30}: CLIENT | DIRECT  | UP   | Failed to send UDP packet: no route", slot, name);
  };
  // The reader's and the unlinked slot's lines come as the packets are handled, the failed
  // sends when the batch is written.
  EXPECT_THAT(log.Lines(), ElementsAre("[IFReader] Short IPv4 packet: 19", downLine(11),
                                       up(9, "web1"), up(10, "web2")));
}

TEST_F(batchNode, ThreadsBatchWhileOtherTasksSendAndPublish) {
  // The reader's batch belongs to its own task: a state machine sending at the same time goes
  // straight to the socket, and snapshots change under the reader.
  nd.conn.KeepBytes(false);
  constexpr int packets = 2000, controls = 500;
  for (int i = 0; i < packets; ++i) nd.tun.Inject(to(i % 2 == 0 ? 9 : 10, 0));
  std::thread fsm([&] {
    for (int i = 0; i < controls; ++i) {
      peertest::packetBuf b(bytes(20, 1));
      nd.slot(10).sendControlToAddr(b.span(), b.n, addr10);
      nd.slot(9).updateConf(nd.upConf(p9, addr9));
    }
  });
  // Every packet was queued before the reader started, so each batch takes a full batch.
  static_assert(packets % peer::IFReader::batchSize == 0);
  lib::CapturedLog log;
  for (std::size_t i = 0; i < packets / peer::IFReader::batchSize; ++i) {
    reader.handleNextBatch(*bufs);
  }
  fsm.join();
  EXPECT_EQ(nd.conn.Count(), static_cast<std::size_t>(packets + controls));
  EXPECT_THAT(log.Lines(), IsEmpty());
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
