#include "peer/conn_reader.hpp"

#include "lib/base/log.hpp"
#include "peer/remote.hpp"

namespace peer {

void ConnReader::Run() {
  for (;;) handleNextPacket();
}

void ConnReader::handleNextPacket() {
  lib::Result<readResult> r = conn.ReadFrom(buf);
  if (!r) lib::Fatalf("Failed to read from UDP port: {}", r.error());
  const std::size_t n = r->n;
  if (n < headerSize) return;
  // IPv4 senders arrive v4-mapped on the dual-stack socket; the slots compare plain IPv4.
  const lib::AddrPort src = r->from.Unmap();
  const Header h = parseHeader(buf);
  (*g.RemotePeers)[h.SourceIP].load(std::memory_order_acquire)->HandlePacket(h, src, buf, n);
}

}  // namespace peer
