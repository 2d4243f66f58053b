// ConnReader: the node's inbound path. It reads each datagram of the node's UDP socket and hands
// it, with its unmapped source, to the slot named by the header's source byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "peer/io/udp_socket.hpp"
#include "peer/link/globals.hpp"
#include "peer/wire/header.hpp"

namespace peer {

class ConnReader {
 public:
  ConnReader(Globals globals, udpSocket& socket) : g(std::move(globals)), conn(socket) {}

  // Run handles datagrams forever; a failed read ends the process.
  [[noreturn]] void Run();
  // handleNextPacket dispatches the next datagram: shorter than a header is dropped silently; a
  // v4-mapped source is unmapped. When none is left from the last read, it reads again: the
  // first datagram, waiting for it, and those already queued behind it, up to batchSize, each
  // into a buffer of its own. Datagrams are dispatched one per call, in arrival order.
  void handleNextPacket();

  static constexpr std::size_t batchSize = 32;

 private:
  Globals g;
  udpSocket& conn;
  // Each datagram's buffer holds bufferSize bytes: the slot opens it into the room behind it.
  std::array<std::array<std::uint8_t, bufferSize>, batchSize> bufs{};
  std::array<readResult, batchSize> got{};
  std::size_t next = 0;   // the next datagram of the batch to dispatch
  std::size_t count = 0;  // datagrams in the batch
};

// NewConnReader allocates the reader (its 8192-byte buffers live inside it).
inline std::unique_ptr<ConnReader> NewConnReader(Globals g, udpSocket& conn) {
  return std::make_unique<ConnReader>(std::move(g), conn);
}

}  // namespace peer
