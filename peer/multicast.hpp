// Local discovery on the LAN: a node whose peer has no public address announces itself every 16
// seconds on 224.0.0.157:4560 and listens for the announcements of the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "lib/base/addr_port.hpp"
#include "lib/base/error.hpp"
#include "peer/globals.hpp"

namespace peer {

inline const lib::AddrPort multicastAddr{lib::Addr::V4(224, 0, 0, 157), 4560};
inline constexpr auto mcWriteInterval = std::chrono::seconds(16);
inline constexpr auto mcReadDeadline = std::chrono::seconds(32);
inline constexpr auto mcReaderPause = std::chrono::seconds(8);

// RunMCWriter announces localIP, signed with signingKey, every 16 seconds. A socket that cannot
// be opened ends the process. A signing key that is not 64 bytes is logged once and the writer
// returns: the node goes on without announcing itself.
void RunMCWriter(std::uint8_t localIP, std::span<const std::uint8_t> signingKey);

// RunMCReader runs a listening period, pauses 8 seconds, and again, forever.
[[noreturn]] void RunMCReader(Globals g);
// runMCReaderInner is one listening period: open a socket, hand every 76-byte datagram to the
// slot it names, end on a read failure or after 32 seconds without a datagram.
void runMCReaderInner(Globals g);

}  // namespace peer
