#include "peer/link/multicast.hpp"

#include <thread>

#include "lib/base/log.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/local_discovery.hpp"

namespace peer {

void RunMCWriter(std::uint8_t localIP, std::span<const std::uint8_t> signingKey,
                 std::chrono::steady_clock::duration interval) {
  lib::Result<localDiscoveryPacket> pkt = createLocalDiscoveryPacket(localIP, signingKey);
  if (!pkt.ok()) {
    // Only a damaged config.json holds such a key. Announcing is the one thing it stops; the
    // links, the relays and listening for the other nodes go on.
    lib::Logf("[MCWriter] Cannot sign announcements: {}; this node will not announce itself",
              pkt.error());
    return;
  }
  lib::Result<std::unique_ptr<multicastSocket>> s = multicastSocket::Open();
  if (!s.ok()) lib::Fatalf("[MCWriter] Failed to bind to multicast address: {}", s.error());
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += interval;
    std::this_thread::sleep_until(next);
    mcBroadcast(**s, *pkt);
  }
}

void mcBroadcast(multicastSocket& s, std::span<const std::uint8_t> announcement) {
  lib::Logf("[MCWriter] Broadcasting on {}...", multicastAddr);
  if (lib::Error err = s.WriteTo(announcement, multicastAddr)) {
    lib::Logf("[MCWriter] Failed to write multicast: {}", err);
  }
}

void RunMCReader(Globals g) {
  for (;;) {
    runMCReaderInner(g);
    std::this_thread::sleep_for(mcReaderPause);
  }
}

void runMCReaderInner(Globals g, std::chrono::steady_clock::duration readDeadline) {
  lib::Result<std::unique_ptr<multicastSocket>> s = multicastSocket::Open();
  if (!s.ok()) {
    lib::Logf("[MCReader] Failed to bind to multicast address: {}", s.error());
    return;
  }
  // The tail of the buffer behind a datagram is the slot's scratch room for the signature check.
  std::array<std::uint8_t, bufferSize> buf{};
  std::vector<ifaceNet> nets = localIPv4Nets();
  auto netsReadAt = std::chrono::steady_clock::now();
  for (;;) {
    lib::Result<mcReadResult> r = (*s)->ReadFrom(buf, readDeadline);
    if (!r.ok()) {
      lib::Logf("[MCReader] Failed to read from UDP port): {}", r.error());
      return;
    }
    if (r->to != multicastAddr.addr) continue;  // sent to the port by unicast
    if (!isLANAnnouncement(*r, nets)) {
      // An interface may have got its address since the list was read.
      const auto now = std::chrono::steady_clock::now();
      if (now - netsReadAt < std::chrono::seconds(1)) continue;
      nets = localIPv4Nets();
      netsReadAt = now;
      if (!isLANAnnouncement(*r, nets)) continue;
    }
    const std::optional<Header> h = headerFromLocalDiscoveryPacket(std::span(buf).first(r->n));
    if (!h) {
      if (g.LogLimits == nullptr) {
        lib::LogLine("[MCReader] Failed to open discovery packet?");
      } else {
        g.LogLimits->junkDiscovery.Logf([](const std::string& l) { lib::LogLine(l); },
                                        "[MCReader] Failed to open discovery packet?");
      }
      continue;
    }
    (*g.RemotePeers)[h->SourceIP]
        .load(std::memory_order_acquire)
        ->HandleLocalDiscoveryPacket(*h, r->from, buf, r->n);
  }
}

}  // namespace peer
