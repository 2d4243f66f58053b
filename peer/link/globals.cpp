#include "peer/link/globals.hpp"

#include "lib/base/log.hpp"
#include "peer/link/pub_addr_store.hpp"
#include "peer/link/relay_handler.hpp"
#include "peer/link/remote.hpp"

namespace peer {

globalsStorage::globalsStorage() = default;
globalsStorage::~globalsStorage() = default;

void receiveLogLimits::Flush() {
  const auto sink = [](const std::string& line) { lib::LogLine(line); };
  for (lib::LogLimit* l :
       {&unknownStream, &decryptData, &duplicateData, &notFromPeer, &notIP, &interfaceWrite,
        &forward, &noControlCipher, &decryptControl, &duplicateControl, &parseControl,
        &controlDropped, &noSigningKey, &badSignature, &discoveryDropped, &junkDiscovery}) {
    l->Flush(sink);
  }
}

Globals NewGlobals(globalsStorage& storage, const LocalConfig& localConfig,
                   std::uint16_t startupCount, lib::AddrPort localAddr, udpConn& conn,
                   tunDevice& iface, const lib::Clock& clock) {
  Globals g;
  static_cast<LocalConfig&>(g) = localConfig;
  g.StartupCount = startupCount;
  g.LocalAddr = localAddr;
  g.LocalAddrValid = localAddr.IsValid();
  g.Clock = &clock;

  storage.pubAddrs = std::make_unique<pubAddrStore>(localAddr, clock);
  storage.relays = std::make_unique<relayHandler>();
  g.PubAddrs = storage.pubAddrs.get();
  g.RelayHandler = storage.relays.get();
  storage.logLimits = std::make_unique<receiveLogLimits>(clock);
  g.LogLimits = storage.logLimits.get();

  // The lock covers the write alone: callers seal before and log after.
  g.SendUDP = [lock = &storage.sendLock, c = &conn](std::span<const std::uint8_t> b,
                                                    lib::AddrPort addr) {
    std::lock_guard l(*lock);
    return c->WriteTo(b, addr);
  };
  g.SendUDPBatch = [lock = &storage.sendLock, c = &conn](std::span<const outDatagram> d,
                                                         std::span<sendResult> results) {
    std::lock_guard l(*lock);
    c->WriteBatch(d, results);
  };
  g.IFace = &iface;
  g.LocalRelay = &storage.localRelay;
  g.Drops = &storage.drops;

  // Every run's trace IDs lie above those of earlier runs: the start-up count is their top 16
  // bits.
  storage.traceID.store(std::uint64_t{startupCount} << 48 | 1, std::memory_order_relaxed);
  g.NewTraceID = [counter = &storage.traceID] {
    return counter->fetch_add(1, std::memory_order_relaxed) + 1;
  };

  for (std::atomic<Remote*>& cell : storage.cells) cell.store(nullptr, std::memory_order_relaxed);
  g.RemotePeers = &storage.cells;

  // Only now the slots: each gets a copy of the finished Globals, whose RemotePeers are the
  // cells being filled here, so every slot finds the others through them.
  for (std::size_t ip = 0; ip < remotePeerCount; ++ip) {
    storage.remotes[ip] = std::make_unique<Remote>(g, static_cast<std::uint8_t>(ip));
    storage.cells[ip].store(storage.remotes[ip].get(), std::memory_order_release);
  }
  return g;
}

}  // namespace peer
