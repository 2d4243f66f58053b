// Temporary stand-ins for the node's I/O (TUN, UDP socket, readers, multicast) until their
// sources are merged; every one fails or waits, so start-up stops at the interface.
#include <chrono>
#include <thread>

#include "peer/main.hpp"
#include "peer/multicast.hpp"
#include "peer/tun.hpp"

namespace peer {

lib::Result<std::unique_ptr<tunDevice>> openInterface(std::span<const std::uint8_t>, std::uint8_t,
                                                      std::string_view) {
  return lib::Error::New("TUN interface not available in this build");
}

lib::Result<std::unique_ptr<udpSocket>> udpSocket::Listen(std::uint16_t) {
  return lib::Error::New("UDP socket not available in this build");
}
udpSocket::~udpSocket() = default;
sendResult udpSocket::WriteTo(std::span<const std::uint8_t>, lib::AddrPort) {
  return {.n = 0, .err = lib::Error::New("UDP socket not available in this build")};
}

void IFReader::Run() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
void ConnReader::Run() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
void RunMCWriter(std::uint8_t, std::span<const std::uint8_t>) {}
void RunMCReader(Globals) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace peer
