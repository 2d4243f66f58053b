// ConnReader: the node's inbound path. It reads each datagram of the node's UDP socket and hands
// it, with its unmapped source, to the slot named by the header's source byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "peer/globals.hpp"
#include "peer/header.hpp"
#include "peer/udp_socket.hpp"

namespace peer {

class ConnReader {
 public:
  ConnReader(Globals globals, udpSocket& socket) : g(std::move(globals)), conn(socket) {}

  // Run handles datagrams forever; a failed read ends the process.
  [[noreturn]] void Run();
  // handleNextPacket reads one datagram into buf and dispatches it: shorter than a header is
  // dropped silently; a v4-mapped source is unmapped.
  void handleNextPacket();

 private:
  Globals g;
  udpSocket& conn;
  std::array<std::uint8_t, bufferSize> buf{};
};

// NewConnReader allocates the reader (its 8192-byte buffer lives inside it).
inline std::unique_ptr<ConnReader> NewConnReader(Globals g, udpSocket& conn) {
  return std::make_unique<ConnReader>(std::move(g), conn);
}

}  // namespace peer
