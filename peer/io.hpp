// The node's two I/O edges as the peer links see them: the UDP socket and the TUN interface.
// Production wraps the real socket and device; tests put fakes from peer/peertest behind these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/addr_port.hpp"
#include "lib/base/error.hpp"

namespace peer {

// sendResult is what a datagram write returns: the bytes written and the error, unchanged.
struct sendResult {
  std::size_t n = 0;
  lib::Error err;
};

// udpConn is the node's one UDP socket. WriteTo sends b as one datagram to addr. Callers
// serialise writes (SendUDP of Globals); implementations need no lock of their own.
class udpConn {
 public:
  virtual ~udpConn() = default;
  virtual sendResult WriteTo(std::span<const std::uint8_t> b, lib::AddrPort addr) = 0;
};

// tunDevice is the TUN interface: one IP packet per Read and per Write. The interface reader
// is the only reader; the UDP reader is the only writer.
class tunDevice {
 public:
  virtual ~tunDevice() = default;
  // Read fills buf with one packet and returns its length.
  virtual lib::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Write writes one packet.
  virtual lib::Error Write(std::span<const std::uint8_t> packet) = 0;
  virtual lib::Error Close() = 0;
};

}  // namespace peer
