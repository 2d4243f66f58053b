// Remote: the node's endpoint for one peer address byte. It seals and sends the peer's packets
// (directly or through the current relay), opens what the peer sends (replay window, TUN,
// forwarding as relay), queues input for the slot's link state machine, and publishes the
// link's snapshot, remoteConfig, which every task reads with one atomic load.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "lib/base/addr_port.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/log.hpp"
#include "m/peer.hpp"
#include "peer/link/bounded_queue.hpp"
#include "peer/link/globals.hpp"
#include "peer/link/snapshot_cell.hpp"
#include "peer/wire/cipher.hpp"
#include "peer/wire/control.hpp"
#include "peer/wire/dup_check.hpp"
#include "peer/wire/header.hpp"

namespace peer {

// remoteConfig is the immutable snapshot of one link. The zero value stands for a slot without
// a peer. Only the slot's state machine publishes snapshots, and it sets Up only on one that
// has a Peer, a ControlCipher and a DataCipher. Every field has an initializer, so designated
// initializers may leave any of them out.
struct remoteConfig {
  bool Up = false;      // the link is established; data may be sent
  bool Server = false;  // this node plays the server role; false: client or no role yet
  bool Direct = false;  // packets go straight to DirectAddr; false: through the current relay
  lib::AddrPort DirectAddr{};  // used only while Direct
  std::shared_ptr<const controlCipher> ControlCipher{};
  std::shared_ptr<const dataCipher> DataCipher{};
  std::shared_ptr<const m::Peer> Peer{};  // as the hub last reported it

  // CanRelay: other peers' traffic may go through this link (up, direct, peer marked relay).
  bool CanRelay() const { return Up && Direct && Peer != nullptr && Peer->Relay; }
};

// peerUpdateMsg carries the peer's new record, or null when the network has no peer at the
// slot's byte. The hub poller sends it.
struct peerUpdateMsg {
  std::shared_ptr<const m::Peer> Peer{};
};

// pingTimerMsg is one tick of the state machine's ping timer.
struct pingTimerMsg {};

// fsmMsg is everything a slot's state machine receives.
using fsmMsg = std::variant<peerUpdateMsg, pingTimerMsg, controlMsg>;

inline constexpr std::size_t messagesCapacity = 8;

// peerKeyBytes is a peer's Curve25519 public key, which names the peer's keys in the replay
// floors that outlive a run.
inline constexpr std::size_t peerKeySize = 32;
using peerKeyBytes = std::array<std::uint8_t, peerKeySize>;

// Where the receive path finds an IP packet's source: bytes 12-15 of the 20-byte IPv4 header,
// bytes 8-23 of the 40-byte IPv6 header.
inline constexpr std::size_t ipv4HeaderSize = 20;
inline constexpr std::size_t ipv4SourceOffset = 12;
inline constexpr std::size_t ipv6HeaderSize = 40;
inline constexpr std::size_t ipv6SourceOffset = 8;

// Buffers: every packet operation takes (buf, n), where the first n bytes of buf hold the
// packet and the rest of buf is room. Sealing writes the datagram into the room right behind
// the plaintext; opening writes the plaintext right behind the datagram. With bufferSize bytes
// and the 1200-byte MTU a packet, its sealed form and a relay wrapping fit in one buffer.
class Remote {
 public:
  // newRemote: a fresh replay window, an empty queue, sendCounter at StartupCount * 2^48 + 1,
  // and the zero snapshot.
  Remote(Globals g, std::uint8_t remotePeerIP);
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  const Globals globals;
  const std::uint8_t RemotePeerIP;

  // conf returns the current snapshot (never null). Read it once per operation.
  std::shared_ptr<const remoteConfig> conf() const { return config.load(); }
  // updateConf publishes c; only the slot's state machine calls it. Reports the CanRelay edges
  // to the relay handler: Add when it turns true, Remove when it turns false.
  void updateConf(const remoteConfig& c);

  // SendDataTo seals the IP packet buf[0, n) for this peer and sends it, directly or through
  // the current relay. Called by the interface reader.
  void SendDataTo(std::span<std::uint8_t> buf, std::size_t n);
  // HandlePacket takes a datagram buf[0, n) from this peer (h is its parsed header, srcAddr its
  // UDP source, unmapped) and runs the data or control path. Called by the UDP reader only.
  void HandlePacket(const Header& h, lib::AddrPort srcAddr, std::span<std::uint8_t> buf,
                    std::size_t n);
  // HandleLocalDiscoveryPacket checks an announcement buf[0, n) claiming this peer's byte and
  // queues it for the state machine. Called by the multicast reader.
  void HandleLocalDiscoveryPacket(const Header& h, lib::AddrPort srcAddr,
                                  std::span<std::uint8_t> buf, std::size_t n);
  // DiscoveryTaken tells that the state machine took the queued announcement: the next one
  // may be queued. At most one announcement waits in the queue, so a flood of them (anyone on
  // the LAN can replay one) never crowds out control messages and ticks, and costs no signature
  // check while one waits.
  void DiscoveryTaken() { discoveryQueued.store(false); }
  // HandlePeerUpdate queues msg, waiting for room. Called by the hub poller.
  void HandlePeerUpdate(peerUpdateMsg msg);

  // sendControl seals the control message buf[0, n) with conf and sends it directly or through
  // the relay; it does not require Up. The state machine passes the snapshot it just published.
  void sendControl(const remoteConfig& conf, std::span<std::uint8_t> buf, std::size_t n);
  // sendControlToAddr seals buf[0, n) with the current snapshot and sends it to addr, never
  // through a relay (probes).
  void sendControlToAddr(std::span<std::uint8_t> buf, std::size_t n, lib::AddrPort addr);
  // relayData wraps the sealed datagram buf[0, n), destined for peer toIP, in this link's data
  // seal and sends it to this peer, the relay. Called on the relay's slot by other slots.
  void relayData(std::uint8_t toIP, std::span<std::uint8_t> buf, std::size_t n);
  // forwardPacket passes a relayed inner datagram on to this peer unchanged. Called on the
  // destination's slot by the receive path of the source's slot.
  void forwardPacket(std::span<const std::uint8_t> data);

  // logf writes one line: the slot's byte ("%03d"), the peer's name right-aligned in 30
  // characters and ": ", the role, path and state columns, then the message.
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    logLine(fmt::format(f, std::forward<Args>(args)...));
  }
  void logLine(std::string_view msg) const;
  // logLimited is logf for lines that datagrams from outside cause: bounded per kind for the
  // whole node (Globals::LogLimits).
  template <class... Args>
  void logLimited(lib::LogLimit receiveLogLimits::*kind, fmt::format_string<Args...> f,
                  Args&&... args) const {
    if (globals.LogLimits == nullptr) {
      logf(f, std::forward<Args>(args)...);
      return;
    }
    (globals.LogLimits->*kind)
        .Logf([this](const std::string& m) { logLine(m); }, f, std::forward<Args>(args)...);
  }

  // messages is the state machine's input; it is the only consumer.
  boundedQueue<fsmMsg, messagesCapacity> messages;

  // Received is how many datagrams of this peer have passed the cipher and the replay window
  // so far. The status writer samples it once a second to tell when the peer was last heard.
  std::uint64_t Received() const { return received.load(std::memory_order_relaxed); }

  // linkCounts is what went through the tunnel for this peer since the node started: the IP
  // packets sealed and handed to the socket for it (directly or through the relay), and those
  // it sent that opened, passed the replay window and the source check and went to the TUN.
  // Bytes are the IP packets' own sizes, without header, tag or relay wrapping.
  struct linkCounts {
    std::uint64_t TxBytes = 0;
    std::uint64_t TxPackets = 0;
    std::uint64_t RxBytes = 0;
    std::uint64_t RxPackets = 0;
    bool operator==(const linkCounts&) const = default;
  };
  // Counts samples the four counters from any task; each is exact, the four need not be of one
  // instant.
  linkCounts Counts() const;
  // LastHandshake is when the link's last handshake completed (the client took an ACK of its
  // SYN series, the server took a SYN), by the clock's monotonic reading; none before the first.
  std::optional<lib::Clock::time_point> LastHandshake() const;
  // markHandshake records a completed handshake at t. The slot's state machine calls it.
  void markHandshake(lib::Clock::time_point t) {
    lastHandshake.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // replayFloor is the highest counter this slot accepted from its peer, with the peer's public
  // key it was accepted under, as the counter store keeps it across restarts. Counter 0 means
  // none.
  struct replayFloor {
    peerKeyBytes Key{};
    std::uint64_t Counter = 0;
  };
  // AcceptedFloor samples the highest counter accepted so far and its key, from any task; none
  // while nothing was accepted under a known key or while the UDP reader is changing them.
  std::optional<replayFloor> AcceptedFloor() const;
  // RestoreFloor makes the replay window refuse every counter up to f.Counter, as long as the
  // peer keeps the key f.Key: the first datagram that opens under another key starts a fresh
  // window. Start-up calls it before any task runs, with what the counter store kept of the
  // previous run.
  void RestoreFloor(const replayFloor& f);

 private:
  // encryptData seals buf[0, n) as a data packet for destIP with conf's data cipher, into the
  // room behind it, and returns the datagram (empty when there is no room).
  std::span<std::uint8_t> encryptData(const remoteConfig& conf, std::uint8_t destIP,
                                      std::span<std::uint8_t> buf, std::size_t n);
  std::span<std::uint8_t> encryptControl(const remoteConfig& conf, std::span<std::uint8_t> buf,
                                         std::size_t n);
  void sendUDP(std::span<const std::uint8_t> b, lib::AddrPort addr);
  void handleDataPacket(const Header& h, std::span<std::uint8_t> buf, std::size_t n);
  // isPacketFromPeer reports whether the opened data packet p is an IP packet whose source is
  // this peer: an IPv4 packet from the network's address with this slot's byte. It logs the
  // packets it refuses, except IPv6 ones, which it counts (packetDrops).
  bool isPacketFromPeer(std::span<const std::uint8_t> p) const;
  void handleControlPacket(const Header& h, lib::AddrPort srcAddr, std::span<std::uint8_t> buf,
                           std::size_t n);

  // countReceived adds one to received. The UDP reader is its only writer, so a relaxed load
  // and store do: no read-modify-write, no lock, no allocation on the packet path.
  void countReceived() {
    received.store(received.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // countSent and countDelivered add one IP packet of n bytes to the data counters.
  void countSent(std::size_t n) {
    txBytes.fetch_add(n, std::memory_order_relaxed);
    txPackets.fetch_add(1, std::memory_order_relaxed);
  }
  void countDelivered(std::size_t n) {
    rxBytes.store(rxBytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    rxPackets.store(rxPackets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // isReplayed runs the replay window for a datagram of conf's peer that opened: a first
  // datagram under another peer key than the window's starts a fresh window (the peer's
  // counters start over with its keys); then IsDup, and for an accepted counter the highest one
  // is published for AcceptedFloor. It returns whether the datagram is a duplicate.
  bool isReplayed(const remoteConfig& conf, std::uint64_t counter);

  peer::dupCheck dupCheck;  // used only by the UDP reader's task
  // The key of the peer whose counters the window holds, and the highest one it accepted;
  // written only by the UDP reader (and before any task by RestoreFloor). floorTag mirrors the
  // key's first 8 bytes for AcceptedFloor, 0 while no key is known; AcceptedFloor reads tag,
  // counter, tag and gives up when the tag moved in between.
  peerKeyBytes windowKey{};
  bool windowKeyKnown = false;
  std::uint64_t highest = 0;
  std::atomic<std::uint64_t> floorTag{0};
  std::atomic<std::uint64_t> floorCounter{0};
  std::atomic<std::uint64_t> received{0};
  // The data counters: relaxed increments, no lock, nothing allocated. Sending may run on more
  // than one task (the interface reader, tests), so tx takes a read-modify-write; rx has the UDP
  // reader as its only writer. Each pair has a cache line of its own, away from the other
  // task's.
  alignas(64) std::atomic<std::uint64_t> txBytes{0};
  std::atomic<std::uint64_t> txPackets{0};
  alignas(64) std::atomic<std::uint64_t> rxBytes{0};
  std::atomic<std::uint64_t> rxPackets{0};
  // The clock's monotonic reading of the last handshake (time_since_epoch().count()); 0 never.
  alignas(64) std::atomic<lib::Clock::duration::rep> lastHandshake{0};
  std::atomic<bool> discoveryQueued{false};
  std::atomic<std::uint64_t> sendCounter;
  snapshotCell<remoteConfig> config;  // never empty; written by the state machine only
};

}  // namespace peer
