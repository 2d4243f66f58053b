// The whole receive path of a node's slots, driven as the UDP and multicast readers drive it:
// datagrams of any bytes, datagrams sealed with the right keys (so that the input reaches what
// lies behind the ciphers: the replay window, the TUN, relaying, the control parser and the
// state machine's queue) and LAN announcements, raw or genuinely signed.
//
// The local node is 5. Its slots: 9, an up direct link; 2, an up direct link to a relay; 7, an up
// link through the relay; 3, a peer known from the hub without a link. Each input is a sequence
// of operations on a fresh node. Beyond not crashing:
//   - no counter of a slot is accepted twice (TUN writes and forwards together);
//   - what reaches the TUN or is forwarded is exactly the plaintext that was sealed;
//   - a tampered datagram never reaches the TUN or the queue;
//   - a datagram's header marshals back to its first 12 bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "lib/base/addr_port.hpp"
#include "lib/base/log.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/wire/header.hpp"
#include "peer/wire/local_discovery.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t localIP = 5;

lib::AddrPort ap(const char* s) { return *lib::AddrPort::Parse(s); }

// keys are the local node's and the peers' keys and ciphers, made once: key generation costs
// more than the rest of an input.
struct keys {
  peertest::localNode proto{localIP, 1};
  const peertest::remotePeer nine = proto.newPeer(9, "nine");
  const peertest::remotePeer relay = proto.newPeer(2, "relay", true);
  const peertest::remotePeer seven = proto.newPeer(7, "seven");
  const peertest::remotePeer three = proto.newPeer(3, "three");
  const lib::AddrPort addrNine = ap("198.51.100.9:5009");
  const lib::AddrPort addrRelay = ap("198.51.100.2:5002");
  const peer::remoteConfig confNine = proto.upConf(nine, addrNine);
  const peer::remoteConfig confRelay = proto.upConf(relay, addrRelay);
  const peer::remoteConfig confSeven = proto.upConf(seven);

  const peertest::remotePeer& peerAt(std::uint8_t i) const {
    switch (i % 4) {
      case 0:
        return nine;
      case 1:
        return relay;
      case 2:
        return seven;
      default:
        return three;
    }
  }
};

// node is a fresh local node (new replay windows, queues and snapshots) over the fixed keys.
struct node {
  explicit node(const keys& k) : keys(k) {
    peer::LocalConfig lc;
    lc.LocalPeerIP = localIP;
    lc.Network = m::Bytes{10, 9, 8, 0};
    lc.PubKey = m::Bytes(std::span<const std::uint8_t>(k.proto.keys.PubKey));
    lc.PrivKey = m::Bytes(std::span<const std::uint8_t>(k.proto.keys.PrivKey));
    lc.PubSignKey = m::Bytes(std::span<const std::uint8_t>(k.proto.keys.PubSignKey));
    lc.PrivSignKey = m::Bytes(std::span<const std::uint8_t>(k.proto.keys.PrivSignKey));
    g = peer::NewGlobals(storage, lc, 1, {}, conn, tun, clock);
    slot(9).updateConf(k.confNine);
    slot(2).updateConf(k.confRelay);
    slot(7).updateConf(k.confSeven);
    slot(3).updateConf({.Peer = k.three.record});
  }
  peer::Remote& slot(std::uint8_t ip) { return *(*g.RemotePeers)[ip].load(); }

  const keys& keys;
  lib::FakeClock clock;
  peertest::recordingConn conn;
  peertest::recordingTun tun;
  peer::globalsStorage storage;
  peer::Globals g;
};

// deliverUDP is the UDP reader: short datagrams dropped, the rest to the slot of SourceIP.
void deliverUDP(node& nd, const bytes& d, lib::AddrPort from) {
  if (d.size() < peer::headerSize || d.size() > peer::bufferSize) return;
  peertest::packetBuf buf(d);
  const peer::Header h = peer::parseHeader(buf.b);
  // The header is the first 12 bytes, all of them fields: it marshals back to them.
  std::array<std::uint8_t, peer::headerSize> again{};
  h.Marshal(again);
  if (!std::equal(again.begin(), again.end(), d.begin())) std::abort();
  nd.slot(h.SourceIP).HandlePacket(h, from, buf.span(), buf.n);
}

// deliverMulticast is the multicast reader.
void deliverMulticast(node& nd, const bytes& d, lib::AddrPort from) {
  if (d.size() > peer::bufferSize) return;
  const std::optional<peer::Header> h = peer::headerFromLocalDiscoveryPacket(d);
  if (!h) return;
  peertest::packetBuf buf(d);
  nd.slot(h->SourceIP).HandleLocalDiscoveryPacket(*h, from, buf.span(), buf.n);
}

void drain(node& nd) {
  for (int i = 0; i < 256; ++i) {
    while (nd.slot(static_cast<std::uint8_t>(i)).messages.TryTake()) {
    }
  }
}

std::size_t queued(node& nd) {
  std::size_t n = 0;
  for (int i = 0; i < 256; ++i) n += nd.slot(static_cast<std::uint8_t>(i)).messages.Size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    lib::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  FuzzedDataProvider in(data, size);
  static const keys k;
  node nd(k);
  const keys& n = k;
  const lib::AddrPort lan = ap("192.168.1.20:4560");
  std::set<std::pair<std::uint8_t, std::uint64_t>> accepted;  // (source, counter) that got through

  for (int ops = 0; ops < 64 && in.remaining_bytes() > 0; ++ops) {
    const std::uint8_t op = in.ConsumeIntegral<std::uint8_t>();
    switch (op % 6) {
      case 0: {  // any bytes from anywhere
        const bytes d =
            in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1400));
        const std::size_t tun = nd.tun.Count(), sent = nd.conn.Count();
        deliverUDP(nd, d, in.ConsumeBool() ? n.addrNine : lan);
        // Without the keys nothing can be opened, let alone written or forwarded.
        if (nd.tun.Count() != tun || nd.conn.Count() != sent) std::abort();
        break;
      }
      case 1:
      case 2: {  // a datagram sealed by one of the peers, maybe tampered with
        const bool control = op % 6 == 2;
        const peertest::remotePeer& p = n.peerAt(in.ConsumeIntegral<std::uint8_t>());
        const std::uint64_t counter = in.ConsumeIntegral<std::uint64_t>();
        const std::uint8_t dest = in.ConsumeBool() ? localIP : in.ConsumeIntegral<std::uint8_t>();
        const std::size_t tamper = in.ConsumeIntegral<std::uint16_t>();
        const bytes payload =
            in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1300));
        bytes d =
            control ? p.sealControl(counter, payload, dest) : p.sealData(counter, payload, dest);
        // A tamper value below the length flips one bit of that byte.
        const bool tampered = tamper < d.size();
        if (tampered) d[tamper] ^= static_cast<std::uint8_t>(1u << (tamper % 8));
        const std::size_t tun = nd.tun.Count(), sent = nd.conn.Count(), q = queued(nd);
        nd.tun.Clear();
        nd.conn.Clear();
        deliverUDP(nd, d, p.ip == 7 ? n.addrRelay : n.addrNine);
        const std::vector<bytes> written = nd.tun.Records();
        const std::vector<peertest::datagram> forwarded = nd.conn.Sent();
        (void)tun;
        (void)sent;
        if (tampered && (!written.empty() || !forwarded.empty() || queued(nd) > q)) std::abort();
        if (written.size() + forwarded.size() > 1) std::abort();
        if (!written.empty() || !forwarded.empty()) {
          if (control) std::abort();  // control never reaches the TUN or the wire
          if (!accepted.emplace(p.ip, counter).second) std::abort();
          const bytes& out = written.empty() ? forwarded[0].bytes : written[0];
          if (out != payload) std::abort();
        }
        if (control && queued(nd) > q && !accepted.emplace(p.ip, counter).second) std::abort();
        break;
      }
      case 3: {  // any bytes on the multicast group
        const bytes d =
            in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 200));
        const std::size_t q = queued(nd);
        deliverMulticast(nd, d, lan);
        if (queued(nd) != q) std::abort();  // nobody signed it
        break;
      }
      case 4: {  // a genuine announcement of one of the peers, for the byte the input names
        const peertest::remotePeer& p = n.peerAt(in.ConsumeIntegral<std::uint8_t>());
        const std::uint8_t claimed = in.ConsumeBool() ? p.ip : in.ConsumeIntegral<std::uint8_t>();
        auto pkt = peer::createLocalDiscoveryPacket(claimed, p.keys.PrivSignKey);
        if (!pkt.ok()) std::abort();
        deliverMulticast(nd, bytes(pkt->begin(), pkt->end()), lan);
        break;
      }
      case 5:
        drain(nd);
        break;
    }
  }
  return 0;
}
