// The node's UDP socket: one dual-stack IPv6 socket bound to all local addresses on the local
// peer's port. IPv4 senders arrive v4-mapped; ReadFrom reports them as they arrive and the UDP
// reader unmaps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/base/addr_port.hpp"
#include "lib/base/error.hpp"
#include "peer/io/io.hpp"

namespace peer {

inline constexpr int socketBufferBytes = 8 << 20;  // requested for receiving and for sending

// readResult is one received datagram: its length and its source as the socket reported it.
struct readResult {
  std::size_t n = 0;
  lib::AddrPort from;
};

class udpSocket final : public udpConn {
 public:
  // Listen binds [::]:port (0: a port the system chooses), accepting IPv4 as well where the host
  // allows it, and requests 8 MiB receive and send buffers (failures of those are ignored).
  static lib::Result<std::unique_ptr<udpSocket>> Listen(std::uint16_t port);
  ~udpSocket() override;
  udpSocket(const udpSocket&) = delete;
  udpSocket& operator=(const udpSocket&) = delete;

  // WriteTo sends b as one datagram; an IPv4 destination is sent v4-mapped.
  sendResult WriteTo(std::span<const std::uint8_t> b, lib::AddrPort addr) override;
  // WriteBatch sends the datagrams with sendmmsg, in order; one that fails gets its error and
  // the rest are still sent.
  void WriteBatch(std::span<const outDatagram> d, std::span<sendResult> results) override;
  // ReadFrom waits for one datagram of up to buf.size() bytes.
  lib::Result<readResult> ReadFrom(std::span<std::uint8_t> buf);
  // ReadBatch waits for one datagram and takes, in arrival order, those already queued behind
  // it: datagram i goes into bufs[i] (up to its size) and out[i]; no more than bufs.size() of
  // them (at most maxBatch), never waiting for a second one. Returns how many it took.
  static constexpr std::size_t maxBatch = 64;
  lib::Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                     std::span<readResult> out);
  // LocalPort is the bound port.
  std::uint16_t LocalPort() const;
  int fd() const { return sock; }

 private:
  explicit udpSocket(int fd) : sock(fd) {}
  int sock;
};

}  // namespace peer
