// Helpers for tests that spell out wire forms: byte strings built from their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "lib/base/addr_port.hpp"

namespace peertest {

using bytes = std::vector<std::uint8_t>;

// ap parses an address and port that the test knows to be valid.
inline lib::AddrPort ap(const char* s) { return *lib::AddrPort::Parse(s); }

// cat joins byte pieces, so that expected wire forms read as their fields.
inline bytes cat(std::initializer_list<bytes> pieces) {
  bytes out;
  for (const bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes zeros(std::size_t n) { return bytes(n, 0); }

// le64 is the little-endian form of v.
inline bytes le64(std::uint64_t v) {
  bytes out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace peertest
