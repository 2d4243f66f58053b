// The hub's generated values: time-ordered 64-bit identifiers (network identifiers, peer row
// versions) and random text tokens (session ids, CSRF tokens, API keys, the first password).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "lib/base/clock.hpp"

namespace idgen {

// Identifier layout: ts * 2^26 + node * 2^20 + counter, with ts in Unix seconds, node 0 to 63
// and counter 1 to counterMax - 1.
inline constexpr int nodeBits = 6;
inline constexpr int counterBits = 20;
inline constexpr std::int64_t counterMax = std::int64_t{1} << counterBits;
inline constexpr int nodeMax = (1 << nodeBits) - 1;

// Generator hands out strictly increasing identifiers, also when its clock steps back: the
// second ts is never lowered, and within one second the counter counts on. It starts at the
// clock's current second with the counter at 1, so its first identifier in that second has
// counter 2. Thread-safe; lock guards ts and counter.
class Generator {
 public:
  explicit Generator(const lib::Clock& clock = lib::SystemClock());
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // NextID returns the next identifier for node number node (the hub uses 0). When a second has
  // used up its counter it throws lib::Panic("Too many IDs."): the operation in progress is
  // aborted and nothing is written; calls succeed again in a later second. A node number
  // outside 0..nodeMax is a programming error and throws lib::Panic as well.
  std::int64_t NextID(int node);

 private:
  const lib::Clock& clock;
  std::mutex lock;
  std::int64_t ts;
  std::int64_t counter = 1;
};

// Default returns the process-wide generator over the system clock, created at program start.
Generator& Default();

// NextID is Default().NextID(node).
std::int64_t NextID(int node);

// NewToken returns 20 bytes from the system's secure random source in base32 (A-Z, 2-7): 32
// characters without padding. Thread-safe. If the random source cannot be set up, it throws
// lib::Panic and the operation that asked for the token is aborted.
std::string NewToken();

// tokenBytes and tokenLength describe NewToken's output.
inline constexpr std::size_t tokenBytes = 20;
inline constexpr std::size_t tokenLength = 32;

}  // namespace idgen
