#include "peer/link/remote.hpp"

#include <algorithm>

#include "lib/base/quote.hpp"
#include "peer/link/relay_handler.hpp"
#include "peer/link/send_batch.hpp"
#include "peer/wire/local_discovery.hpp"

namespace peer {

Remote::Remote(Globals g, std::uint8_t remotePeerIP)
    : globals(std::move(g)),
      RemotePeerIP(remotePeerIP),
      dupCheck(newDupCheck(0)),
      sendCounter(std::uint64_t{globals.StartupCount} << 48 | 1),
      config(std::make_shared<const remoteConfig>()) {}

void Remote::updateConf(const remoteConfig& c) {
  const std::shared_ptr<const remoteConfig> old =
      config.exchange(std::make_shared<const remoteConfig>(c));
  const bool was = old->CanRelay();
  const bool is = c.CanRelay();
  if (!was && is) globals.RelayHandler->Add(this);
  if (was && !is) globals.RelayHandler->Remove(this);
}

void Remote::logLine(std::string_view msg) const {
  const std::shared_ptr<const remoteConfig> c = conf();
  const std::string_view name = c->Peer != nullptr ? std::string_view(c->Peer->Name) : "";
  lib::LogLine(fmt::format("{:03d}{:>30}: {}{}{}{}", RemotePeerIP, lib::Escaped{name},
                           c->Server ? "SERVER | " : "CLIENT | ",
                           c->Direct ? "DIRECT  | " : "RELAYED | ", c->Up ? "UP   | " : "DOWN | ",
                           msg));
}

// ----- sealing -----

std::span<std::uint8_t> Remote::encryptData(const remoteConfig& conf, std::uint8_t destIP,
                                            std::span<std::uint8_t> buf, std::size_t n) {
  if (conf.DataCipher == nullptr || n > buf.size()) return {};
  const Header h{.Version = 0,
                 .StreamID = dataStreamID,
                 .SourceIP = globals.LocalPeerIP,
                 .DestIP = destIP,
                 .Counter = sendCounter.fetch_add(1, std::memory_order_relaxed) + 1};
  return conf.DataCipher->Encrypt(h, buf.first(n), buf.subspan(n));
}

std::span<std::uint8_t> Remote::encryptControl(const remoteConfig& conf,
                                               std::span<std::uint8_t> buf, std::size_t n) {
  if (conf.ControlCipher == nullptr || n > buf.size()) return {};
  const Header h{.Version = 0,
                 .StreamID = controlStreamID,
                 .SourceIP = globals.LocalPeerIP,
                 .DestIP = RemotePeerIP,
                 .Counter = sendCounter.fetch_add(1, std::memory_order_relaxed) + 1};
  return conf.ControlCipher->Encrypt(h, buf.first(n), buf.subspan(n));
}

void Remote::sendUDP(std::span<const std::uint8_t> b, lib::AddrPort addr) {
  // On the interface reader's task the datagram joins the packets read together with it.
  if (sendBatch* batch = sendBatch::current(); batch != nullptr) {
    batch->Add(this, b, addr);
    return;
  }
  sendResult r = globals.SendUDP(b, addr);
  if (r.err) logf("Failed to send UDP packet: {}", r.err);
}

// ----- sending -----

void Remote::SendDataTo(std::span<std::uint8_t> buf, std::size_t n) {
  const std::shared_ptr<const remoteConfig> c = conf();
  if (!c->Up) {
    logf("Cannot send: link down");
    return;
  }
  if (c->Direct) {
    std::span<std::uint8_t> enc = encryptData(*c, RemotePeerIP, buf, n);
    if (enc.empty()) return;
    countSent(n);
    sendUDP(enc, c->DirectAddr);
    return;
  }
  Remote* relay = globals.RelayHandler->Load();
  if (relay == nullptr) {
    logf("Connot send: no relay");
    return;
  }
  std::span<std::uint8_t> enc = encryptData(*c, RemotePeerIP, buf, n);
  if (enc.empty()) return;
  countSent(n);
  // The relay wraps the sealed datagram into the room behind it, in the same buffer.
  relay->relayData(RemotePeerIP, buf.subspan(n), enc.size());
}

void Remote::relayData(std::uint8_t toIP, std::span<std::uint8_t> buf, std::size_t n) {
  const std::shared_ptr<const remoteConfig> c = conf();
  if (!c->Up || !c->Direct) {
    logf("Cannot relay: not up or not a direct connection");
    return;
  }
  // A slot whose link turned direct and relay-capable after the sender read its snapshot can
  // be handed its own datagram. It is already sealed for this peer: wrapping it again would
  // land the sealed bytes in the peer's interface.
  if (toIP == RemotePeerIP) {
    sendUDP(buf.first(n), c->DirectAddr);
    return;
  }
  std::span<std::uint8_t> enc = encryptData(*c, toIP, buf, n);
  if (!enc.empty()) sendUDP(enc, c->DirectAddr);
}

void Remote::sendControl(const remoteConfig& conf, std::span<std::uint8_t> buf, std::size_t n) {
  if (conf.Direct) {
    std::span<std::uint8_t> enc = encryptControl(conf, buf, n);
    if (!enc.empty()) sendUDP(enc, conf.DirectAddr);
    return;
  }
  Remote* relay = globals.RelayHandler->Load();
  if (relay == nullptr) {
    logf("Connot send: no relay");
    return;
  }
  std::span<std::uint8_t> enc = encryptControl(conf, buf, n);
  if (enc.empty()) return;
  // The outer destination is this slot's byte, the same as the inner header's DestIP.
  relay->relayData(RemotePeerIP, buf.subspan(n), enc.size());
}

void Remote::sendControlToAddr(std::span<std::uint8_t> buf, std::size_t n, lib::AddrPort addr) {
  const std::shared_ptr<const remoteConfig> c = conf();
  std::span<std::uint8_t> enc = encryptControl(*c, buf, n);
  if (!enc.empty()) sendUDP(enc, addr);
}

void Remote::forwardPacket(std::span<const std::uint8_t> data) {
  const std::shared_ptr<const remoteConfig> c = conf();
  if (!c->Up || !c->Direct) {
    logLimited(&receiveLogLimits::forward, "Cannot forward to {}: not a direct connection",
               RemotePeerIP);
    return;
  }
  sendUDP(data, c->DirectAddr);
}

// ----- counters -----

Remote::linkCounts Remote::Counts() const {
  return {.TxBytes = txBytes.load(std::memory_order_relaxed),
          .TxPackets = txPackets.load(std::memory_order_relaxed),
          .RxBytes = rxBytes.load(std::memory_order_relaxed),
          .RxPackets = rxPackets.load(std::memory_order_relaxed)};
}

std::optional<lib::Clock::time_point> Remote::LastHandshake() const {
  const lib::Clock::duration::rep t = lastHandshake.load(std::memory_order_relaxed);
  if (t == 0) return std::nullopt;
  return lib::Clock::time_point(lib::Clock::duration(t));
}

// ----- replay floors -----

namespace {

std::uint64_t keyTag(const peerKeyBytes& k) {
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < 8; ++i) t = t << 8 | k[i];
  return t == 0 ? 1 : t;  // 0 stands for no key
}

}  // namespace

std::optional<Remote::replayFloor> Remote::AcceptedFloor() const {
  const std::shared_ptr<const remoteConfig> c = conf();
  const std::uint64_t tag = floorTag.load();
  const std::uint64_t counter = floorCounter.load();
  if (tag == 0 || counter == 0 || floorTag.load() != tag) return std::nullopt;
  // The key itself comes from the snapshot; the tag tells whether the window still belongs to
  // it.
  if (c->Peer == nullptr || c->Peer->PubKey.size() < peerKeySize) return std::nullopt;
  replayFloor f;
  std::copy_n(c->Peer->PubKey.begin(), peerKeySize, f.Key.begin());
  if (keyTag(f.Key) != tag) return std::nullopt;
  f.Counter = counter;
  return f;
}

void Remote::RestoreFloor(const replayFloor& f) {
  windowKey = f.Key;
  windowKeyKnown = true;
  highest = f.Counter;
  dupCheck = newDupCheck(0);
  dupCheck.RefuseUpTo(f.Counter);
  floorCounter.store(f.Counter);
  floorTag.store(keyTag(f.Key));
}

bool Remote::isReplayed(const remoteConfig& conf, std::uint64_t counter) {
  // The datagram opened with a cipher of conf, so it comes from conf's peer key.
  if (conf.Peer != nullptr && conf.Peer->PubKey.size() >= peerKeySize &&
      (!windowKeyKnown ||
       !std::equal(windowKey.begin(), windowKey.end(), conf.Peer->PubKey.begin()))) {
    if (windowKeyKnown) {
      // New keys: the peer's counters may start over below the old ones.
      dupCheck = newDupCheck(0);
      highest = 0;
      floorTag.store(0);
      floorCounter.store(0);
    }
    std::copy_n(conf.Peer->PubKey.begin(), peerKeySize, windowKey.begin());
    windowKeyKnown = true;
    floorTag.store(keyTag(windowKey));
  }
  if (dupCheck.IsDup(counter)) return true;
  if (counter > highest) {
    highest = counter;
    floorCounter.store(counter, std::memory_order_relaxed);
  }
  return false;
}

// ----- receiving -----

void Remote::HandlePacket(const Header& h, lib::AddrPort srcAddr, std::span<std::uint8_t> buf,
                          std::size_t n) {
  switch (h.StreamID) {
    case dataStreamID:
      handleDataPacket(h, buf, n);
      return;
    case controlStreamID:
      handleControlPacket(h, srcAddr, buf, n);
      return;
    default:
      logLimited(&receiveLogLimits::unknownStream, "Unknown stream ID: {}", h.StreamID);
  }
}

void Remote::handleDataPacket(const Header& h, std::span<std::uint8_t> buf, std::size_t n) {
  const std::shared_ptr<const remoteConfig> c = conf();
  if (c->DataCipher == nullptr || n > buf.size()) return;
  const decryptResult r = c->DataCipher->Decrypt(buf.first(n), buf.subspan(n));
  if (!r) {
    logLimited(&receiveLogLimits::decryptData, "Failed to decrypt data packet");
    return;
  }
  // Only an authenticated datagram may move the window.
  if (isReplayed(*c, h.Counter)) {
    logLimited(&receiveLogLimits::duplicateData, "Dropping data packet as duplicate: {}",
               h.Counter);
    return;
  }
  countReceived();
  if (h.DestIP == globals.LocalPeerIP) {
    // The seal proves which peer sent the packet, not what the packet claims: a peer may only
    // speak for its own address, never for another peer's or for a host outside the network.
    if (!isPacketFromPeer(r.Plaintext())) return;
    if (lib::Error err = globals.IFace->Write(r.Plaintext()); err) {
      logLimited(&receiveLogLimits::interfaceWrite, "Failed to write to interface: {}", err);
      return;
    }
    countDelivered(r.Plaintext().size());
    return;
  }
  // This node is the relay between the sender and h.DestIP: the plaintext is the sender's
  // inner datagram, sealed for the destination, which passes on unchanged. Only a node that the
  // hub made a relay forwards, and never back to the sender.
  if (!globals.LocalRelay->load(std::memory_order_relaxed)) {
    logLimited(&receiveLogLimits::forward, "Dropping data packet for {}: this node is not a relay",
               h.DestIP);
    return;
  }
  if (h.DestIP == RemotePeerIP) {
    logLimited(&receiveLogLimits::forward, "Dropping data packet for {}: the sender itself",
               h.DestIP);
    return;
  }
  Remote* dst = (*globals.RemotePeers)[h.DestIP].load(std::memory_order_acquire);
  if (dst != nullptr) dst->forwardPacket(r.Plaintext());
}

bool Remote::isPacketFromPeer(std::span<const std::uint8_t> p) const {
  const int ipVersion = p.empty() ? 0 : p[0] >> 4;
  if (ipVersion == 4 && p.size() >= ipv4HeaderSize) {
    const std::uint8_t* src = p.data() + ipv4SourceOffset;
    const m::Bytes& net = globals.Network;
    if (net.size() == 4 && src[0] == net[0] && src[1] == net[1] && src[2] == net[2] &&
        src[3] == RemotePeerIP) {
      return true;
    }
    logLimited(&receiveLogLimits::notFromPeer,
               "Dropping data packet from {}.{}.{}.{}: not the peer's address", src[0], src[1],
               src[2], src[3]);
    return false;
  }
  if (ipVersion == 6) {
    // No IPv6 packet is legitimate on the tunnel; it is counted for the status, not logged.
    packetDrops::count(globals.Drops->IPv6FromPeers);
    return false;
  }
  logLimited(&receiveLogLimits::notIP,
             "Dropping data packet: not an IP packet ({} bytes, version {})", p.size(), ipVersion);
  return false;
}

void Remote::handleControlPacket(const Header& h, lib::AddrPort srcAddr,
                                 std::span<std::uint8_t> buf, std::size_t n) {
  const std::shared_ptr<const remoteConfig> c = conf();
  if (c->ControlCipher == nullptr) {
    logLimited(&receiveLogLimits::noControlCipher, "No control cipher");
    return;
  }
  if (n > buf.size()) return;
  const decryptResult r = c->ControlCipher->Decrypt(buf.first(n), buf.subspan(n));
  if (!r) {
    logLimited(&receiveLogLimits::decryptControl, "Failed to decrypt control packet");
    return;
  }
  if (isReplayed(*c, h.Counter)) {
    logLimited(&receiveLogLimits::duplicateControl, "Dropping control packet as duplicate: {}",
               h.Counter);
    return;
  }
  countReceived();
  // A message that does not parse keeps its counter: a replay of it is a duplicate.
  auto [msg, err] = parseControlMsg(h.SourceIP, srcAddr, r.Plaintext());
  if (err || !msg) {
    logLimited(&receiveLogLimits::parseControl, "Failed to parse control packet: {}", err);
    return;
  }
  // A SYN that a server takes while its link is down adopts the link (after a restart, with the
  // client's unchanged data key): nothing the client sent before it may count from now on, or
  // datagrams recorded earlier, and SYNs that would move the link elsewhere, could be replayed.
  if (c->Server && !c->Up && std::holds_alternative<packetSyn>(msg->Packet)) {
    dupCheck.RefuseUpTo(h.Counter);
  }
  if (!messages.TryPut(std::move(*msg)))
    logLimited(&receiveLogLimits::controlDropped, "Dropping control message");
}

void Remote::HandleLocalDiscoveryPacket(const Header& h, lib::AddrPort srcAddr,
                                        std::span<std::uint8_t> buf, std::size_t n) {
  const std::shared_ptr<const remoteConfig> c = conf();
  if (c->Peer == nullptr || c->Peer->PubSignKey.size() < pubSigningKeySize) {
    logLimited(&receiveLogLimits::noSigningKey, "No signing key for discovery packet.");
    return;
  }
  if (discoveryQueued.load()) return;  // one is waiting already: this one would add nothing
  const std::span<const std::uint8_t> key =
      std::span<const std::uint8_t>(c->Peer->PubSignKey).first(pubSigningKeySize);
  if (n > buf.size() || !verifyLocalDiscoveryPacket(buf.first(n), buf.subspan(n), key)) {
    logLimited(&receiveLogLimits::badSignature, "Invalid signature on discovery packet.");
    return;
  }
  // Announcements carry no counter of the link and never touch the replay window.
  discoveryQueued.store(true);
  if (!messages.TryPut(
          controlMsg{.SrcIP = h.SourceIP, .SrcAddr = srcAddr, .Packet = packetLocalDiscovery{}})) {
    discoveryQueued.store(false);
    logLimited(&receiveLogLimits::discoveryDropped, "Dropping discovery message.");
  }
}

void Remote::HandlePeerUpdate(peerUpdateMsg msg) { messages.Put(std::move(msg)); }

}  // namespace peer
