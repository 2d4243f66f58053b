// The 12-byte tunnel header that starts every datagram between nodes, and the field codec
// (binWriter, binReader) in which control messages are written and read. The header travels in
// clear and is also the start of both ciphers' nonces, so any change to it in transit makes
// opening fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/addr_port.hpp"
#include "lib/base/error.hpp"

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

// sharedKeyBytes is a 32-byte symmetric key as it travels in a control message (the data key in
// SYN).
inline constexpr std::size_t sharedKeySize = 32;
using sharedKeyBytes = std::array<std::uint8_t, sharedKeySize>;

// Widths of the codec's composite fields. An address entry is
//
//   offset size content
//   0      1    1 if the entry holds an address, 0 if it is empty
//   1      16   the address in network order, IPv4 in IPv4-mapped form, zone dropped; zeros
//               when empty
//   17     2    the port, little-endian
//
// and an AddrPort8 field is eight entries back to back, with no count.
inline constexpr std::size_t addrPortSize = 19;
inline constexpr std::size_t addrPort8Count = 8;
inline constexpr std::size_t addrPort8Size = addrPort8Count * addrPortSize;  // 152

// binWriter writes fixed-width fields one after the other into a caller's buffer; every call
// returns the writer, so a message is written as one chain ending in Build. It does not check
// room: the caller supplies a buffer that holds the whole message (debug builds assert it).
// Nothing allocates.
class binWriter {
 public:
  explicit binWriter(std::span<std::uint8_t> buf) : b(buf) {}

  binWriter& Byte(std::uint8_t v);
  binWriter& Bool(bool v);
  binWriter& Uint16(std::uint16_t v);
  binWriter& Uint64(std::uint64_t v);
  binWriter& SharedKey(const sharedKeyBytes& k);
  // AddrPort writes one 19-byte entry; a value without an address becomes an empty entry.
  binWriter& AddrPort(const lib::AddrPort& a);
  binWriter& AddrPort8(const std::array<lib::AddrPort, addrPort8Count>& a);

  // Build returns the bytes written so far, from the start of the buffer.
  std::span<std::uint8_t> Build() const { return b.first(i); }

 private:
  std::uint8_t* next(std::size_t n);

  std::span<std::uint8_t> b;
  std::size_t i = 0;
};

// newBinWriter returns a writer at the start of buf, over its whole size.
inline binWriter newBinWriter(std::span<std::uint8_t> buf) { return binWriter(buf); }

// binReader reads fixed-width fields one after the other into destinations the caller supplies.
// The first read that finds too few bytes sets errMalformedPacket; that read and every later
// one leave their destination unchanged and do not move the position, so a parser can chain all
// reads and check Error once at the end. Bytes left after the last read are not an error.
class binReader {
 public:
  explicit binReader(std::span<const std::uint8_t> bytes) : b(bytes) {}

  // hasBytes reports whether no error was met and at least n bytes remain; otherwise it records
  // errMalformedPacket and returns false.
  bool hasBytes(std::size_t n);

  binReader& Byte(std::uint8_t& v);
  // Bool reads any non-zero byte as true.
  binReader& Bool(bool& v);
  binReader& Uint16(std::uint16_t& v);
  binReader& Uint64(std::uint64_t& v);
  binReader& SharedKey(sharedKeyBytes& k);
  // AddrPort reads one 19-byte entry. A flag byte of 0 gives the empty value whatever the other
  // bytes hold; an IPv4-mapped address reads as the IPv4 address.
  binReader& AddrPort(lib::AddrPort& a);
  // AddrPort8 reads eight entries in order; a shortage part-way leaves the earlier ones filled.
  binReader& AddrPort8(std::array<lib::AddrPort, addrPort8Count>& a);

  // Error returns errMalformedPacket once a read ran short, else no error.
  lib::Error Error() const { return err; }
  // Len returns the number of bytes not yet read.
  std::size_t Len() const { return b.size() - i; }

 private:
  // take returns the next n bytes and moves past them, or null (and nothing moves) when fewer
  // remain or an earlier read failed.
  const std::uint8_t* take(std::size_t n);

  std::span<const std::uint8_t> b;
  std::size_t i = 0;
  lib::Error err;
};

// newBinReader returns a reader at the start of bytes, with no error.
inline binReader newBinReader(std::span<const std::uint8_t> bytes) { return binReader(bytes); }

}  // namespace peer
