// The two tunnel ciphers (control messages under the NaCl box key of a pair of peers, data packets
// under a link's AES-256-GCM key) and the node's key generation. Link state machines create the
// ciphers; the interface reader, the state machines and the UDP reader seal and open with them.
#pragma once

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "lib/base/error.hpp"
#include "peer/wire/header.hpp"

namespace peer {

inline constexpr std::size_t controlCipherOverhead = 16;  // the Poly1305 tag
inline constexpr std::size_t dataCipherOverhead = 16;     // the GCM tag

// decryptResult is what Decrypt returns: whether the packet opened and, if it did, the plaintext.
// The plaintext normally lies in the caller's output area. Only when that area is too small does
// it live in a buffer of its own that the result owns, so the plaintext is valid for as long as
// the result is; Plaintext cannot be called on a temporary result for that reason.
class [[nodiscard]] decryptResult {
 public:
  decryptResult() = default;  // not ok
  // A moved-from result is not ok and holds no plaintext.
  decryptResult(decryptResult&& o) noexcept
      : plain(std::exchange(o.plain, {})),
        owned(std::move(o.owned)),
        opened(std::exchange(o.opened, false)) {}
  decryptResult& operator=(decryptResult&& o) noexcept {
    plain = std::exchange(o.plain, {});
    owned = std::move(o.owned);
    opened = std::exchange(o.opened, false);
    return *this;
  }

  bool ok() const { return opened; }
  explicit operator bool() const { return opened; }
  // Plaintext is the opened message; empty when not ok.
  std::span<std::uint8_t> Plaintext() const& { return plain; }
  std::span<std::uint8_t> Plaintext() const&& = delete;
  // Allocated reports that the output area was too small and the plaintext has its own buffer.
  bool Allocated() const { return owned != nullptr; }

 private:
  friend class controlCipher;
  friend class dataCipher;

  // target returns where the n bytes of plaintext of packet go: the start of out, or a buffer of
  // the result's own when out is too small; null when out overlaps packet.
  std::uint8_t* target(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                       std::size_t n);
  // succeed marks the n bytes at dst as the opened plaintext.
  void succeed(std::uint8_t* dst, std::size_t n) {
    plain = {dst, n};
    opened = true;
  }

  std::span<std::uint8_t> plain;
  std::unique_ptr<std::uint8_t[]> owned;
  bool opened = false;
};

// controlCipher seals and opens a link's control messages with NaCl secretbox (XSalsa20-Poly1305)
// under the box key of the two peers, precomputed once. It is immutable and used by several
// threads at once without a lock.
//
// Sealed control packet (payload of n bytes, n + 40 in all):
//
//   offset size content
//   0      12   header, StreamID 2; nonce bytes 0-11
//   12     12   nonce bytes 12-23: zero when sealed, used as received when opened
//   24     16   Poly1305 tag
//   40     n    XSalsa20 ciphertext
class controlCipher {
 public:
  ~controlCipher();
  controlCipher(const controlCipher&) = delete;
  controlCipher& operator=(const controlCipher&) = delete;

  // Encrypt writes the sealed packet for data under header h at the start of out and returns
  // it. out must hold len(data) + 40 bytes and must not overlap data; otherwise nothing is
  // written and the result is empty (a sealed packet never is).
  std::span<std::uint8_t> Encrypt(const Header& h, std::span<const std::uint8_t> data,
                                  std::span<std::uint8_t> out) const;
  // Decrypt opens a whole received control datagram, header included, writing the message into
  // out (or into a buffer of its own when out is too small). Packets shorter than 40 bytes,
  // packets that do not authenticate and an out that overlaps packet fail; a failure leaves out
  // untouched.
  decryptResult Decrypt(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) const;

  // SharedKey is the precomputed box key; both peers of a pair compute the same one.
  std::span<const std::uint8_t, 32> SharedKey() const { return sharedKey; }

 private:
  friend lib::Result<std::shared_ptr<const controlCipher>> newControlCipher(
      std::span<const std::uint8_t> localPrivKey, std::span<const std::uint8_t> peerPubKey);
  controlCipher() = default;

  std::array<std::uint8_t, 32> sharedKey{};
};

// newControlCipher precomputes the box key of the local private key and the peer's public key.
// It fails when a key is not 32 bytes long or when the peer's key is refused, as a low-order
// point is: such a key would make the shared key one that anybody can compute.
lib::Result<std::shared_ptr<const controlCipher>> newControlCipher(
    std::span<const std::uint8_t> localPrivKey, std::span<const std::uint8_t> peerPubKey);

// dataCipher seals and opens a link's IP packets with AES-256-GCM. The header is the whole
// 12-byte nonce and there is no additional data. It is immutable to its users and used by
// several threads at once without a lock: the key schedule is made once, into a few contexts per
// direction that a thread claims with an atomic exchange for one packet and puts back after.
// Only when all of them are busy is a fresh context made for that packet.
//
// Sealed data packet (payload of n bytes, n + 28 in all):
//
//   offset  size content
//   0       12   header, StreamID 1; the GCM nonce
//   12      n    AES-GCM ciphertext
//   12 + n  16   GCM tag
class dataCipher {
 public:
  ~dataCipher();
  dataCipher(const dataCipher&) = delete;
  dataCipher& operator=(const dataCipher&) = delete;

  // Encrypt writes the sealed packet for data under header h at the start of out and returns
  // it. out must hold len(data) + 28 bytes and must not overlap data; otherwise nothing is
  // written and the result is empty (a sealed packet never is).
  std::span<std::uint8_t> Encrypt(const Header& h, std::span<const std::uint8_t> data,
                                  std::span<std::uint8_t> out) const;
  // Decrypt opens a whole received data datagram, header included, writing the IP packet into
  // out (or into a buffer of its own when out is too small). Packets shorter than 28 bytes,
  // packets that do not authenticate and an out that overlaps packet fail; a failure leaves no
  // plaintext in out.
  decryptResult Decrypt(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) const;

  // Key is the 32-byte AES key (the client hands it to the server in its SYN).
  std::span<const std::uint8_t, 32> Key() const { return key; }

 private:
  friend std::shared_ptr<const dataCipher> newDataCipherFromKey(
      std::span<const std::uint8_t, 32> key);
  explicit dataCipher(std::span<const std::uint8_t, 32> k);

  class lease;
  static constexpr std::size_t poolSize = 4;
  // Each slot sits on a cache line of its own, so threads claiming different slots do not
  // contend for one line.
  struct alignas(64) ctxSlot {
    std::atomic<EVP_CIPHER_CTX*> ctx{nullptr};
  };
  using ctxPool = std::array<ctxSlot, poolSize>;

  EVP_CIPHER_CTX* newContext(bool seal) const;

  std::array<std::uint8_t, 32> key{};
  mutable ctxPool sealCtx;
  mutable ctxPool openCtx;
};

// newDataCipher makes a data cipher with a fresh key from the secure random source. The node
// cannot go on without one: failures log and end the process.
std::shared_ptr<const dataCipher> newDataCipher();
// newDataCipherFromKey makes a data cipher with the given key. Failures of the crypto library
// log "Failed to create new cipher: %v" or "Failed to create new GCM: %v" and end the process.
std::shared_ptr<const dataCipher> newDataCipherFromKey(std::span<const std::uint8_t, 32> key);

// cryptoKeys are a node's long-lived key pairs: the Curve25519 box pair of its control cipher
// and the Ed25519 pair that signs its LAN announcements.
struct cryptoKeys {
  std::array<std::uint8_t, 32> PubKey{};
  std::array<std::uint8_t, 32> PrivKey{};
  std::array<std::uint8_t, 32> PubSignKey{};
  std::array<std::uint8_t, 64> PrivSignKey{};  // 32-byte seed followed by the public key
};

// generateKeys makes both key pairs from the secure random source, when the node first
// registers. Failures log and end the process.
cryptoKeys generateKeys();

}  // namespace peer
