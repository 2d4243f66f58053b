// IFReader: the node's outbound path. It reads each IP packet that the host routes into the TUN
// interface and hands it to the slot of the destination address's last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/base/error.hpp"
#include "peer/globals.hpp"

namespace peer {

class IFReader {
 public:
  explicit IFReader(Globals globals) : g(std::move(globals)) {}

  // Run reads packets into one 8192-byte buffer forever; a failed read ends the process.
  [[noreturn]] void Run();
  // handleNextPacket reads one packet into buf, finds its slot and calls SendDataTo on it.
  void handleNextPacket(std::span<std::uint8_t> buf);
  // readNextPacket is one read of IFace into the whole of buf.
  lib::Result<std::size_t> readNextPacket(std::span<std::uint8_t> buf);
  // parsePacket returns the destination byte of an IPv4 or IPv6 packet, logging and returning
  // nothing for a short packet or another version (nothing, silently, for an empty one).
  std::optional<std::uint8_t> parsePacket(std::span<const std::uint8_t> packet) const;

 private:
  Globals g;
};

inline IFReader NewIFReader(Globals g) { return IFReader(std::move(g)); }

}  // namespace peer
