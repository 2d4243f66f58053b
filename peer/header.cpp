/*
 * Writes a Header as four single bytes followed by the 64-bit Counter at offset 4, and reads it
 * back from the same positions.
 */
#include "peer/header.hpp"

#include <cassert>

namespace peer {

void Header::Marshal(std::span<std::uint8_t> buf) const {
  assert(buf.size() >= headerSize);
  buf[0] = Version;
  buf[1] = StreamID;
  buf[2] = SourceIP;
  buf[3] = DestIP;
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

}  // namespace peer
