// The control messages that set up and keep a link (INIT, SYN, ACK, PROBE): their records, their
// byte layouts and the parser the UDP reader runs on an opened control payload before it queues
// the message for the peer's link state machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "lib/base/addr_port.hpp"
#include "lib/base/error.hpp"
#include "peer/wire/header.hpp"

namespace peer {

// The first byte of every control payload. packetTypeAddrDiscovery is reserved: never sent, and
// parsed as an unknown type.
inline constexpr std::uint8_t packetTypeSyn = 1;
inline constexpr std::uint8_t packetTypeInit = 2;
inline constexpr std::uint8_t packetTypeAck = 3;
inline constexpr std::uint8_t packetTypeProbe = 4;
inline constexpr std::uint8_t packetTypeAddrDiscovery = 5;

// version is the link protocol version that INIT carries.
inline constexpr std::uint64_t version = 1;

// Wire sizes of the messages, type byte included. Every message has a fixed length.
inline constexpr std::size_t packetInitSize = 18;
inline constexpr std::size_t packetSynSize = 194;
inline constexpr std::size_t packetAckSize = 180;
inline constexpr std::size_t packetProbeSize = 9;

// possibleAddrs are a node's own public addresses as its peers reported them, first ones first,
// the rest empty. Receivers use the entries before the first empty one (possibleAddrsList).
using possibleAddrs = std::array<lib::AddrPort, addrPort8Count>;

// packetInit opens or re-opens a link; the server echoes it.
//
//   offset size field
//   0      1    packetTypeInit (2)
//   1      8    TraceID
//   9      1    Direct (1 or 0)
//   10     8    Version
struct packetInit {
  std::uint64_t TraceID = 0;
  bool Direct = false;
  std::uint64_t Version = 0;  // the sender's protocol version: version from both ends

  // Marshal writes the message at the start of buf (which must hold packetInitSize bytes) and
  // returns the written bytes.
  std::span<const std::uint8_t> Marshal(std::span<std::uint8_t> buf) const;
  friend bool operator==(const packetInit&, const packetInit&) = default;
};

// packetSyn is the client's request to bring the link up, repeated as keep-alive. It hands the
// server the link's data key.
//
//   offset size field
//   0      1    packetTypeSyn (1)
//   1      8    TraceID
//   9      32   SharedKey
//   41     1    Direct (1 or 0)
//   42     152  PossibleAddrs, 8 address entries
struct packetSyn {
  std::uint64_t TraceID = 0;
  sharedKeyBytes SharedKey{};
  bool Direct = false;
  possibleAddrs PossibleAddrs{};

  // Marshal writes the message at the start of buf (which must hold packetSynSize bytes) and
  // returns the written bytes.
  std::span<const std::uint8_t> Marshal(std::span<std::uint8_t> buf) const;
  friend bool operator==(const packetSyn&, const packetSyn&) = default;
};

// packetAck is the server's answer to a SYN: the address the SYN came from and the server's own
// public addresses.
//
//   offset size field
//   0      1    packetTypeAck (3)
//   1      8    TraceID
//   9      19   ToAddr, one address entry
//   28     152  PossibleAddrs, 8 address entries
struct packetAck {
  std::uint64_t TraceID = 0;
  lib::AddrPort ToAddr{};
  possibleAddrs PossibleAddrs{};

  // Marshal writes the message at the start of buf (which must hold packetAckSize bytes) and
  // returns the written bytes.
  std::span<const std::uint8_t> Marshal(std::span<std::uint8_t> buf) const;
  friend bool operator==(const packetAck&, const packetAck&) = default;
};

// packetProbe tests one candidate direct address; the answer carries the same TraceID.
//
//   offset size field
//   0      1    packetTypeProbe (4)
//   1      8    TraceID
struct packetProbe {
  std::uint64_t TraceID = 0;

  // Marshal writes the message at the start of buf (which must hold packetProbeSize bytes) and
  // returns the written bytes.
  std::span<const std::uint8_t> Marshal(std::span<std::uint8_t> buf) const;
  friend bool operator==(const packetProbe&, const packetProbe&) = default;
};

// packetLocalDiscovery stands for a checked LAN announcement. It has no fields and no wire form
// of its own: the discovery path makes it, never parseControlMsg.
struct packetLocalDiscovery {
  friend bool operator==(const packetLocalDiscovery&, const packetLocalDiscovery&) = default;
};

// parseResult is a parsed value together with the parser's error. On a malformed message the
// value is still filled up to the first missing field; callers drop both on any error.
template <class T>
struct [[nodiscard]] parseResult {
  T value;
  lib::Error err;
};

// Each parser takes a whole control payload, skips its type byte without looking at it, and
// reads the fields in layout order. A payload shorter than the message gives errMalformedPacket
// with the fields before the shortage filled and the rest zero; extra bytes are ignored.
parseResult<packetInit> parsePacketInit(std::span<const std::uint8_t> payload);
parseResult<packetSyn> parsePacketSyn(std::span<const std::uint8_t> payload);
parseResult<packetAck> parsePacketAck(std::span<const std::uint8_t> payload);
parseResult<packetProbe> parsePacketProbe(std::span<const std::uint8_t> payload);

// controlPacket is one of the five kinds of packet a controlMsg carries.
using controlPacket =
    std::variant<packetInit, packetSyn, packetAck, packetProbe, packetLocalDiscovery>;

// controlMsg is what the link state machine receives for a control message or a checked LAN
// announcement. Values are copied into the slot's queue; nothing is shared.
struct controlMsg {
  std::uint8_t SrcIP = 0;  // SourceIP of the packet header
  lib::AddrPort SrcAddr;   // UDP source of the datagram, IPv4-mapped addresses unmapped
  controlPacket Packet;

  friend bool operator==(const controlMsg&, const controlMsg&) = default;
};

// parseControlMsg parses an opened control payload from peer srcIP, received from srcAddr:
//   - an empty payload gives no message and errMalformedPacket;
//   - a first byte other than 1-4 gives no message and errUnknownPacketType;
//   - a known type that is too short gives the message filled up to the shortage and
//     errMalformedPacket.
// The caller logs and drops on any error.
parseResult<std::optional<controlMsg>> parseControlMsg(std::uint8_t srcIP, lib::AddrPort srcAddr,
                                                       std::span<const std::uint8_t> payload);

// possibleAddrsList returns the addresses a receiver uses: the entries before the first empty
// one. The span points into addrs.
std::span<const lib::AddrPort> possibleAddrsList(const possibleAddrs& addrs);
std::span<const lib::AddrPort> possibleAddrsList(const possibleAddrs&& addrs) = delete;

// distinctAddrs is possibleAddrsList without repeats: each address once, at its first place.
struct distinctAddrList {
  std::array<lib::AddrPort, addrPort8Count> addrs{};
  std::size_t n = 0;
  const lib::AddrPort* begin() const { return addrs.data(); }
  const lib::AddrPort* end() const { return addrs.data() + n; }
};
distinctAddrList distinctAddrs(const possibleAddrs& addrs);

// packetIn returns the packet of type P that msg carries, or null when it carries another kind.
template <class P>
const P* packetIn(const controlMsg& msg) {
  return std::get_if<P>(&msg.Packet);
}

// packetIn on a message variant (the state machine's input) looks inside a controlMsg
// alternative; any other alternative gives null.
template <class P, class... Ts>
const P* packetIn(const std::variant<Ts...>& msg) {
  static_assert((std::is_same_v<Ts, controlMsg> || ...), "the variant holds no controlMsg");
  const controlMsg* c = std::get_if<controlMsg>(&msg);
  return c != nullptr ? packetIn<P>(*c) : nullptr;
}

}  // namespace peer
