// Local discovery on the LAN: a node whose peer has no public address announces itself every 16
// seconds on 224.0.0.157:4560 and listens for the announcements of the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "peer/io/multicast_socket.hpp"
#include "peer/link/globals.hpp"

namespace peer {

inline constexpr auto mcWriteInterval = std::chrono::seconds(16);
inline constexpr auto mcReadDeadline = std::chrono::seconds(32);
inline constexpr auto mcReaderPause = std::chrono::seconds(8);

// RunMCWriter announces localIP, signed with signingKey, every interval (16 seconds; the first
// announcement one interval after the start). A socket that cannot be opened ends the process.
// A signing key that is not 64 bytes is logged once and the writer returns: the node goes on
// without announcing itself. Otherwise it never returns.
void RunMCWriter(std::uint8_t localIP, std::span<const std::uint8_t> signingKey,
                 std::chrono::steady_clock::duration interval = mcWriteInterval);
// mcBroadcast is one period of the writer: log the group, send the announcement, log a failed
// send.
void mcBroadcast(multicastSocket& s, std::span<const std::uint8_t> announcement);

// RunMCReader runs a listening period, pauses 8 seconds, and again, forever.
[[noreturn]] void RunMCReader(Globals g);
// runMCReaderInner is one listening period: open a socket, hand every 76-byte datagram that
// passes isLANAnnouncement to the slot it names (others are dropped without a line), end on a
// read failure or after readDeadline (32 seconds) without a datagram. The interfaces' subnets
// are read at the start of the period and again, at most once a second, when a source is not
// on one of them.
void runMCReaderInner(Globals g, std::chrono::steady_clock::duration readDeadline = mcReadDeadline);

}  // namespace peer
