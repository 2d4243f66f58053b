#include "peer/link/remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/log.hpp"
#include "peer/io/iotest/fakes.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/link/pub_addr_store.hpp"
#include "peer/link/relay_handler.hpp"
#include "peer/wire/local_discovery.hpp"
#include "peer/wire/wiretest/wire.hpp"

namespace {

using peertest::ap;
using peertest::bytes;
using peertest::cat;
using peertest::ipv4From;
using peertest::le64;
using peertest::localNode;
using peertest::packetBuf;
using peertest::remotePeer;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::uint8_t localIP = 5;

std::uint64_t counterBase(std::uint16_t startupCount) {
  return std::uint64_t{startupCount} << 48 | 1;
}

// prefix is the start of a slot's log line.
std::string prefix(int slot, const std::string& name, bool server, bool direct, bool up) {
  return fmt::format("{:03d}{:>30}: {}{}{}", slot, name, server ? "SERVER | " : "CLIENT | ",
                     direct ? "DIRECT  | " : "RELAYED | ", up ? "UP   | " : "DOWN | ");
}

bytes ipPacket(std::size_t n, std::uint8_t seed = 0) {
  bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

bytes headerOf(std::span<const std::uint8_t> datagram) {
  return bytes(datagram.begin(), datagram.begin() + peer::headerSize);
}

template <class P>
bytes marshal(const P& p) {
  std::array<std::uint8_t, peer::bufferSize> b{};
  return peertest::toBytes(p.Marshal(b));
}

void sendData(peer::Remote& r, const bytes& packet) {
  packetBuf buf(packet);
  r.SendDataTo(buf.span(), buf.n);
}

void sendControl(peer::Remote& r, const peer::remoteConfig& c, const bytes& msg) {
  packetBuf buf(msg);
  r.sendControl(c, buf.span(), buf.n);
}

// ----- log lines -----

TEST(Remote, LogLineCarriesByteNameRoleKindAndState) {
  struct row {
    int slot;
    std::string name;  // empty: no peer
    bool server, direct, up;
    std::string msg;
    std::string want;
  };
  const std::string name35 = "a-peer-name-of-thirty-five-letters!";
  const row rows[] = {
      {9, "", false, false, false, "Cannot send: link down",
       "009" + std::string(30, ' ') + ": CLIENT | RELAYED | DOWN | Cannot send: link down"},
      {42, "web1", true, false, false, "Timeout.",
       "042" + std::string(26, ' ') + "web1: SERVER | RELAYED | DOWN | Timeout."},
      {7, "web1", false, true, true, "Got ACK.",
       "007" + std::string(26, ' ') + "web1: CLIENT | DIRECT  | UP   | Got ACK."},
      {255, name35, true, true, true, "x", "255" + name35 + ": SERVER | DIRECT  | UP   | x"},
      {0, "", false, false, false, "",
       "000" + std::string(30, ' ') + ": CLIENT | RELAYED | DOWN | "},
  };
  localNode nd(localIP);
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    peer::Remote& slot = nd.slot(static_cast<std::uint8_t>(r.slot));
    peer::remoteConfig c{.Up = r.up, .Server = r.server, .Direct = r.direct};
    if (!r.name.empty()) c.Peer = std::make_shared<const m::Peer>(m::Peer{.Name = r.name});
    slot.updateConf(c);
    lib::CapturedLog log;
    slot.logf("{}", r.msg);
    EXPECT_THAT(log.Lines(), ElementsAre(r.want));
  }
}

// ----- sending -----

TEST(Remote, FreshSlotDropsDataAsLinkDown) {
  lib::CapturedLog log;
  localNode nd(localIP);
  sendData(nd.slot(9), ipPacket(100));
  EXPECT_THAT(log.Lines(),
              ElementsAre(prefix(9, "", false, false, false) + "Cannot send: link down"));
  EXPECT_EQ(nd.conn.Count(), 0u);
}

TEST(Remote, SendsDirectlyWithOneCounterForDataAndControl) {
  lib::CapturedLog log;
  localNode nd(localIP, 3);
  const remotePeer p = nd.newPeer(9, "web1");
  const peer::remoteConfig c = nd.upConf(p, ap("192.0.2.9:5009"));
  nd.slot(9).updateConf(c);

  sendData(nd.slot(9), ipPacket(1200));
  sendControl(nd.slot(9), c, marshal(peer::packetProbe{.TraceID = 42}));
  sendData(nd.slot(9), ipPacket(20, 3));

  const std::vector<peertest::datagram> sent = nd.conn.Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const peertest::datagram& d : sent) EXPECT_EQ(d.to, ap("192.0.2.9:5009"));
  // With start-up count 3 the first packet carries 3 * 2^48 + 2.
  EXPECT_EQ(headerOf(sent[0].bytes), cat({{0, 1, localIP, 9}, le64(3ull << 48 | 2)}));
  EXPECT_EQ(headerOf(sent[1].bytes), cat({{0, 2, localIP, 9}, le64(3ull << 48 | 3)}));
  EXPECT_EQ(headerOf(sent[2].bytes), cat({{0, 1, localIP, 9}, le64(3ull << 48 | 4)}));
  EXPECT_EQ(p.openData(sent[0].bytes), ipPacket(1200));
  EXPECT_EQ(p.openControl(sent[1].bytes), marshal(peer::packetProbe{.TraceID = 42}));
  EXPECT_EQ(p.openData(sent[2].bytes), ipPacket(20, 3));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// relayedNode is node 5 with an up, direct, relay-capable link to peer 2 (the relay) and an up,
// relayed link to peer 9.
class relayedNode : public testing::Test {
 protected:
  void SetUp() override {
    nd.slot(2).updateConf(nd.upConf(relay, relayAddr));
    nd.slot(9).updateConf(nd.upConf(dest));
    ASSERT_EQ(nd.g.RelayHandler->Load(), &nd.slot(2));
  }

  // unwrap opens a datagram sent to the relay: the outer layer with the relay link's key, then
  // the inner datagram with its header.
  bytes unwrap(const peertest::datagram& d, bytes& outerHeader, bytes& innerHeader) {
    outerHeader = headerOf(d.bytes);
    const bytes inner = relay.openData(d.bytes);
    if (inner.size() < peer::headerSize) return {};
    innerHeader = headerOf(inner);
    return inner;
  }

  localNode nd{localIP, 1};
  const lib::AddrPort relayAddr = ap("198.51.100.2:5002");
  const remotePeer relay = nd.newPeer(2, "relay", true);
  const remotePeer dest = nd.newPeer(9, "web9");
};

TEST_F(relayedNode, DataFromFiveToNineGoesThroughRelayTwo) {
  lib::CapturedLog log;
  sendData(nd.slot(9), ipPacket(1200));
  const std::vector<peertest::datagram> sent = nd.conn.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, relayAddr);
  // 12 + (12 + 1200 + 16) + 16: the inner datagram sealed once more.
  EXPECT_EQ(sent[0].bytes.size(), 1256u);

  bytes outer, innerHeader;
  const bytes inner = unwrap(sent[0], outer, innerHeader);
  // Outer: data stream, from 5 to the final destination 9, with the relay link's counter.
  EXPECT_EQ(outer, cat({{0, 1, localIP, 9}, le64(counterBase(1) + 1)}));
  // Inner: data stream, from 5 to 9, with the counter of the link to 9, sealed for 9.
  EXPECT_EQ(innerHeader, cat({{0, 1, localIP, 9}, le64(counterBase(1) + 1)}));
  EXPECT_EQ(dest.openData(inner), ipPacket(1200));

  // The counters are per link: the next relayed packet raises both, a direct one to the relay
  // only the relay's.
  sendData(nd.slot(2), ipPacket(10));
  sendData(nd.slot(9), ipPacket(10));
  const std::vector<peertest::datagram> more = nd.conn.Sent();
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(headerOf(more[1].bytes), cat({{0, 1, localIP, 2}, le64(counterBase(1) + 2)}));
  unwrap(more[2], outer, innerHeader);
  EXPECT_EQ(outer, cat({{0, 1, localIP, 9}, le64(counterBase(1) + 3)}));
  EXPECT_EQ(innerHeader, cat({{0, 1, localIP, 9}, le64(counterBase(1) + 2)}));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// The data counters are the tunnel's for each peer: a relayed packet counts on its destination's
// slot, never on the relay's, and what is not sent (link down, no relay) or is control does not
// count.
TEST_F(relayedNode, SentDataCountsOnTheDestinationsSlotOnly) {
  using counts = peer::Remote::linkCounts;
  lib::CapturedLog log;
  struct step {
    const char* name;
    std::function<void()> act;
    counts relay, nine;  // the two slots' counters after the step
  };
  const step steps[] = {
      {"relayed to 9", [&] { sendData(nd.slot(9), ipPacket(1200)); }, {}, {1200, 1, 0, 0}},
      {"direct to the relay",
       [&] { sendData(nd.slot(2), ipPacket(100)); },
       {100, 1, 0, 0},
       {1200, 1, 0, 0}},
      {"control to 9",
       [&] { sendControl(nd.slot(9), *nd.slot(9).conf(), marshal(peer::packetProbe{})); },
       {100, 1, 0, 0},
       {1200, 1, 0, 0}},
      {"9 without a relay",
       [&] {
         nd.slot(2).updateConf({});
         sendData(nd.slot(9), ipPacket(60));
       },
       {100, 1, 0, 0},
       {1200, 1, 0, 0}},
      {"to 2, down", [&] { sendData(nd.slot(2), ipPacket(60)); }, {100, 1, 0, 0}, {1200, 1, 0, 0}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(nd.slot(2).Counts(), s.relay);
    EXPECT_EQ(nd.slot(9).Counts(), s.nine);
  }
}

TEST_F(relayedNode, ControlToNineGoesThroughRelayTwoAndProbesGoStraight) {
  lib::CapturedLog log;
  const peer::remoteConfig c = *nd.slot(9).conf();
  sendControl(nd.slot(9), c, marshal(peer::packetInit{.TraceID = 7, .Version = 1}));
  packetBuf probe(marshal(peer::packetProbe{.TraceID = 8}));
  nd.slot(9).sendControlToAddr(probe.span(), probe.n, ap("203.0.113.9:6000"));

  const std::vector<peertest::datagram> sent = nd.conn.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, relayAddr);
  bytes outer, innerHeader;
  const bytes inner = unwrap(sent[0], outer, innerHeader);
  EXPECT_EQ(outer, cat({{0, 1, localIP, 9}, le64(counterBase(1) + 1)}));
  EXPECT_EQ(innerHeader, cat({{0, 2, localIP, 9}, le64(counterBase(1) + 1)}));
  EXPECT_EQ(dest.openControl(inner), marshal(peer::packetInit{.TraceID = 7, .Version = 1}));

  // A probe never takes the relay, even on a relayed link.
  EXPECT_EQ(sent[1].to, ap("203.0.113.9:6000"));
  EXPECT_EQ(headerOf(sent[1].bytes), cat({{0, 2, localIP, 9}, le64(counterBase(1) + 2)}));
  EXPECT_EQ(dest.openControl(sent[1].bytes), marshal(peer::packetProbe{.TraceID = 8}));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(relayedNode, RelayedSendsWithoutARelayAreDropped) {
  nd.slot(2).updateConf({});  // the relay's link is gone
  ASSERT_EQ(nd.g.RelayHandler->Load(), nullptr);
  lib::CapturedLog log;
  sendData(nd.slot(9), ipPacket(100));
  peer::remoteConfig down = *nd.slot(9).conf();
  down.Up = false;  // control needs no Up
  sendControl(nd.slot(9), down, marshal(peer::packetInit{.TraceID = 7}));
  const std::string line = prefix(9, "web9", false, false, true) + "Connot send: no relay";
  EXPECT_THAT(log.Lines(), ElementsAre(line, line));
  EXPECT_EQ(nd.conn.Count(), 0u);
}

TEST_F(relayedNode, RelayNeedsAnUpDirectLink) {
  struct row {
    const char* name;
    peer::remoteConfig relayConf;
    std::string linePrefix;
  };
  peer::remoteConfig down = nd.upConf(relay, relayAddr);
  down.Up = false;
  const row rows[] = {
      {"down", down, prefix(2, "relay", false, true, false)},
      {"relayed itself", nd.upConf(relay), prefix(2, "relay", false, false, true)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nd.slot(2).updateConf(r.relayConf);
    lib::CapturedLog log;
    packetBuf buf(ipPacket(100));
    nd.slot(2).relayData(9, buf.span(), buf.n);
    EXPECT_THAT(log.Lines(),
                ElementsAre(r.linePrefix + "Cannot relay: not up or not a direct connection"));
  }
  EXPECT_EQ(nd.conn.Count(), 0u);
}

TEST_F(relayedNode, RelayThatIsTheDestinationSendsTheDatagramUnwrapped) {
  // Slot 2 became the relay while a packet for 2 was being sent as relayed: the sealed datagram
  // reaches 2 once, as a direct one would.
  const bytes plain = ipPacket(100);
  const peer::Header h{
      .StreamID = peer::dataStreamID, .SourceIP = localIP, .DestIP = 2, .Counter = 77};
  bytes room(plain.size() + 64);
  const std::span<std::uint8_t> enc = nd.slot(2).conf()->DataCipher->Encrypt(h, plain, room);
  packetBuf sealed(enc);
  lib::CapturedLog log;
  nd.slot(2).relayData(2, sealed.span(), sealed.n);
  const std::vector<peertest::datagram> sent = nd.conn.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, relayAddr);
  EXPECT_EQ(relay.openData(sent[0].bytes), ipPacket(100));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Remote, SocketErrorIsLoggedBySendingSlot) {
  localNode nd(localIP);
  const remotePeer p = nd.newPeer(9, "web1");
  nd.slot(9).updateConf(nd.upConf(p, ap("192.0.2.9:5009")));
  nd.conn.FailWith(lib::Error::New("network is unreachable"));
  lib::CapturedLog log;
  sendData(nd.slot(9), ipPacket(100));
  EXPECT_THAT(log.Lines(), ElementsAre(prefix(9, "web1", false, true, true) +
                                       "Failed to send UDP packet: network is unreachable"));
}

// ----- receiving -----

// linkedNode is node 5 with an up, direct link to peer 9.
class linkedNode : public testing::Test {
 protected:
  void SetUp() override { nd.slot(9).updateConf(nd.upConf(p, from)); }

  std::string line(const std::string& msg) { return prefix(9, "web9", false, true, true) + msg; }

  localNode nd{localIP};
  const remotePeer p = nd.newPeer(9, "web9");
  const lib::AddrPort from = ap("192.0.2.9:5009");
};

TEST_F(linkedNode, DatagramsWithoutTheirCipher) {
  const peer::remoteConfig none{.Peer = p.record};
  nd.slot(9).updateConf(none);
  lib::CapturedLog log;
  nd.receive(p.sealData(10, ipPacket(60), localIP), from);  // dropped without a word
  EXPECT_THAT(log.Lines(), IsEmpty());
  nd.receive(p.sealControl(11, marshal(peer::packetProbe{.TraceID = 1}), localIP), from);
  EXPECT_THAT(log.Lines(),
              ElementsAre(prefix(9, "web9", false, false, false) + "No control cipher"));
  EXPECT_EQ(nd.tun.Count(), 0u);
  EXPECT_EQ(nd.slot(9).messages.Size(), 0u);
}

TEST_F(linkedNode, FailedOpenLeavesTheWindowAndRepeatsAreDuplicates) {
  struct row {
    const char* stream;
    bytes genuine;      // counter 100 (data) or 200 (control)
    bytes genuineNext;  // the counter of the forged header below, sealed for real
    std::string failLine;
    std::string dupLine;
  };
  const bytes probe = marshal(peer::packetProbe{.TraceID = 3});
  const row rows[] = {
      {"data", p.sealData(100, ipv4From(9, 60), localIP), p.sealData(101, ipv4From(9, 61), localIP),
       "Failed to decrypt data packet", "Dropping data packet as duplicate: 100"},
      {"control", p.sealControl(200, probe, localIP), p.sealControl(201, probe, localIP),
       "Failed to decrypt control packet", "Dropping control packet as duplicate: 200"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.stream);
    // Variants that must not open: a flipped payload bit; a flipped counter bit in the header
    // (the header is part of the nonce, so the forged counter must not enter the window); a
    // cut tag; a datagram too short to hold even its nonce.
    bytes flipped = r.genuine;
    flipped.back() ^= 0x01;
    bytes forged = r.genuine;
    forged[4] ^= 0x01;
    const bytes cut(r.genuine.begin(), r.genuine.end() - 1);
    const bytes tiny(r.genuine.begin(), r.genuine.begin() + 20);
    lib::CapturedLog log;
    for (const bytes& bad : {flipped, forged, cut, tiny}) nd.receive(bad, from);
    EXPECT_THAT(log.Lines(), ElementsAre(line(r.failLine), line(r.failLine), line(r.failLine),
                                         line(r.failLine)));

    nd.receive(r.genuine, from);      // its counter is still free
    nd.receive(r.genuineNext, from);  // and so is the forged one
    EXPECT_EQ(log.Lines().size(), 4u);
    nd.receive(r.genuine, from);
    EXPECT_EQ(log.Lines().back(), line(r.dupLine));
  }
  EXPECT_THAT(nd.tun.Written(), ElementsAre(ipv4From(9, 60), ipv4From(9, 61)));
  EXPECT_EQ(nd.slot(9).messages.Size(), 2u);
}

TEST_F(linkedNode, ControlThatDoesNotParseUsesUpItsCounter) {
  struct row {
    bytes payload;
    std::string err;
  };
  bytes shortSyn = marshal(peer::packetSyn{});
  shortSyn.resize(100);
  const row rows[] = {
      {{}, "malformed packet"},
      {{9, 1, 2, 3}, "unknown packet type"},
      {{peer::packetTypeAddrDiscovery}, "unknown packet type"},
      {shortSyn, "malformed packet"},
  };
  std::uint64_t counter = 1000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    const bytes d = p.sealControl(++counter, r.payload, localIP);
    lib::CapturedLog log;
    nd.receive(d, from);
    nd.receive(d, from);
    EXPECT_THAT(
        log.Lines(),
        ElementsAre(line("Failed to parse control packet: " + r.err),
                    line(fmt::format("Dropping control packet as duplicate: {}", counter))));
  }
  EXPECT_EQ(nd.slot(9).messages.Size(), 0u);
}

TEST_F(linkedNode, ControlMessageIsQueuedWithItsSource) {
  // The source is the datagram's: for a relayed message, the relay's address.
  const lib::AddrPort relayAddr = ap("198.51.100.2:5002");
  const peer::packetAck ack{.TraceID = 77, .ToAddr = ap("203.0.113.5:5005")};
  nd.receive(p.sealControl(5, marshal(ack), localIP), relayAddr);
  std::optional<peer::fsmMsg> got = nd.slot(9).messages.TryTake();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<peer::controlMsg>(*got));
  EXPECT_EQ(std::get<peer::controlMsg>(*got),
            (peer::controlMsg{.SrcIP = 9, .SrcAddr = relayAddr, .Packet = ack}));
}

// Anyone who knows the port can send datagrams that fail: their lines are limited to ten a
// second per kind, the first kept as it is, then one line a second with the count of the rest.
TEST_F(linkedNode, FailingDatagramsAreLoggedTenASecond) {
  struct row {
    std::string name;
    std::function<bytes(int)> datagram;
    std::string line;
  };
  const row rows[] = {
      {"not opening",
       [&](int i) {
         bytes d = p.sealData(1000 + i, ipPacket(60), localIP);
         d.back() ^= 1;
         return d;
       },
       "Failed to decrypt data packet"},
      {"unknown stream",
       [&](int i) {
         bytes d = p.sealData(3000 + i, ipPacket(60), localIP);
         d[1] = 7;
         return d;
       },
       "Unknown stream ID: 7"},
      {"control not opening",
       [&](int i) {
         bytes d = p.sealControl(5000 + i, marshal(peer::packetProbe{.TraceID = 1}), localIP);
         d.back() ^= 1;
         return d;
       },
       "Failed to decrypt control packet"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lib::CapturedLog log;
    for (int i = 0; i < 1000; ++i) nd.receive(r.datagram(i), from);
    EXPECT_EQ(log.Lines(), std::vector<std::string>(10, line(r.line)));
    nd.clock.Advance(std::chrono::seconds(1));
    nd.receive(r.datagram(1000), from);
    const std::string kind = r.line.substr(0, r.line.find(':'));
    EXPECT_EQ(log.Lines().size(), 12u);
    EXPECT_EQ(log.Lines()[10], line(kind + " ... (990 similar lines suppressed)"));
    EXPECT_EQ(log.Lines()[11], line(r.line));
  }
  EXPECT_EQ(nd.tun.Count(), 0u);
}

// A name from the hub goes into the slot's lines with its control bytes escaped: it cannot
// forge a line or reach the terminal raw.
TEST(RemoteLog, PeerNameIsEscaped) {
  localNode nd(localIP);
  const remotePeer p = nd.newPeer(9, "a\n[Main] x\x1b[2J");
  nd.slot(9).updateConf(nd.upConf(p, ap("192.0.2.9:5009")));
  bytes d = p.sealData(5, ipPacket(60), localIP);
  d[1] = 7;
  lib::CapturedLog log;
  nd.receive(d, ap("192.0.2.9:5009"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("009            a\\n[Main] x\\x1b[2J: CLIENT | DIRECT  | UP   | Unknown "
                          "stream ID: 7"));
}

TEST_F(linkedNode, UnknownStreamIsLogged) {
  for (std::uint8_t stream : {0, 3, 255}) {
    SCOPED_TRACE(int{stream});
    bytes d = p.sealData(50 + stream, ipPacket(60), localIP);
    d[1] = stream;
    lib::CapturedLog log;
    nd.receive(d, from);
    EXPECT_THAT(log.Lines(), ElementsAre(line(fmt::format("Unknown stream ID: {}", stream))));
  }
  EXPECT_EQ(nd.tun.Count(), 0u);
}

// Only what reaches the interface counts as received: a duplicate, a datagram that does not
// open, a packet claiming another source, control and a failed interface write do not.
TEST_F(linkedNode, ReceivedDataCountsWhatReachesTheInterface) {
  using counts = peer::Remote::linkCounts;
  const bytes good = p.sealData(10, ipv4From(9, 60), localIP);
  bytes broken = p.sealData(11, ipv4From(9, 60), localIP);
  broken.back() ^= 1;
  struct step {
    const char* name;
    std::function<void()> act;
    counts want;
  };
  const step steps[] = {
      {"delivered", [&] { nd.receive(good, from); }, {0, 0, 60, 1}},
      {"duplicate", [&] { nd.receive(good, from); }, {0, 0, 60, 1}},
      {"does not open", [&] { nd.receive(broken, from); }, {0, 0, 60, 1}},
      {"another source",
       [&] { nd.receive(p.sealData(12, ipv4From(7, 80), localIP), from); },
       {0, 0, 60, 1}},
      {"control",
       [&] { nd.receive(p.sealControl(13, marshal(peer::packetProbe{}), localIP), from); },
       {0, 0, 60, 1}},
      {"interface fails",
       [&] {
         nd.tun.FailWith(lib::Error::New("input/output error"));
         nd.receive(p.sealData(14, ipv4From(9, 70), localIP), from);
       },
       {0, 0, 60, 1}},
  };
  lib::CapturedLog log;
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(nd.slot(9).Counts(), s.want);
  }
}

TEST_F(linkedNode, InterfaceErrorIsLogged) {
  nd.tun.FailWith(lib::Error::New("input/output error"));
  lib::CapturedLog log;
  nd.receive(p.sealData(10, ipv4From(9, 60), localIP), from);
  EXPECT_THAT(log.Lines(), ElementsAre(line("Failed to write to interface: input/output error")));
}

TEST(Remote, DataGoesToTheInterfaceOrIsForwardedByDestination) {
  // Node 2 is the relay between peers 5 and 9 (and peer 0, which never has a link).
  struct row {
    const char* name;
    std::uint8_t destIP;
    std::optional<peer::remoteConfig> nineConf;  // none: leave 9 up and direct
    std::string wantLine;                        // empty: no line
    bool toTun, toNine;
    bool relay = true;  // the node's own record carries the Relay flag
  };
  localNode nd(2);
  const remotePeer five = nd.newPeer(5, "five");
  const remotePeer nine = nd.newPeer(9, "nine");
  const lib::AddrPort fiveAddr = ap("203.0.113.5:5005");
  const lib::AddrPort nineAddr = ap("203.0.113.9:5009");
  nd.slot(5).updateConf(nd.upConf(five, fiveAddr));
  peer::remoteConfig nineDown = nd.upConf(nine, nineAddr);
  nineDown.Up = false;

  const row rows[] = {
      {"for the node itself", 2, std::nullopt, "", true, false},
      {"for 9, direct", 9, std::nullopt, "", false, true},
      {"for 9, down", 9, nineDown,
       prefix(9, "nine", false, true, false) + "Cannot forward to 9: not a direct connection",
       false, false},
      {"for 9, relayed", 9, nd.upConf(nine),
       prefix(9, "nine", false, false, true) + "Cannot forward to 9: not a direct connection",
       false, false},
      {"for 0", 0, std::nullopt,
       prefix(0, "", false, false, false) + "Cannot forward to 0: not a direct connection", false,
       false},
      // Only a relay forwards, and never back to the sender.
      {"for 9, the node no relay", 9, std::nullopt,
       prefix(5, "five", false, true, true) +
           "Dropping data packet for 9: this node is not a relay",
       false, false, false},
      {"for the sender itself", 5, std::nullopt,
       prefix(5, "five", false, true, true) + "Dropping data packet for 5: the sender itself",
       false, false},
  };
  std::uint64_t counter = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nd.g.LocalRelay->store(r.relay);
    nd.slot(9).updateConf(r.nineConf.value_or(nd.upConf(nine, nineAddr)));
    nd.conn.Clear();
    nd.tun.Clear();
    // What 5 sends through its relay: the inner datagram for r.destIP, sealed as data for 2;
    // for 2 itself, 5's own packet.
    ++counter;
    const bytes inner =
        r.destIP == 2 ? ipv4From(5, 80) : nine.sealData(counter, ipPacket(80), r.destIP);
    packetBuf wrapped;
    const bytes outer = peertest::toBytes(five.data->Encrypt(
        {.StreamID = peer::dataStreamID, .SourceIP = 5, .DestIP = r.destIP, .Counter = counter},
        inner, wrapped.span()));

    lib::CapturedLog log;
    nd.receive(outer, fiveAddr);
    if (r.wantLine.empty()) {
      EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
      EXPECT_THAT(log.Lines(), ElementsAre(r.wantLine));
    }
    if (r.toTun) {
      EXPECT_THAT(nd.tun.Written(), ElementsAre(inner));
    } else {
      EXPECT_EQ(nd.tun.Count(), 0u);
    }
    const std::vector<peertest::datagram> sent = nd.conn.Sent();
    if (r.toNine) {
      // Passed on unchanged: the relay neither opens nor re-seals the inner datagram.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].to, nineAddr);
      EXPECT_EQ(sent[0].bytes, inner);
    } else {
      EXPECT_THAT(sent, IsEmpty());
    }
  }
}

// ----- queue -----

TEST_F(linkedNode, FullQueueDropsControlWhilePeerUpdateWaits) {
  for (std::uint64_t i = 1; i <= peer::messagesCapacity; ++i) {
    nd.receive(p.sealControl(i, marshal(peer::packetProbe{.TraceID = i}), localIP), from);
  }
  ASSERT_EQ(nd.slot(9).messages.Size(), 8u);
  lib::CapturedLog log;
  nd.receive(p.sealControl(9, marshal(peer::packetProbe{.TraceID = 9}), localIP), from);
  EXPECT_THAT(log.Lines(), ElementsAre(line("Dropping control message")));

  std::atomic<bool> queued{false};
  std::thread poller([&] {
    nd.slot(9).HandlePeerUpdate({p.record});
    queued.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(queued.load());  // waits for room
  std::optional<peer::fsmMsg> first = nd.slot(9).messages.TryTake();
  poller.join();
  EXPECT_TRUE(queued.load());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(peer::packetIn<peer::packetProbe>(*first)->TraceID, 1u);
  std::optional<peer::fsmMsg> last;
  while (std::optional<peer::fsmMsg> m = nd.slot(9).messages.TryTake()) last = std::move(m);
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(std::holds_alternative<peer::peerUpdateMsg>(*last));
  EXPECT_EQ(std::get<peer::peerUpdateMsg>(*last).Peer, p.record);
}

// ----- local discovery -----

TEST(Remote, LocalDiscoveryNeedsThePeersSignature) {
  localNode nd(localIP);
  const remotePeer p = nd.newPeer(9, "web9");
  const remotePeer other = nd.newPeer(9, "web9");
  const lib::AddrPort lanAddr = ap("192.168.1.9:4560");

  const auto announce = [](std::uint8_t ip, const remotePeer& signer) {
    return peertest::toBytes(*peer::createLocalDiscoveryPacket(ip, signer.keys.PrivSignKey));
  };
  const auto withSignKey = [&](std::span<const std::uint8_t> key) {
    m::Peer rec = *p.record;
    rec.PubSignKey = m::Bytes(key);
    return std::make_shared<const m::Peer>(rec);
  };
  const bytes genuine = announce(9, p);
  bytes tampered = genuine;
  tampered[3] ^= 0x40;
  const bytes cut(genuine.begin(), genuine.end() - 1);
  bytes extended = genuine;
  extended.push_back(0);
  bytes rewritten = genuine;  // the signed header: DestIP and the counter
  rewritten[67] = 9;
  bytes recounted = genuine;
  recounted[68] = 1;

  struct row {
    const char* name;
    std::uint8_t slot;
    std::shared_ptr<const m::Peer> record;
    bytes packet;
    std::string want;  // empty: queued
  };
  const std::string noKey = "No signing key for discovery packet.";
  const std::string badSig = "Invalid signature on discovery packet.";
  const std::span<const std::uint8_t> key(p.keys.PubSignKey);
  const row rows[] = {
      {"slot without a peer", 9, nullptr, announce(9, p), noKey},
      {"the local peer's own byte", localIP, nullptr, announce(localIP, p), noKey},
      {"peer without a signing key", 9, withSignKey({}), announce(9, p), noKey},
      {"peer with a 31-byte key", 9, withSignKey(key.first(31)), announce(9, p), noKey},
      {"signed by another key", 9, p.record, announce(9, other), badSig},
      {"tampered signature", 9, p.record, tampered, badSig},
      {"cut short", 9, p.record, cut, badSig},
      {"one trailing byte", 9, p.record, extended, badSig},
      {"signed destination rewritten", 9, p.record, rewritten, badSig},
      {"signed counter rewritten", 9, p.record, recounted, badSig},
      {"another network's peer at a byte without a peer here", 10, nullptr, announce(10, other),
       noKey},
      {"genuine", 9, p.record, genuine, ""},
      {"genuine again: announcements are the same every time", 9, p.record, genuine, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nd.slot(r.slot).updateConf({.Peer = r.record});
    lib::CapturedLog log;
    packetBuf buf(r.packet);
    const peer::Header h = *peer::headerFromLocalDiscoveryPacket(announce(r.slot, p));
    nd.slot(r.slot).HandleLocalDiscoveryPacket(h, lanAddr, buf.span(), buf.n);
    if (r.want.empty()) {
      EXPECT_THAT(log.Lines(), IsEmpty());
      std::optional<peer::fsmMsg> got = nd.slot(r.slot).messages.TryTake();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(std::get<peer::controlMsg>(*got),
                (peer::controlMsg{
                    .SrcIP = 9, .SrcAddr = lanAddr, .Packet = peer::packetLocalDiscovery{}}));
      nd.slot(r.slot).DiscoveryTaken();  // as the state machine does
    } else {
      const std::string name = r.record != nullptr ? r.record->Name : "";
      EXPECT_THAT(log.Lines(), ElementsAre(prefix(r.slot, name, false, false, false) + r.want));
      EXPECT_EQ(nd.slot(r.slot).messages.Size(), 0u);
    }
  }

  // Announcements never touch the replay window: the counter 0 of their header is still free.
  nd.slot(9).updateConf(nd.upConf(p, lanAddr));
  lib::CapturedLog log;
  nd.receive(p.sealData(0, ipv4From(9, 40), localIP), lanAddr);
  EXPECT_THAT(nd.tun.Written(), ElementsAre(ipv4From(9, 40)));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// Anyone on the LAN can replay an announcement as fast as they like: one waits in the queue at
// most, so the rest of the queue stays free for the link's control messages and ticks.
TEST(Remote, AtMostOneAnnouncementWaitsInTheQueue) {
  localNode nd(localIP);
  const remotePeer p = nd.newPeer(9, "web9");
  nd.slot(9).updateConf({.Peer = p.record});
  const auto pkt = *peer::createLocalDiscoveryPacket(9, p.keys.PrivSignKey);
  auto announce = [&] {
    packetBuf buf(pkt);
    nd.slot(9).HandleLocalDiscoveryPacket(*peer::headerFromLocalDiscoveryPacket(pkt),
                                          ap("192.168.1.9:4560"), buf.span(), buf.n);
  };
  lib::CapturedLog log;
  for (int i = 0; i < 20; ++i) announce();
  EXPECT_EQ(nd.slot(9).messages.Size(), 1u);
  EXPECT_THAT(log.Lines(), IsEmpty());
  ASSERT_TRUE(nd.slot(9).messages.TryTake().has_value());
  nd.slot(9).DiscoveryTaken();
  announce();
  announce();
  EXPECT_EQ(nd.slot(9).messages.Size(), 1u);
}

TEST(Remote, LocalDiscoveryIsDroppedWhenTheQueueIsFull) {
  localNode nd(localIP);
  const remotePeer p = nd.newPeer(9, "web9");
  nd.slot(9).updateConf({.Peer = p.record});
  for (std::size_t i = 0; i < peer::messagesCapacity; ++i) nd.slot(9).HandlePeerUpdate({});
  const auto pkt = *peer::createLocalDiscoveryPacket(9, p.keys.PrivSignKey);
  packetBuf buf(pkt);
  lib::CapturedLog log;
  nd.slot(9).HandleLocalDiscoveryPacket(*peer::headerFromLocalDiscoveryPacket(pkt),
                                        ap("192.168.1.9:4560"), buf.span(), buf.n);
  EXPECT_THAT(log.Lines(),
              ElementsAre(prefix(9, "web9", false, false, false) + "Dropping discovery message."));
}

// ----- publishing -----

TEST(Remote, UpdateConfReportsOnlyTheRelayEdges) {
  struct step {
    const char* name;
    bool up, direct, relayFlag;
    std::vector<std::string> lines;  // of the relay handler
    bool current;                    // slot 2 is the current relay afterwards
  };
  const step steps[] = {
      {"down", false, true, true, {}, false},
      {"up and direct: capable", true, true, true, {"Setting Relay: web1"}, true},
      {"capable again", true, true, true, {}, true},
      {"up false", false, true, true, {"Removing relay 2..."}, false},
      {"not capable again", false, false, true, {}, false},
      {"capable", true, true, true, {"Setting Relay: web1"}, true},
      {"relayed", true, false, true, {"Removing relay 2..."}, false},
      {"up, direct, not a relay", true, true, false, {}, false},
      {"relay flag set", true, true, true, {"Setting Relay: web1"}, true},
      {"relay flag cleared", true, true, false, {"Removing relay 2..."}, false},
  };
  localNode nd(localIP);
  const remotePeer relay = nd.newPeer(2, "web1", true);
  m::Peer notRelay = *relay.record;
  notRelay.Relay = false;
  const auto notRelayRecord = std::make_shared<const m::Peer>(notRelay);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i + 1 << ": " << s.name);
    peer::remoteConfig c = nd.upConf(relay, ap("198.51.100.2:5002"));
    c.Up = s.up;
    c.Direct = s.direct;
    c.Peer = s.relayFlag ? relay.record : notRelayRecord;
    lib::CapturedLog log;
    nd.slot(2).updateConf(c);
    EXPECT_EQ(log.Lines(), s.lines);
    EXPECT_EQ(nd.g.RelayHandler->Load(), s.current ? &nd.slot(2) : nullptr);
    EXPECT_EQ(nd.slot(2).conf()->Up, s.up);  // published whatever the edge
  }
}

// ----- concurrency -----

TEST(Remote, ConcurrentSendReceiveAndPublishOnOneSlot) {
  // The interface reader, the UDP reader and the state machine on one slot at once, for about
  // a second. The publisher alternates two up, direct snapshots, one of them relay-capable, so
  // the relay handler sees its edges meanwhile too.
  localNode nd(localIP);
  nd.conn.KeepBytes(false);
  nd.tun.KeepBytes(false);
  const remotePeer p = nd.newPeer(9, "web9", true);
  m::Peer plain = *p.record;
  plain.Relay = false;
  peer::remoteConfig a = nd.upConf(p, ap("192.0.2.9:5009"));
  peer::remoteConfig b = a;
  b.DirectAddr = ap("192.0.2.99:5009");
  b.Peer = std::make_shared<const m::Peer>(plain);
  nd.slot(9).updateConf(a);

  lib::CapturedLog log;  // keeps the relay handler's lines off the terminal
  std::atomic<bool> done{false};
  std::size_t sentCount = 0, receivedCount = 0;
  std::thread ifReader([&] {
    packetBuf buf(ipPacket(200));
    while (!done.load(std::memory_order_relaxed)) {
      nd.slot(9).SendDataTo(buf.span(), buf.n);
      ++sentCount;
    }
  });
  std::thread udpReader([&] {
    const bytes payload = ipv4From(9, 200, 9);
    for (std::uint64_t c = 1; !done.load(std::memory_order_relaxed); ++c) {
      nd.receive(p.sealData(c, payload, localIP), ap("192.0.2.9:5009"));
      ++receivedCount;
    }
  });
  std::thread fsm([&] {
    for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
      nd.slot(9).updateConf(i % 2 == 0 ? b : a);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done.store(true);
  ifReader.join();
  udpReader.join();
  fsm.join();

  // Every packet went out (the link stayed up and direct throughout) and every genuine datagram
  // reached the interface: no snapshot was ever seen half-built.
  EXPECT_EQ(nd.conn.Count(), sentCount);
  EXPECT_EQ(nd.tun.Count(), receivedCount);
  EXPECT_GT(sentCount, 0u);
  EXPECT_GT(receivedCount, 0u);
  for (const std::string& l : log.Lines()) {
    EXPECT_TRUE(l == "Setting Relay: web9" || l == "Removing relay 9...") << l;
  }
}

// ----- hostile input -----

// hostileNode is node 5 with up, direct links to peers 9 and 7 and a slot 8 without a peer. Each
// of its rows feeds a datagram that must be refused, then checks that the refusal left no trace:
// no packet reached the interface or the socket, no message was queued, no snapshot or address
// was replaced, and the genuine datagram the bad one was made from is still accepted, with the
// counter the bad one carried unless that one authenticated.
class hostileNode : public testing::Test {
 protected:
  // kind is what a row's genuine datagram is: data from 9 for the node, a control message from
  // 9, or data from 9 for peer 7 that the node relays.
  enum class kind { data, control, relayed };

  struct genuine {
    const char* name;
    kind k;
    bytes payload;  // the IP packet, the control message, or the inner datagram for 7
  };

  void SetUp() override {
    nd.g.LocalRelay->store(true);  // the node relays between 9 and 7
    nd.slot(9).updateConf(nd.upConf(p9, from9));
    nd.slot(7).updateConf(nd.upConf(p7, from7));
  }

  bytes seal(const genuine& g, std::uint64_t counter) const {
    switch (g.k) {
      case kind::data:
        return p9.sealData(counter, g.payload, localIP);
      case kind::control:
        return p9.sealControl(counter, g.payload, localIP);
      case kind::relayed:
        return p9.sealData(counter, g.payload, 7);
    }
    return {};
  }

  // expectAccepted checks that the genuine datagram just received did what it should.
  void expectAccepted(const genuine& g) {
    switch (g.k) {
      case kind::data:
        ASSERT_EQ(nd.tun.Count(), 1u);
        EXPECT_EQ(nd.tun.Written().back(), g.payload);
        break;
      case kind::control: {
        std::optional<peer::fsmMsg> got = nd.slot(9).messages.TryTake();
        ASSERT_TRUE(got.has_value());
        auto [want, err] = peer::parseControlMsg(9, from9, g.payload);
        ASSERT_OK(err);
        EXPECT_EQ(std::get<peer::controlMsg>(*got), *want);
        break;
      }
      case kind::relayed: {
        const std::vector<peertest::datagram> sent = nd.conn.Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, from7);
        EXPECT_EQ(sent[0].bytes, g.payload);
        break;
      }
    }
  }

  // expectNoTrace checks that nothing left the node and no state changed since before.
  void expectNoTrace(const std::array<std::shared_ptr<const peer::remoteConfig>, 3>& before,
                     const peer::possibleAddrs& addrsBefore) {
    EXPECT_EQ(nd.tun.Count(), 0u);
    EXPECT_EQ(nd.conn.Count(), 0u);
    for (std::uint8_t s : {7, 8, 9}) EXPECT_EQ(nd.slot(s).messages.Size(), 0u) << int{s};
    EXPECT_EQ(nd.slot(7).conf(), before[0]);
    EXPECT_EQ(nd.slot(8).conf(), before[1]);
    EXPECT_EQ(nd.slot(9).conf(), before[2]);
    EXPECT_EQ(nd.g.PubAddrs->Get(), addrsBefore);
  }

  std::string line(std::uint8_t slot, const std::string& msg) {
    if (slot == 8) return prefix(8, "", false, false, false) + msg;
    return prefix(slot, slot == 9 ? "web9" : "web7", false, true, true) + msg;
  }

  localNode nd{localIP};
  const remotePeer p9 = nd.newPeer(9, "web9");
  const remotePeer p7 = nd.newPeer(7, "web7");
  const lib::AddrPort from9 = ap("192.0.2.9:5009");
  const lib::AddrPort from7 = ap("192.0.2.7:5007");
};

TEST_F(hostileNode, EveryDatagramKindMisshapenIsRefusedWithoutATrace) {
  const genuine kinds[] = {
      {"data", kind::data, ipv4From(9, 60)},
      {"INIT", kind::control,
       marshal(peer::packetInit{.TraceID = 11, .Direct = true, .Version = 1})},
      {"SYN", kind::control,
       marshal(peer::packetSyn{.TraceID = 12,
                               .SharedKey = {1, 2, 3},
                               .Direct = true,
                               .PossibleAddrs = {ap("203.0.113.9:5009")}})},
      {"ACK", kind::control,
       marshal(peer::packetAck{.TraceID = 13,
                               .ToAddr = ap("203.0.113.5:5005"),
                               .PossibleAddrs = {ap("203.0.113.9:5009")}})},
      {"PROBE", kind::control, marshal(peer::packetProbe{.TraceID = 14})},
      // What 9 sends to 7 through the node: sealed for 7, opaque to the node.
      {"relayed", kind::relayed, p7.sealData(99, ipv4From(9, 60), 7)},
  };
  // Field ends of each control message, type byte first: a payload one byte short of any of
  // them is malformed.
  const std::vector<std::size_t> fieldEnds[] = {
      {}, {1, 9, 10, 18}, {1, 9, 41, 42, 194}, {1, 9, 28, 180}, {1, 9}, {}};

  struct row {
    std::string name;
    bytes datagram;
    std::vector<std::string> lines;
    bool usesCounter = false;  // it authenticated: the genuine one follows with the next counter
  };
  std::uint64_t counter = 1000;
  for (std::size_t ki = 0; ki < std::size(kinds); ++ki) {
    const genuine& g = kinds[ki];
    const bool isData = g.k != kind::control;
    const std::size_t nonceEnd = isData ? peer::dataHeaderSize : peer::controlHeaderSize;
    const std::string failOpen =
        isData ? "Failed to decrypt data packet" : "Failed to decrypt control packet";
    const std::string otherFail =
        isData ? "Failed to decrypt control packet" : "Failed to decrypt data packet";

    std::vector<row> rows;
    const auto add = [&](std::string name, auto mutate, std::vector<std::string> lines,
                         bool usesCounter = false) {
      const bytes d = mutate(seal(g, counter + 2 * rows.size()));
      rows.push_back({std::move(name), d, std::move(lines), usesCounter});
    };
    // Cut to every length from the bare header up to a byte short of the tag behind the nonce,
    // and by one byte.
    for (std::size_t n = peer::headerSize; n < nonceEnd + 16; ++n) {
      add(fmt::format("cut to {} bytes", n),
          [n](bytes d) { return bytes(d.begin(), d.begin() + n); }, {line(9, failOpen)});
    }
    add("one byte short",
        [](bytes d) {
          d.pop_back();
          return d;
        },
        {line(9, failOpen)});
    add("one trailing byte",
        [](bytes d) {
          d.push_back(0);
          return d;
        },
        {line(9, failOpen)});
    add("sixteen trailing bytes",
        [](bytes d) {
          d.resize(d.size() + 16, 0xAA);
          return d;
        },
        {line(9, failOpen)});
    add("the other stream",
        [isData](bytes d) {
          d[1] = isData ? peer::controlStreamID : peer::dataStreamID;
          return d;
        },
        {line(9, otherFail)});
    add("source byte of a peer with other keys",
        [](bytes d) {
          d[2] = 7;
          return d;
        },
        {line(7, failOpen)});
    add(
        "source byte of a slot without a peer",
        [](bytes d) {
          d[2] = 8;
          return d;
        },
        isData ? std::vector<std::string>{} : std::vector{line(8, "No control cipher")});
    add("destination byte rewritten",
        [](bytes d) {
          d[3] ^= 0x01;
          return d;
        },
        {line(9, failOpen)});
    add("version byte set",
        [](bytes d) {
          d[0] = 1;
          return d;
        },
        {line(9, failOpen)});
    add("counter bit flipped",
        [](bytes d) {
          d[4] ^= 0x80;
          return d;
        },
        {line(9, failOpen)});
    add("top counter bit flipped",
        [](bytes d) {
          d[11] ^= 0x80;
          return d;
        },
        {line(9, failOpen)});
    if (!isData) {
      add("nonce bit flipped",
          [](bytes d) {
            d[12] ^= 0x01;
            return d;
          },
          {line(9, failOpen)});
      add("last nonce bit flipped",
          [](bytes d) {
            d[23] ^= 0x80;
            return d;
          },
          {line(9, failOpen)});
    }
    add("first ciphertext bit flipped",
        [nonceEnd](bytes d) {
          d[nonceEnd] ^= 0x01;
          return d;
        },
        {line(9, failOpen)});
    add("tag bit flipped",
        [](bytes d) {
          d[d.size() - 16] ^= 0x01;
          return d;
        },
        {line(9, failOpen)});
    add("tag zeroed",
        [](bytes d) {
          std::fill(d.end() - 16, d.end(), 0);
          return d;
        },
        {line(9, failOpen)});
    for (std::size_t end : fieldEnds[ki]) {
      const std::uint64_t c = counter + 2 * rows.size();
      const bytes cut(g.payload.begin(), g.payload.begin() + (end - 1));
      rows.push_back({fmt::format("message cut to {} bytes, sealed", end - 1),
                      p9.sealControl(c, cut, localIP),
                      {line(9, "Failed to parse control packet: malformed packet")},
                      true});
    }

    for (std::size_t i = 0; i < rows.size(); ++i) {
      const row& r = rows[i];
      SCOPED_TRACE(fmt::format("{}: {}", g.name, r.name));
      // Each row's line comes in a second of its own: lines of one kind are limited to ten a
      // second.
      nd.clock.Advance(std::chrono::seconds(1));
      nd.tun.Clear();
      nd.conn.Clear();
      const std::uint64_t c = counter + 2 * i;
      const std::array before{nd.slot(7).conf(), nd.slot(8).conf(), nd.slot(9).conf()};
      const peer::possibleAddrs addrsBefore = nd.g.PubAddrs->Get();
      {
        lib::CapturedLog log;
        nd.receive(r.datagram, from9);
        EXPECT_EQ(log.Lines(), r.lines);
      }
      expectNoTrace(before, addrsBefore);

      lib::CapturedLog log;
      nd.receive(seal(g, r.usesCounter ? c + 1 : c), from9);
      EXPECT_THAT(log.Lines(), IsEmpty());
      expectAccepted(g);
    }
    counter += 2 * rows.size() + 2;
  }
}

TEST_F(hostileNode, ReplaysAreRefusedWithoutATrace) {
  // The window covers every kind, direct or relayed, and a replay of either stream under the
  // other one's counter is still a replay: one window serves the whole link.
  const genuine kinds[] = {
      {"data", kind::data, ipv4From(9, 60)},
      {"control", kind::control, marshal(peer::packetProbe{.TraceID = 21})},
      {"relayed", kind::relayed, p7.sealData(98, ipv4From(9, 60), 7)},
  };
  std::uint64_t counter = 5000;
  for (const genuine& g : kinds) {
    SCOPED_TRACE(g.name);
    const bool isData = g.k != kind::control;
    const std::string dup = isData ? "Dropping data packet as duplicate: {}"
                                   : "Dropping control packet as duplicate: {}";
    nd.tun.Clear();
    nd.conn.Clear();
    const bytes d = seal(g, ++counter);
    nd.receive(d, from9);
    expectAccepted(g);
    // The same datagram again, from its own address and from anywhere else.
    for (const lib::AddrPort& src : {from9, ap("198.51.100.66:4000")}) {
      nd.tun.Clear();
      nd.conn.Clear();
      const std::array before{nd.slot(7).conf(), nd.slot(8).conf(), nd.slot(9).conf()};
      const peer::possibleAddrs addrsBefore = nd.g.PubAddrs->Get();
      lib::CapturedLog log;
      nd.receive(d, src);
      EXPECT_THAT(log.Lines(), ElementsAre(line(9, fmt::format(fmt::runtime(dup), counter))));
      expectNoTrace(before, addrsBefore);
    }
    // The next genuine datagram still passes.
    nd.tun.Clear();
    nd.conn.Clear();
    lib::CapturedLog log;
    nd.receive(seal(g, ++counter), from9);
    EXPECT_THAT(log.Lines(), IsEmpty());
    expectAccepted(g);
  }
}

TEST_F(hostileNode, InnerPacketMustComeFromTheSendersAddress) {
  // A peer's seal proves who sent the packet; the packet itself must agree. Peer 9 is 10.9.8.9;
  // 2 is the relay through which 7's packets arrive, sealed by 7.
  const remotePeer relay = nd.newPeer(2, "relay", true);
  const lib::AddrPort relayAddr = ap("198.51.100.2:5002");
  nd.slot(2).updateConf(nd.upConf(relay, relayAddr));
  const auto withSource = [](bytes pkt, std::initializer_list<std::uint8_t> src) {
    std::copy(src.begin(), src.end(), pkt.begin() + 12);
    return pkt;
  };
  const auto ipv6 = [](std::size_t n, std::uint8_t srcLast) {
    bytes pkt = ipPacket(n);
    pkt[0] = 0x60;
    if (n >= 40) {
      std::fill(pkt.begin() + 8, pkt.begin() + 24, 0);
      pkt[8] = 0xfd;
      pkt[23] = srcLast;
    }
    return pkt;
  };
  bytes short4 = ipv4From(9, 20);
  short4.pop_back();
  bytes version0 = ipv4From(9, 60);
  version0[0] = 0x05;
  bytes version5 = ipv4From(9, 60);
  version5[0] = 0x55;
  bytes version15 = ipv4From(9, 60);
  version15[0] = 0xF5;

  struct row {
    const char* name;
    std::uint8_t sender;  // 9 directly, or 7 through the relay
    bytes packet;
    std::string drop;   // empty: written to the interface, or counted when ipv6
    bool ipv6 = false;  // dropped without a line and counted
  };
  const row rows[] = {
      {"from the sender's address", 9, ipv4From(9, 60), ""},
      {"a bare IPv4 header", 9, ipv4From(9, 20), ""},
      {"claiming another peer", 9, ipv4From(7, 60),
       "Dropping data packet from 10.9.8.7: not the peer's address"},
      {"claiming the local node", 9, ipv4From(localIP, 60),
       "Dropping data packet from 10.9.8.5: not the peer's address"},
      {"claiming an outside host with the sender's byte", 9,
       withSource(ipv4From(9, 60), {192, 0, 2, 9}),
       "Dropping data packet from 192.0.2.9: not the peer's address"},
      {"claiming the sender's byte in another /24", 9, withSource(ipv4From(9, 60), {10, 9, 9, 9}),
       "Dropping data packet from 10.9.9.9: not the peer's address"},
      {"claiming the sender's byte in another /16", 9, withSource(ipv4From(9, 60), {10, 8, 8, 9}),
       "Dropping data packet from 10.8.8.9: not the peer's address"},
      {"IPv4 one byte short of its header", 9, short4,
       "Dropping data packet: not an IP packet (19 bytes, version 4)"},
      {"empty", 9, {}, "Dropping data packet: not an IP packet (0 bytes, version 0)"},
      {"version 0", 9, version0, "Dropping data packet: not an IP packet (60 bytes, version 0)"},
      {"version 5", 9, version5, "Dropping data packet: not an IP packet (60 bytes, version 5)"},
      {"version 15", 9, version15, "Dropping data packet: not an IP packet (60 bytes, version 15)"},
      // The tunnel carries IPv4 only, whatever the IPv6 source.
      {"IPv6 ending in the sender's byte", 9, ipv6(40, 9), "", true},
      {"IPv6 with a payload, ending in the sender's byte", 9, ipv6(80, 9), "", true},
      {"IPv6 ending in another byte", 9, ipv6(80, 7), "", true},
      {"IPv6 one byte short of its header", 9, ipv6(39, 9), "", true},
      {"relayed IPv6", 7, ipv6(60, 7), "", true},
      {"relayed, from its sender's address", 7, ipv4From(7, 60), ""},
      {"relayed, claiming the relay", 7, ipv4From(2, 60),
       "Dropping data packet from 10.9.8.2: not the peer's address"},
      {"relayed, claiming the peer it did not come from", 7, ipv4From(9, 60),
       "Dropping data packet from 10.9.8.9: not the peer's address"},
  };
  std::uint64_t counter = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nd.clock.Advance(std::chrono::seconds(1));  // a second of its own: lines are limited
    nd.tun.Clear();
    const remotePeer& sender = r.sender == 9 ? p9 : p7;
    // A relayed packet arrives as the relay passes it on: 7's datagram, from the relay's address.
    const bytes d = sender.sealData(++counter, r.packet, localIP);
    const std::array before{nd.slot(7).conf(), nd.slot(8).conf(), nd.slot(9).conf()};
    lib::CapturedLog log;
    const std::uint64_t ipv6Before = nd.g.Drops->IPv6FromPeers.load();
    nd.receive(d, r.sender == 9 ? from9 : relayAddr);
    EXPECT_EQ(nd.g.Drops->IPv6FromPeers.load() - ipv6Before, r.ipv6 ? 1u : 0u);
    if (r.ipv6) {
      EXPECT_THAT(log.Lines(), IsEmpty());
      EXPECT_EQ(nd.tun.Count(), 0u);
    } else if (r.drop.empty()) {
      EXPECT_THAT(log.Lines(), IsEmpty());
      EXPECT_THAT(nd.tun.Written(), ElementsAre(r.packet));
    } else {
      EXPECT_THAT(log.Lines(), ElementsAre(line(r.sender, r.drop)));
      EXPECT_EQ(nd.tun.Count(), 0u);
    }
    EXPECT_EQ(nd.slot(7).conf(), before[0]);
    EXPECT_EQ(nd.slot(9).conf(), before[2]);
    // The datagram authenticated, so its counter is used either way.
    nd.receive(d, r.sender == 9 ? from9 : relayAddr);
    EXPECT_EQ(log.Lines().back(),
              line(r.sender, fmt::format("Dropping data packet as duplicate: {}", counter)));
  }
}

}  // namespace
