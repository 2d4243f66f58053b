// A single local node for tests of its slots: Globals over a recording socket, a recording TUN
// and a FakeClock, plus peers with real keys whose side of each link the test plays by hand
// (sealing what they would send, opening what the node sent them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/addr_port.hpp"
#include "lib/base/clock.hpp"
#include "m/peer.hpp"
#include "peer/io/iotest/fakes.hpp"
#include "peer/link/globals.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/cipher.hpp"
#include "peer/wire/header.hpp"

namespace peertest {

// packetBuf is a node buffer of bufferSize bytes holding a packet of n bytes at its start.
struct packetBuf {
  std::array<std::uint8_t, peer::bufferSize> b{};
  std::size_t n = 0;

  explicit packetBuf(std::span<const std::uint8_t> p = {}) : n(p.size()) {
    std::copy(p.begin(), p.end(), b.begin());
  }
  std::span<std::uint8_t> span() { return b; }
};

inline std::vector<std::uint8_t> toBytes(std::span<const std::uint8_t> s) {
  return {s.begin(), s.end()};
}

// remotePeer is another node of the network: its keys, its record as the hub reports it, and its
// ends of both ciphers of its link to the local node.
struct remotePeer {
  std::uint8_t ip = 0;
  peer::cryptoKeys keys;
  std::shared_ptr<const m::Peer> record;
  std::shared_ptr<const peer::controlCipher> control;  // the peer's side; same key as the node's
  std::shared_ptr<const peer::dataCipher> data;        // the link's data key, on both sides

  // sealData seals payload as this peer sends it: a data datagram for destIP with its counter.
  std::vector<std::uint8_t> sealData(std::uint64_t counter, std::span<const std::uint8_t> payload,
                                     std::uint8_t destIP) const {
    packetBuf out;
    return toBytes(data->Encrypt(
        {.StreamID = peer::dataStreamID, .SourceIP = ip, .DestIP = destIP, .Counter = counter},
        payload, out.span()));
  }
  std::vector<std::uint8_t> sealControl(std::uint64_t counter,
                                        std::span<const std::uint8_t> payload,
                                        std::uint8_t destIP) const {
    packetBuf out;
    return toBytes(control->Encrypt(
        {.StreamID = peer::controlStreamID, .SourceIP = ip, .DestIP = destIP, .Counter = counter},
        payload, out.span()));
  }
  // openData and openControl open what the node sent this peer; empty when it does not open.
  std::vector<std::uint8_t> openData(std::span<const std::uint8_t> datagram) const {
    packetBuf out;
    const peer::decryptResult r = data->Decrypt(datagram, out.span());
    return r ? toBytes(r.Plaintext()) : std::vector<std::uint8_t>{};
  }
  std::vector<std::uint8_t> openControl(std::span<const std::uint8_t> datagram) const {
    packetBuf out;
    const peer::decryptResult r = control->Decrypt(datagram, out.span());
    return r ? toBytes(r.Plaintext()) : std::vector<std::uint8_t>{};
  }
};

// ipv4From returns an n-byte IPv4 packet (n >= 20) that peer ip of localNode's network
// 10.9.8.0/24 sends: version 4, the source 10.9.8.ip, every other byte counting up from seed.
// The receive path writes only packets from the sending peer's own address to the interface.
inline std::vector<std::uint8_t> ipv4From(std::uint8_t ip, std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
  p[0] = 0x45;
  p[12] = 10, p[13] = 9, p[14] = 8, p[15] = ip;
  return p;
}

// localNode is one node with all 256 slots; tests publish snapshots on its slots as the state
// machine would and feed it datagrams as the UDP reader would.
class localNode {
 public:
  explicit localNode(std::uint8_t ip, std::uint16_t startupCount = 1,
                     lib::AddrPort localAddr = {}) {
    peer::LocalConfig lc;
    lc.LocalPeerIP = ip;
    lc.Network = m::Bytes{10, 9, 8, 0};
    lc.PubKey = m::Bytes(std::span<const std::uint8_t>(keys.PubKey));
    lc.PrivKey = m::Bytes(std::span<const std::uint8_t>(keys.PrivKey));
    lc.PubSignKey = m::Bytes(std::span<const std::uint8_t>(keys.PubSignKey));
    lc.PrivSignKey = m::Bytes(std::span<const std::uint8_t>(keys.PrivSignKey));
    g = peer::NewGlobals(storage, lc, startupCount, localAddr, conn, tun, clock);
  }
  localNode(const localNode&) = delete;
  localNode& operator=(const localNode&) = delete;

  peer::Remote& slot(std::uint8_t ip) { return *(*g.RemotePeers)[ip].load(); }

  // newPeer makes peer ip with fresh keys, a data key of its own and the given relay flag.
  remotePeer newPeer(std::uint8_t ip, const std::string& name, bool relay = false) const {
    remotePeer p;
    p.ip = ip;
    p.keys = peer::generateKeys();
    p.record = std::make_shared<const m::Peer>(m::Peer{
        .PeerIP = ip,
        .Version = 1,
        .Name = name,
        .Port = static_cast<std::uint16_t>(5000 + ip),
        .Relay = relay,
        .PubKey = m::Bytes(std::span<const std::uint8_t>(p.keys.PubKey)),
        .PubSignKey = m::Bytes(std::span<const std::uint8_t>(p.keys.PubSignKey)),
    });
    p.control = *peer::newControlCipher(p.keys.PrivKey, keys.PubKey);
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(ip * 31 + i);
    p.data = peer::newDataCipherFromKey(k);
    return p;
  }

  // upConf is the snapshot of an up client link to p with both ciphers: direct at addr, or
  // relayed when addr is empty.
  peer::remoteConfig upConf(const remotePeer& p, lib::AddrPort addr = {}) const {
    return peer::remoteConfig{.Up = true,
                              .Server = false,
                              .Direct = addr.IsValid(),
                              .DirectAddr = addr,
                              .ControlCipher = *peer::newControlCipher(keys.PrivKey, p.keys.PubKey),
                              .DataCipher = p.data,
                              .Peer = p.record};
  }

  // receive hands a datagram to the slot of its source byte, as the UDP reader does.
  void receive(std::span<const std::uint8_t> datagram, lib::AddrPort from) {
    packetBuf buf(datagram);
    const peer::Header h = peer::parseHeader(datagram);
    slot(h.SourceIP).HandlePacket(h, from, buf.span(), buf.n);
  }

  peer::cryptoKeys keys = peer::generateKeys();
  lib::FakeClock clock;
  recordingConn conn;
  recordingTun tun;
  peer::globalsStorage storage;
  peer::Globals g;
};

}  // namespace peertest
