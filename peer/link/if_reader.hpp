// IFReader: the node's outbound path. It reads each IP packet that the host routes into the TUN
// interface and hands it to the slot of the destination address's last byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/base/error.hpp"
#include "peer/link/globals.hpp"
#include "peer/wire/header.hpp"

namespace peer {

class IFReader {
 public:
  explicit IFReader(Globals globals) : g(std::move(globals)) {}

  // Run handles packets forever; a failed read ends the process.
  [[noreturn]] void Run();
  // handleNextPacket reads one packet into buf, finds its slot and calls SendDataTo on it.
  void handleNextPacket(std::span<std::uint8_t> buf);

  // batchSize is how many packets handleNextBatch takes at most: each has an 8192-byte buffer.
  static constexpr std::size_t batchSize = 16;
  using batchBuffers = std::array<std::array<std::uint8_t, bufferSize>, batchSize>;
  // handleNextBatch waits for one packet and takes those already queued behind it (never
  // waiting for one), each into a buffer of its own, hands each to its slot in order, and
  // writes the datagrams they made together, in that order, when no packet is left queued.
  void handleNextBatch(batchBuffers& bufs);
  // readNextPacket is one read of IFace into the whole of buf.
  lib::Result<std::size_t> readNextPacket(std::span<std::uint8_t> buf);
  // parsePacket returns the destination byte of an IPv4 or IPv6 packet, logging and returning
  // nothing for a short packet or another version (nothing, silently, for an empty one).
  std::optional<std::uint8_t> parsePacket(std::span<const std::uint8_t> packet) const;

 private:
  // dispatch hands the packet buf[0, n) to the slot of its destination byte.
  void dispatch(std::span<std::uint8_t> buf, std::size_t n);
  Globals g;
};

inline IFReader NewIFReader(Globals g) { return IFReader(std::move(g)); }

}  // namespace peer
