// Globals: the record that every node component holds a copy of. Copies are cheap and share
// everything: the reference fields point into one globalsStorage that NewGlobals fills and that
// lives as long as the process (in tests, as long as the test's node).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "lib/base/addr_port.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/log_limit.hpp"
#include "peer/io/io.hpp"
#include "peer/link/local_config.hpp"

namespace peer {

class Remote;
class relayHandler;
class pubAddrStore;

// receiveLogLimits bound the log lines that datagrams from outside can cause, one limit per kind
// for the whole node: a flood of bogus datagrams gives at most ten lines a second of each kind
// and a count of the rest (lib::LogLimit).
struct receiveLogLimits {
  explicit receiveLogLimits(const lib::Clock& c)
      : unknownStream(c),
        decryptData(c),
        duplicateData(c),
        notFromPeer(c),
        notIP(c),
        interfaceWrite(c),
        forward(c),
        noControlCipher(c),
        decryptControl(c),
        duplicateControl(c),
        parseControl(c),
        controlDropped(c),
        noSigningKey(c),
        badSignature(c),
        discoveryDropped(c),
        junkDiscovery(c) {}
  lib::LogLimit unknownStream, decryptData, duplicateData, notFromPeer, notIP, interfaceWrite,
      forward, noControlCipher, decryptControl, duplicateControl, parseControl, controlDropped,
      noSigningKey, badSignature, discoveryDropped, junkDiscovery;

  // Flush logs the counts of every kind whose second ended with lines suppressed; the node
  // calls it once a second.
  void Flush();
};

inline constexpr std::size_t remotePeerCount = 256;  // one slot per address byte 0-255

// remotePeerCells are the 256 slots. Each cell is written once in NewGlobals, before any task
// runs, and only loaded afterwards.
using remotePeerCells = std::array<std::atomic<Remote*>, remotePeerCount>;

// packetDrops counts the packets the node drops without a log line, for the status file. The
// tunnel carries IPv4 only: the interface's MTU of 1200 is below the 1280 that IPv6 needs, so no
// IPv6 packet is legitimate, from a peer or from the interface.
struct packetDrops {
  std::atomic<std::uint64_t> IPv6FromPeers{0};
  std::atomic<std::uint64_t> IPv6FromInterface{0};

  static void count(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
};

// Globals is set once during start-up and never changed; every field of a copy reads the same
// shared objects. LocalConfig is embedded, so its fields are reached directly (g.LocalPeerIP).
struct Globals : LocalConfig {
  std::uint16_t StartupCount = 0;  // this run's start-up count, already raised and stored
  lib::AddrPort LocalAddr;         // the local peer's public address and port; zero when none
  bool LocalAddrValid = false;     // LocalAddr holds an address

  remotePeerCells* RemotePeers = nullptr;
  pubAddrStore* PubAddrs = nullptr;
  relayHandler* RelayHandler = nullptr;
  // LocalRelay tells whether the local peer's record carries the Relay flag: only then does the
  // node forward datagrams between two other peers. The hub poller sets it from each network
  // state it applies.
  std::atomic<bool>* LocalRelay = nullptr;
  packetDrops* Drops = nullptr;

  // SendUDP is the only way to the node's UDP socket: one datagram per call, written under the
  // node's send lock and nothing else done under it. It neither logs nor retries.
  std::function<sendResult(std::span<const std::uint8_t>, lib::AddrPort)> SendUDP;
  // SendUDPBatch writes several datagrams, in order, under one hold of the send lock, and puts
  // each one's result at its index in the results (as many as datagrams). The interface reader
  // uses it for the packets it found queued together.
  std::function<void(std::span<const outDatagram>, std::span<sendResult>)> SendUDPBatch;
  tunDevice* IFace = nullptr;
  // NewTraceID returns the next trace ID: StartupCount * 2^48 + 2 first, then one more each call.
  std::function<std::uint64_t()> NewTraceID;

  // Clock is the node's time source: the state machines, probes and address store read it.
  const lib::Clock* Clock = nullptr;
  // LogLimits bound the receive path's log lines; null (a bare Globals of a test) logs all.
  receiveLogLimits* LogLimits = nullptr;
};

// globalsStorage owns the objects that Globals copies refer to. Create one, pass it to
// NewGlobals once, and keep it for as long as any copy or Remote is in use.
class globalsStorage {
 public:
  globalsStorage();
  ~globalsStorage();
  globalsStorage(const globalsStorage&) = delete;
  globalsStorage& operator=(const globalsStorage&) = delete;

 private:
  friend Globals NewGlobals(globalsStorage&, const LocalConfig&, std::uint16_t, lib::AddrPort,
                            udpConn&, tunDevice&, const lib::Clock&);

  std::unique_ptr<pubAddrStore> pubAddrs;
  std::unique_ptr<relayHandler> relays;
  std::unique_ptr<receiveLogLimits> logLimits;
  remotePeerCells cells{};
  std::array<std::unique_ptr<Remote>, remotePeerCount> remotes;
  std::mutex sendLock;
  std::atomic<std::uint64_t> traceID{0};
  std::atomic<bool> localRelay{false};
  packetDrops drops;
};

// NewGlobals builds the node's Globals into storage: the address store from localAddr, the
// relay handler, SendUDP over conn, the trace counter at startupCount * 2^48 + 1, and then the
// 256 Remotes in byte order, each given a copy of the finished Globals.
Globals NewGlobals(globalsStorage& storage, const LocalConfig& localConfig,
                   std::uint16_t startupCount, lib::AddrPort localAddr, udpConn& conn,
                   tunDevice& iface, const lib::Clock& clock = lib::SystemClock());

}  // namespace peer
