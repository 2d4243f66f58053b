// The LAN announcement: a 76-byte Ed25519-signed datagram by which a node whose peer has no
// public address names itself on its LAN. The multicast writer makes it; the multicast reader
// takes the header out of a received one and the claimed sender's slot checks the signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/base/error.hpp"
#include "peer/wire/header.hpp"

namespace peer {

// Wire form, NaCl's signed-message form of the 12 header bytes:
//
//   offset size field
//   0      64   Ed25519 signature of bytes 64-75
//   64     1    Version   0
//   65     1    StreamID  0
//   66     1    SourceIP  the announcing peer's address byte
//   67     1    DestIP    255
//   68     8    Counter   0
//
// It carries no time or nonce: a node's announcement is the same 76 bytes every time.
inline constexpr std::size_t signOverhead = 64;
inline constexpr std::size_t localDiscoveryPacketSize = signOverhead + headerSize;  // 76
inline constexpr std::size_t signingKeySize = 64;     // seed followed by the public key
inline constexpr std::size_t pubSigningKeySize = 32;  // Ed25519 public key

using localDiscoveryPacket = std::array<std::uint8_t, localDiscoveryPacketSize>;

// createLocalDiscoveryPacket makes the announcement of peer localIP, signed with its 64-byte
// Ed25519 private key. A key of any other length gives an error carrying errInvalidSigningKey.
lib::Result<localDiscoveryPacket> createLocalDiscoveryPacket(
    std::uint8_t localIP, std::span<const std::uint8_t> signingKey);

// headerFromLocalDiscoveryPacket returns the header in bytes 64-75 when pkt is exactly 76 bytes,
// else nothing. It does not check the signature: the receiver needs the claimed sender's byte to
// find the key to check it with.
std::optional<Header> headerFromLocalDiscoveryPacket(std::span<const std::uint8_t> pkt);

// verifyLocalDiscoveryPacket reports whether pkt is a 76-byte announcement whose first 64 bytes
// are a valid signature of the 12 bytes behind them under the 32-byte key pubSignKey. buf is
// scratch room for the opened message (at least 12 bytes). A key that is not 32 bytes, a buf
// shorter than 12 bytes or a pkt that is not 76 bytes give false. No header field is looked at.
bool verifyLocalDiscoveryPacket(std::span<const std::uint8_t> pkt, std::span<std::uint8_t> buf,
                                std::span<const std::uint8_t> pubSignKey);

}  // namespace peer
