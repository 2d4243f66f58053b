#include "lib/idgen/idgen.hpp"

#include <sodium.h>

#include <array>

#include "lib/base/encoding.hpp"
#include "lib/base/panic.hpp"
#include "lib/base/sodium.hpp"

namespace idgen {

Generator::Generator(const lib::Clock& c) : clock(c), ts(c.UnixSeconds()) {}

std::int64_t Generator::NextID(int node) {
  if (node < 0 || node > nodeMax) throw lib::Panic(fmt::format("invalid node number {}", node));
  std::lock_guard guard(lock);
  const std::int64_t now = clock.UnixSeconds();
  if (ts < now) {
    ts = now;
    counter = 1;
  } else {
    // Same second, or the clock went back: ts stays, so identifiers keep increasing.
    if (counter >= counterMax - 1) throw lib::Panic("Too many IDs.");
    ++counter;
  }
  return (ts << (nodeBits + counterBits)) + (std::int64_t{node} << counterBits) + counter;
}

Generator& Default() {
  static Generator g;
  return g;
}

namespace {
// Creates the default generator while the program starts, so that its ts is the start time.
[[maybe_unused]] const bool defaultCreated = (Default(), true);
}  // namespace

std::int64_t NextID(int node) { return Default().NextID(node); }

std::string NewToken() {
  if (!lib::SodiumReady()) throw lib::Panic("random source unavailable: sodium_init failed");
  std::array<std::uint8_t, tokenBytes> b{};
  randombytes_buf(b.data(), b.size());
  std::string t = lib::Base32Encode(b);
  sodium_memzero(b.data(), b.size());
  return t;
}

}  // namespace idgen
