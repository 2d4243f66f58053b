/*
 * Makes, reads and checks the signed LAN announcement, using libsodium's combined form in which
 * the signature stands before the message. Creation marshals a fixed header and signs it. A
 * receiver can take the header out first to learn which key applies, and verification then opens
 * the packet into the caller's buffer.
 */
#include "peer/wire/local_discovery.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "lib/base/sodium.hpp"
#include "peer/wire/errors.hpp"

namespace peer {

// libsodium takes keys as bare pointers without a length, so a size that disagreed with its own
// must stop the build.
static_assert(crypto_sign_BYTES == signOverhead);
static_assert(crypto_sign_SECRETKEYBYTES == signingKeySize);
static_assert(crypto_sign_PUBLICKEYBYTES == pubSigningKeySize);

lib::Result<localDiscoveryPacket> createLocalDiscoveryPacket(
    std::uint8_t localIP, std::span<const std::uint8_t> signingKey) {
  // libsodium reads a full 64-byte key; a shorter one must never reach it.
  if (signingKey.size() != signingKeySize) {
    return lib::Error::WithCause(
        fmt::format("invalid signing key: {} bytes, want {}", signingKey.size(), signingKeySize),
        errInvalidSigningKey);
  }
  if (!lib::SodiumReady()) return lib::Error::New("libsodium initialisation failed");

  std::array<std::uint8_t, headerSize> msg{};
  Header{.Version = 0, .StreamID = 0, .SourceIP = localIP, .DestIP = 255, .Counter = 0}.Marshal(
      msg);

  localDiscoveryPacket pkt{};
  unsigned long long n = 0;
  // The output is the 64-byte signature plus the 12-byte message, which fills the 76-byte packet
  // exactly.
  if (crypto_sign(pkt.data(), &n, msg.data(), msg.size(), signingKey.data()) != 0 ||
      n != pkt.size()) {
    return lib::Error::New("signing the discovery packet failed");
  }
  return pkt;
}

std::optional<Header> headerFromLocalDiscoveryPacket(std::span<const std::uint8_t> pkt) {
  // With exactly 76 bytes, the part behind the signature is the 12 bytes that parsing requires.
  if (pkt.size() != localDiscoveryPacketSize) return std::nullopt;
  return parseHeader(pkt.subspan(signOverhead));
}

bool verifyLocalDiscoveryPacket(std::span<const std::uint8_t> pkt, std::span<std::uint8_t> buf,
                                std::span<const std::uint8_t> pubSignKey) {
  // Every length is checked before libsodium sees a pointer: it trusts them all.
  if (pkt.size() != localDiscoveryPacketSize || buf.size() < headerSize ||
      pubSignKey.size() != pubSigningKeySize) {
    return false;
  }
  if (!lib::SodiumReady()) return false;
  unsigned long long n = 0;
  // The opened length is compared only after the signature has been accepted; 76 - 64 leaves the
  // 12 header bytes.
  return crypto_sign_open(buf.data(), &n, pkt.data(), pkt.size(), pubSignKey.data()) == 0 &&
         n == headerSize;
}

}  // namespace peer
