/*
 * Reads IP packets from an interface in an endless loop and passes each to the remote peer whose
 * index is the last byte of the packet's destination address. Empty, short or non-IP packets are
 * dropped, while a failed read is fatal.
 */
#include "peer/if_reader.hpp"

#include <array>

#include "lib/base/log.hpp"
#include "peer/remote.hpp"

namespace peer {

namespace {

constexpr std::size_t ipv4HeaderSize = 20;
constexpr std::size_t ipv6HeaderSize = 40;
constexpr std::size_t ipv4DestLastByte = 19;  // destination address in bytes 16-19
constexpr std::size_t ipv6DestLastByte = 39;  // destination address in bytes 24-39

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  lib::LogLine("[IFReader] " + fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

void IFReader::Run() {
  // One buffer for the reader's life; a packet leaves the rest of it to the sealing in place.
  std::array<std::uint8_t, bufferSize> buf{};
  for (;;) handleNextPacket(buf);
}

void IFReader::handleNextPacket(std::span<std::uint8_t> buf) {
  lib::Result<std::size_t> n = readNextPacket(buf);
  // Fatalf must not return, because the code below dereferences n.
  if (!n) lib::Fatalf("Failed to read from interface: {}", n.error());
  const std::optional<std::uint8_t> dest = parsePacket(buf.first(*n));
  if (!dest) return;
  (*g.RemotePeers)[*dest].load(std::memory_order_acquire)->SendDataTo(buf, *n);
}

lib::Result<std::size_t> IFReader::readNextPacket(std::span<std::uint8_t> buf) {
  return g.IFace->Read(buf);
}

std::optional<std::uint8_t> IFReader::parsePacket(std::span<const std::uint8_t> packet) const {
  if (packet.empty()) return std::nullopt;
  // The version is the high half of the first byte: 0x45 gives 4, 0x60 gives 6.
  const int ipVersion = packet[0] >> 4;
  switch (ipVersion) {
    case 4:
      // Guarantees that byte 19 exists before it is read.
      if (packet.size() < ipv4HeaderSize) {
        logf("Short IPv4 packet: {}", packet.size());
        return std::nullopt;
      }
      return packet[ipv4DestLastByte];
    case 6:
      if (packet.size() < ipv6HeaderSize) {
        logf("Short IPv6 packet: {}", packet.size());
        return std::nullopt;
      }
      // Likewise, fd00::2a yields 42.
      return packet[ipv6DestLastByte];
    default:
      logf("Invalid IP packet version: {}", ipVersion);
      return std::nullopt;
  }
}

}  // namespace peer
