/*
 * Turns batches read from the UDP socket into single calls on the slots. The buffers are refilled
 * only after the whole batch was dispatched, so a read never overwrites a datagram still waiting.
 */
#include "peer/link/conn_reader.hpp"

#include "lib/base/log.hpp"
#include "peer/link/remote.hpp"

namespace peer {

void ConnReader::Run() {
  for (;;) handleNextPacket();
}

void ConnReader::handleNextPacket() {
  if (next == count) {
    std::array<std::span<std::uint8_t>, batchSize> views;
    for (std::size_t i = 0; i < batchSize; ++i) views[i] = bufs[i];
    lib::Result<std::size_t> r = conn.ReadBatch(views, got);
    if (!r.ok()) lib::Fatalf("Failed to read from UDP port: {}", r.error());
    next = 0;
    count = *r;
  }
  // Advanced before the length check, so a short datagram is used up and not met again.
  const std::size_t i = next++;
  std::span<std::uint8_t> buf = bufs[i];
  const std::size_t n = got[i].n;
  if (n < headerSize) return;
  // IPv4 senders arrive v4-mapped on the dual-stack socket; the slots compare plain IPv4.
  const lib::AddrPort src = got[i].from.Unmap();
  const Header h = parseHeader(buf);
  (*g.RemotePeers)[h.SourceIP].load(std::memory_order_acquire)->HandlePacket(h, src, buf, n);
}

}  // namespace peer
