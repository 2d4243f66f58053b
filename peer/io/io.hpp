// The node's two I/O edges as the peer links see them: the UDP socket and the TUN interface.
// Production wraps the real socket and device; tests put the fakes of peer/io/iotest behind these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/base/addr_port.hpp"
#include "lib/base/error.hpp"

namespace peer {

// sendResult is what a datagram write returns: the bytes written and the error, unchanged.
struct sendResult {
  std::size_t n = 0;
  lib::Error err;
};

// outDatagram is one datagram of a batch write: its bytes and its destination.
struct outDatagram {
  std::span<const std::uint8_t> b;
  lib::AddrPort addr;
};

// udpConn is the node's one UDP socket. WriteTo sends b as one datagram to addr. Callers
// serialise writes (SendUDP of Globals); implementations need no lock of their own.
class udpConn {
 public:
  virtual ~udpConn() = default;
  virtual sendResult WriteTo(std::span<const std::uint8_t> b, lib::AddrPort addr) = 0;
  // WriteBatch sends the datagrams in order, each as WriteTo would, and puts each one's result
  // at its index in results (which holds as many). A socket may do it in one system call.
  virtual void WriteBatch(std::span<const outDatagram> d, std::span<sendResult> results) {
    for (std::size_t i = 0; i < d.size(); ++i) results[i] = WriteTo(d[i].b, d[i].addr);
  }
};

// tunDevice is the TUN interface: one IP packet per Read and per Write. The interface reader
// is the only reader; the UDP reader is the only writer.
class tunDevice {
 public:
  virtual ~tunDevice() = default;
  // Read fills buf with one packet and returns its length.
  virtual lib::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // TryRead is Read without waiting: nothing when no packet is queued. A device that cannot
  // tell always answers nothing.
  virtual lib::Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buf) {
    (void)buf;
    return std::optional<std::size_t>();
  }
  // Write writes one packet.
  virtual lib::Error Write(std::span<const std::uint8_t> packet) = 0;
  virtual lib::Error Close() = 0;
};

}  // namespace peer
