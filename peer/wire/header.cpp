/*
 * Turns the tunnel header and the fields of control messages into little-endian wire bytes and
 * back. Writer methods claim room through next and reader methods consume bytes through take, and
 * the position moves nowhere else. Composite fields are built from the same calls, so AddrPort8 is
 * a loop over AddrPort. The reader checks lengths at run time and keeps its first error, which
 * makes later reads do nothing.
 */
#include "peer/wire/header.hpp"

#include <algorithm>
#include <cassert>

#include "peer/wire/errors.hpp"

namespace peer {

void Header::Marshal(std::span<std::uint8_t> buf) const {
  assert(buf.size() >= headerSize);
  buf[0] = Version;
  buf[1] = StreamID;
  buf[2] = SourceIP;
  buf[3] = DestIP;
  // Low byte first: a counter of 258 (0x0102) is written as 02 01 and six zero bytes.
  putUint64(buf.data() + 4, Counter);
}

void Header::Parse(std::span<const std::uint8_t> b) {
  assert(b.size() >= headerSize);
  Version = b[0];
  StreamID = b[1];
  SourceIP = b[2];
  DestIP = b[3];
  Counter = getUint64(b.data() + 4);
}

std::uint8_t* binWriter::next(std::size_t n) {
  assert(n <= b.size() - i && "binWriter: buffer too small for the message");
  std::uint8_t* p = b.data() + i;
  i += n;
  return p;
}

binWriter& binWriter::Byte(std::uint8_t v) {
  *next(1) = v;
  return *this;
}

binWriter& binWriter::Bool(bool v) { return Byte(v ? 1 : 0); }

binWriter& binWriter::Uint16(std::uint16_t v) {
  putUint16(next(2), v);
  return *this;
}

binWriter& binWriter::Uint64(std::uint64_t v) {
  putUint64(next(8), v);
  return *this;
}

binWriter& binWriter::SharedKey(const sharedKeyBytes& k) {
  std::copy(k.begin(), k.end(), next(k.size()));
  return *this;
}

binWriter& binWriter::AddrPort(const lib::AddrPort& a) {
  std::uint8_t* p = next(addrPortSize);
  if (!a.IsValid()) {
    // An empty entry is all zeros, whatever port the value carries.
    std::fill_n(p, addrPortSize, std::uint8_t{0});
    return *this;
  }
  p[0] = 1;
  const std::array<std::uint8_t, 16> ip = a.addr.As16();  // no zone; IPv4 mapped
  std::copy(ip.begin(), ip.end(), p + 1);
  // The port sits behind the flag byte and the 16 address bytes, hence offset 17.
  putUint16(p + 17, a.port);
  return *this;
}

binWriter& binWriter::AddrPort8(const std::array<lib::AddrPort, addrPort8Count>& a) {
  for (const lib::AddrPort& x : a) AddrPort(x);
  return *this;
}

bool binReader::hasBytes(std::size_t n) {
  // Tested before the length, so that after an error even a request for 0 bytes is refused.
  if (err) return false;
  // The position never passes the end, so the subtraction cannot wrap, and no sum of position and
  // n is formed that a huge n could overflow.
  if (n > b.size() - i) {
    err = errMalformedPacket;
    return false;
  }
  return true;
}

const std::uint8_t* binReader::take(std::size_t n) {
  if (!hasBytes(n)) return nullptr;
  const std::uint8_t* p = b.data() + i;
  i += n;
  return p;
}

binReader& binReader::Byte(std::uint8_t& v) {
  if (const std::uint8_t* p = take(1)) v = *p;
  return *this;
}

binReader& binReader::Bool(bool& v) {
  if (const std::uint8_t* p = take(1)) v = *p != 0;
  return *this;
}

binReader& binReader::Uint16(std::uint16_t& v) {
  if (const std::uint8_t* p = take(2)) v = getUint16(p);
  return *this;
}

binReader& binReader::Uint64(std::uint64_t& v) {
  if (const std::uint8_t* p = take(8)) v = getUint64(p);
  return *this;
}

binReader& binReader::SharedKey(sharedKeyBytes& k) {
  if (const std::uint8_t* p = take(k.size())) std::copy_n(p, k.size(), k.begin());
  return *this;
}

binReader& binReader::AddrPort(lib::AddrPort& a) {
  // The whole entry must be there before anything is taken from it.
  const std::uint8_t* e = take(addrPortSize);
  if (e == nullptr) return *this;
  // take has already moved past all 19 bytes, so an empty entry still leaves the reader at the
  // start of the next field.
  if (e[0] == 0) {
    a = lib::AddrPort{};
    return *this;
  }
  a = lib::AddrPort{lib::Addr::V6(std::span<const std::uint8_t, 16>(e + 1, 16)).Unmap(),
                    getUint16(e + 17)};
  return *this;
}

binReader& binReader::AddrPort8(std::array<lib::AddrPort, addrPort8Count>& a) {
  // Once an entry runs short, the remaining rounds leave their entries alone, because take keeps
  // returning null.
  for (lib::AddrPort& x : a) AddrPort(x);
  return *this;
}

}  // namespace peer
