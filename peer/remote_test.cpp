/*
 * Drives a single peer slot through its send and receive calls and checks what reaches the fake
 * socket, the fake TUN, the message queue and the log. A node is the local end and a remotePeer
 * the far end; newPeer and linkConf give them matching ciphers, so each can open what the other
 * sealed. To send, a test installs a linkConf snapshot with updateConf, calls the slot and reads
 * conn.Sent(); to receive, it seals a datagram as the peer and passes it to receive. The tests
 * start no thread and read results as soon as a call returns.
 */
#include "peer/remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/log.hpp"
#include "peer/cipher.hpp"
#include "peer/errors.hpp"
#include "peer/local_discovery.hpp"
#include "peer/peertest/fakes.hpp"
#include "peer/peertest/wire.hpp"
#include "peer/relay_handler.hpp"

namespace {

using peertest::ap;
using peertest::bytes;
using peertest::cat;
using peertest::le64;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::uint8_t localIP = 5;

// The startup count fills the top 16 bits, so counters of a later start lie above those of an
// earlier one: counterBase(1) is 281474976710657 and counterBase(3) is 844424930131969. The tests
// expect the first packet sent to carry the base plus one.
std::uint64_t counterBase(std::uint16_t startupCount) {
  return std::uint64_t{startupCount} << 48 | 1;
}

// remotePeer is another node as the local node's tests see it: its keys, its record in the
// network state, and its ends of the two ciphers of its link to the local node.
struct remotePeer {
  std::uint8_t ip = 0;
  peer::cryptoKeys keys = peer::generateKeys();
  std::shared_ptr<const m::Peer> record;
  std::shared_ptr<const peer::controlCipher> control;  // the peer's side, same key as ours
  // linkConf hands this same object to the node, so both directions of the link use one data key.
  std::shared_ptr<const peer::dataCipher> data;
};

// node is a local node with fake socket, TUN and clock, whose slots the tests drive as the
// state machine would.
class node {
 public:
  explicit node(std::uint16_t startupCount = 1, std::uint8_t ip = localIP) {
    peer::LocalConfig lc;
    lc.LocalPeerIP = ip;
    lc.Network = m::Bytes{10, 9, 8, 0};
    lc.PubKey = m::Bytes(std::span<const std::uint8_t>(keys.PubKey));
    lc.PrivKey = m::Bytes(std::span<const std::uint8_t>(keys.PrivKey));
    lc.PubSignKey = m::Bytes(std::span<const std::uint8_t>(keys.PubSignKey));
    lc.PrivSignKey = m::Bytes(std::span<const std::uint8_t>(keys.PrivSignKey));
    // The members passed here are already built, since members are initialised before the
    // constructor body runs. g is declared after them, so it is destroyed first.
    g = peer::NewGlobals(storage, lc, startupCount, {}, conn, tun, clock);
  }

  peer::Remote& slot(std::uint8_t ip) { return *(*g.RemotePeers)[ip].load(); }

  // newPeer makes a peer with fresh keys and a data key of its own.
  remotePeer newPeer(std::uint8_t ip, const std::string& name, bool relay = false) {
    remotePeer p;
    p.ip = ip;
    p.record = std::make_shared<const m::Peer>(m::Peer{
        .PeerIP = ip,
        .Version = 1,
        .Name = name,
        .Port = static_cast<std::uint16_t>(5000 + ip),
        .Relay = relay,
        .PubKey = m::Bytes(std::span<const std::uint8_t>(p.keys.PubKey)),
        .PubSignKey = m::Bytes(std::span<const std::uint8_t>(p.keys.PubSignKey)),
    });
    // Made from the peer's private and the node's public key, the mirror image of the pair in
    // linkConf; the key agreement gives both sides the same secret.
    p.control = *peer::newControlCipher(p.keys.PrivKey, keys.PubKey);
    std::array<std::uint8_t, 32> k{};
    // The key depends on ip alone: for 9 the bytes are 279 + i cut to 8 bits, so 23, 24, 25 and
    // on. Two peers made for one byte therefore share the data key, though their key pairs differ.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(ip * 31 + i);
    p.data = peer::newDataCipherFromKey(k);
    return p;
  }

  // linkConf is the snapshot of an up link to p: both ciphers, direct at addr unless relayed.
  peer::remoteConfig linkConf(const remotePeer& p, bool direct, lib::AddrPort addr = {}) {
    return peer::remoteConfig{.Up = true,
                              .Server = false,
                              .Direct = direct,
                              .DirectAddr = addr,
                              .ControlCipher = *peer::newControlCipher(keys.PrivKey, p.keys.PubKey),
                              .DataCipher = p.data,
                              .Peer = p.record};
  }

  peer::cryptoKeys keys = peer::generateKeys();
  lib::FakeClock clock;
  peertest::recordingConn conn;
  peertest::recordingTun tun;
  peer::globalsStorage storage;
  peer::Globals g;
};

// packetBuf is a node buffer holding a packet at its start.
struct packetBuf {
  std::array<std::uint8_t, peer::bufferSize> b{};
  std::size_t n = 0;

  // p must fit in bufferSize; the rest of the buffer stays zero.
  explicit packetBuf(const bytes& p = {}) : n(p.size()) {
    std::copy(p.begin(), p.end(), b.begin());
  }
  // Covers the whole buffer, not just the n bytes in use, so a callee has room past the packet;
  // the length is passed separately as n.
  std::span<std::uint8_t> span() { return b; }
};

// The bytes are a running pattern, not a real IP header, and wrap to 0 after 255. With seed 1 they
// start 1, 2, 3, which sets the received packet apart from the sent one in DirectRoundTrip.
bytes ipPacket(std::size_t n, std::uint8_t seed = 0) {
  bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

// sealed seals payload as peer `from` would send it to the local node.
bytes sealData(const remotePeer& from, std::uint64_t counter, const bytes& payload,
               std::uint8_t destIP = localIP) {
  packetBuf out;
  std::span<std::uint8_t> d = from.data->Encrypt(
      {.StreamID = peer::dataStreamID, .SourceIP = from.ip, .DestIP = destIP, .Counter = counter},
      payload, out.span());
  // The result is a view into out, whose storage ends with this call, so the bytes are copied.
  return bytes(d.begin(), d.end());
}

bytes sealControl(const remotePeer& from, std::uint64_t counter, const bytes& payload) {
  packetBuf out;
  std::span<std::uint8_t> d = from.control->Encrypt({.StreamID = peer::controlStreamID,
                                                     .SourceIP = from.ip,
                                                     .DestIP = localIP,
                                                     .Counter = counter},
                                                    payload, out.span());
  return bytes(d.begin(), d.end());
}

// receive hands a datagram to the slot of its source byte, as the UDP reader does.
void receive(node& nd, const bytes& datagram, lib::AddrPort from) {
  // The slot works on a copy in a full-size buffer, so the caller's datagram stays as it was
  // whatever HandlePacket writes there.
  packetBuf buf(datagram);
  const peer::Header h = peer::parseHeader(datagram);
  nd.slot(h.SourceIP).HandlePacket(h, from, buf.span(), buf.n);
}

bytes openData(const peer::dataCipher& c, const bytes& datagram) {
  packetBuf out;
  const peer::decryptResult r = c.Decrypt(datagram, out.span());
  EXPECT_TRUE(r.ok());
  // EXPECT_TRUE records the failure without leaving the function, so this return keeps the
  // plaintext of a failed result from being read.
  if (!r.ok()) return {};
  return bytes(r.Plaintext().begin(), r.Plaintext().end());
}

bytes openControl(const peer::controlCipher& c, const bytes& datagram) {
  packetBuf out;
  const peer::decryptResult r = c.Decrypt(datagram, out.span());
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  return bytes(r.Plaintext().begin(), r.Plaintext().end());
}

// datagram must hold at least headerSize bytes.
bytes headerOf(const bytes& datagram) {
  return bytes(datagram.begin(), datagram.begin() + peer::headerSize);
}

bytes marshal(const peer::packetProbe& p) {
  std::array<std::uint8_t, peer::packetProbeSize> b{};
  std::span<const std::uint8_t> w = p.Marshal(b);
  return bytes(w.begin(), w.end());
}

TEST(Remote, FreshSlotIsDownAndLogsAnEmptyName) {
  lib::CapturedLog log;
  node nd;
  packetBuf pkt(ipPacket(100));
  nd.slot(9).SendDataTo(pkt.span(), pkt.n);
  // With no configuration installed the line keeps its layout: the byte as three digits, then 30
  // blanks in place of a name.
  EXPECT_THAT(log.Lines(), ElementsAre("009" + std::string(30, ' ') +
                                       ": CLIENT | RELAYED | DOWN | Cannot send: link down"));
  EXPECT_EQ(nd.conn.Count(), 0u);
}

TEST(Remote, DirectRoundTrip) {
  lib::CapturedLog log;
  node nd(3);
  remotePeer p = nd.newPeer(9, "web1");
  nd.slot(9).updateConf(nd.linkConf(p, true, ap("192.0.2.9:5009")));

  packetBuf pkt(ipPacket(1200));
  nd.slot(9).SendDataTo(pkt.span(), pkt.n);
  const std::vector<peertest::datagram> sent = nd.conn.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, ap("192.0.2.9:5009"));
  // After the leading 0 come stream 1 for data, source 5, destination 9 and the counter. With
  // startup count 3 the first packet carries 3 * 2^48 + 2, which is 844424930131970.
  EXPECT_EQ(headerOf(sent[0].bytes), cat({{0, 1, localIP, 9}, le64(counterBase(3) + 1)}));
  EXPECT_EQ(openData(*p.data, sent[0].bytes), ipPacket(1200));

  // The peer counts on its own: 77 is far below the node's send counters, yet a slot that has
  // accepted nothing so far takes it.
  receive(nd, sealData(p, 77, ipPacket(64, 1)), ap("192.0.2.9:5009"));
  EXPECT_THAT(nd.tun.Written(), ElementsAre(ipPacket(64, 1)));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Remote, ControlRoundTrip) {
  lib::CapturedLog log;
  node nd;
  remotePeer p = nd.newPeer(9, "web1");
  const peer::remoteConfig c = nd.linkConf(p, true, ap("192.0.2.9:5009"));
  nd.slot(9).updateConf(c);

  packetBuf msg(marshal({.TraceID = 42}));
  // sendControl takes the snapshot as an argument, while HandlePacket has no such parameter and
  // depends on the one installed by updateConf, so the test needs both.
  nd.slot(9).sendControl(c, msg.span(), msg.n);
  const std::vector<peertest::datagram> sent = nd.conn.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(headerOf(sent[0].bytes), cat({{0, 2, localIP, 9}, le64(counterBase(1) + 1)}));
  EXPECT_EQ(openControl(*p.control, sent[0].bytes), marshal({.TraceID = 42}));

  receive(nd, sealControl(p, 7, marshal({.TraceID = 43})), ap("192.0.2.9:5009"));
  // The slot queues the parsed packet with the sender's byte and address. No state machine runs
  // here, so the test takes the message out itself.
  std::optional<peer::fsmMsg> got = nd.slot(9).messages.TryTake();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<peer::controlMsg>(*got),
            (peer::controlMsg{.SrcIP = 9,
                              .SrcAddr = ap("192.0.2.9:5009"),
                              .Packet = peer::packetProbe{.TraceID = 43}}));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
