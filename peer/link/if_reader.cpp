#include "peer/link/if_reader.hpp"

#include <array>
#include <memory>

#include "lib/base/log.hpp"
#include "peer/link/remote.hpp"
#include "peer/link/send_batch.hpp"

namespace peer {

namespace {

constexpr std::size_t ipv4DestLastByte = 19;  // destination address in bytes 16-19

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  lib::LogLine("[IFReader] " + fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

void IFReader::Run() {
  // Buffers for the reader's life; a packet leaves the rest of its buffer to the sealing.
  auto bufs = std::make_unique<batchBuffers>();
  for (;;) handleNextBatch(*bufs);
}

void IFReader::handleNextPacket(std::span<std::uint8_t> buf) {
  lib::Result<std::size_t> n = readNextPacket(buf);
  if (!n.ok()) lib::Fatalf("Failed to read from interface: {}", n.error());
  dispatch(buf, *n);
}

void IFReader::handleNextBatch(batchBuffers& bufs) {
  sendBatch batch(g);
  sendBatch::scope open(batch);
  handleNextPacket(bufs[0]);
  // Only what the host has already queued joins the batch: the first packet waits for the
  // reads and seals of those behind it, never for the host.
  for (std::size_t i = 1; i < batchSize; ++i) {
    lib::Result<std::optional<std::size_t>> n = g.IFace->TryRead(bufs[i]);
    if (!n.ok()) lib::Fatalf("Failed to read from interface: {}", n.error());
    if (!*n) break;
    dispatch(bufs[i], **n);
  }
}

void IFReader::dispatch(std::span<std::uint8_t> buf, std::size_t n) {
  const std::optional<std::uint8_t> dest = parsePacket(buf.first(n));
  if (!dest) return;
  (*g.RemotePeers)[*dest].load(std::memory_order_acquire)->SendDataTo(buf, n);
}

lib::Result<std::size_t> IFReader::readNextPacket(std::span<std::uint8_t> buf) {
  return g.IFace->Read(buf);
}

std::optional<std::uint8_t> IFReader::parsePacket(std::span<const std::uint8_t> packet) const {
  if (packet.empty()) return std::nullopt;
  const int ipVersion = packet[0] >> 4;
  switch (ipVersion) {
    case 4:
      if (packet.size() < ipv4HeaderSize) {
        logf("Short IPv4 packet: {}", packet.size());
        return std::nullopt;
      }
      return packet[ipv4DestLastByte];
    case 6:
      // The tunnel carries IPv4 only (the MTU is below IPv6's minimum): counted, not logged.
      packetDrops::count(g.Drops->IPv6FromInterface);
      return std::nullopt;
    default:
      logf("Invalid IP packet version: {}", ipVersion);
      return std::nullopt;
  }
}

}  // namespace peer
