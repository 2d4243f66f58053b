// The 12-byte tunnel header that starts every datagram between nodes. It travels in clear and is
// also the start of both ciphers' nonces, so any change to it in transit makes opening fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace peer {

// Wire form, no padding:
//
//   offset size field
//   0      1    Version   always 0 when sent, ignored on receipt
//   1      1    StreamID  dataStreamID, controlStreamID; 0 in LAN announcements
//   2      1    SourceIP  sender's peer address byte
//   3      1    DestIP    final receiver's peer address byte (255 in LAN announcements)
//   4      8    Counter   sender's per-destination counter, little-endian
inline constexpr std::size_t headerSize = 12;
inline constexpr std::size_t dataHeaderSize = 12;     // the header is the whole AES-GCM nonce
inline constexpr std::size_t controlHeaderSize = 24;  // the header and 12 more nonce bytes

inline constexpr std::uint8_t dataStreamID = 1;
inline constexpr std::uint8_t controlStreamID = 2;

// bufferSize is the size of every packet buffer of the node: a packet, its sealed form and a
// relay wrapping of that fit in one.
inline constexpr std::size_t bufferSize = 8192;

struct Header {
  std::uint8_t Version = 0;
  std::uint8_t StreamID = 0;
  std::uint8_t SourceIP = 0;
  std::uint8_t DestIP = 0;
  std::uint64_t Counter = 0;

  // Marshal writes the 12 wire bytes into the first 12 bytes of buf (which must hold them).
  void Marshal(std::span<std::uint8_t> buf) const;
  // Parse fills the header from the first 12 bytes of b (which the caller guarantees). No field
  // is validated.
  void Parse(std::span<const std::uint8_t> b);

  friend bool operator==(const Header&, const Header&) = default;
};

// parseHeader returns a new Header parsed from the first 12 bytes of b.
inline Header parseHeader(std::span<const std::uint8_t> b) {
  Header h;
  h.Parse(b);
  return h;
}

// Little-endian loads and stores shared by the header and the field codec.
inline void putUint16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putUint64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t getUint16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint64_t getUint64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace peer
