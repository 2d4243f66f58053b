/*
 * Checks the LAN announcement from both ends: the exact bytes that are signed, and how altered
 * packets, wrong keys and wrong lengths are refused. Key pairs come from fixed seeds, so every run
 * sees the same packets. Two small helpers make and verify packets for the tests, while the length
 * tests call the functions directly with blocks of the exact size.
 */
#include "peer/wire/local_discovery.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "peer/wire/errors.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// The vectors get their full size up front because libsodium writes the keys through raw pointers.
struct signKeys {
  bytes pub = bytes(crypto_sign_PUBLICKEYBYTES);
  bytes priv = bytes(crypto_sign_SECRETKEYBYTES);
};

// keysFromSeed makes a reproducible Ed25519 key pair.
signKeys keysFromSeed(std::uint8_t seedByte) {
  // sodium_init returns 1 when the library is already initialised, which happens on repeated calls
  // here, so only a negative result is a failure.
  if (sodium_init() < 0) ADD_FAILURE() << "sodium_init failed";
  std::uint8_t seed[crypto_sign_SEEDBYTES];
  // The seed bytes count up from seedByte: 7 gives 7, 8, up to 38. Different start values
  // therefore give different key pairs.
  for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(seedByte + i);
  signKeys k;
  crypto_sign_seed_keypair(k.pub.data(), k.priv.data(), seed);
  return k;
}

bytes announcement(std::uint8_t localIP, const signKeys& k) {
  auto pkt = peer::createLocalDiscoveryPacket(localIP, k.priv);
  EXPECT_OK(pkt);
  // EXPECT_OK records a failure but does not stop, so the empty return keeps a failed result from
  // being dereferenced.
  if (!pkt.ok()) return {};
  return bytes(pkt->begin(), pkt->end());
}

bool verify(const bytes& pkt, const signKeys& k) {
  bytes buf(peer::headerSize);  // exactly the room needed, so a larger write trips ASan
  return peer::verifyLocalDiscoveryPacket(pkt, buf, k.pub);
}

TEST(createLocalDiscoveryPacket, PeerSevenAnnouncesItself) {
  const signKeys k = keysFromSeed(7);
  const bytes pkt = announcement(7, k);
  // This has to be an ASSERT, since the iterator and pointer arithmetic below relies on there
  // being 76 bytes.
  ASSERT_EQ(pkt.size(), 76u);
  EXPECT_EQ(bytes(pkt.begin() + 64, pkt.end()),
            (bytes{0x00, 0x00, 0x07, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(verify(pkt, k));

  // The first 64 bytes are a plain detached signature of the 12 header bytes.
  EXPECT_EQ(crypto_sign_verify_detached(pkt.data(), pkt.data() + 64, 12, k.pub.data()), 0);

  const std::optional<peer::Header> h = peer::headerFromLocalDiscoveryPacket(pkt);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(
      *h, (peer::Header{.Version = 0, .StreamID = 0, .SourceIP = 7, .DestIP = 255, .Counter = 0}));
}

// Ed25519 signing uses no random input, so equal headers and keys give equal packets. The second
// check shows that the address byte does reach the output.
TEST(createLocalDiscoveryPacket, IsTheSameEveryTime) {
  const signKeys k = keysFromSeed(1);
  EXPECT_EQ(announcement(9, k), announcement(9, k));
  EXPECT_NE(announcement(9, k), announcement(10, k));
}

TEST(createLocalDiscoveryPacket, RejectsASigningKeyThatIsNot64Bytes) {
  const signKeys k = keysFromSeed(2);
  // The lengths include both neighbours of 64, and 32, the length of a bare seed or public key.
  for (std::size_t n : {0, 1, 32, 63, 65, 128}) {
    SCOPED_TRACE(testing::Message() << n << "-byte key");
    bytes key = k.priv;
    // Shorter sizes cut the valid key and longer ones pad it, so the length is what makes the key
    // unacceptable.
    key.resize(n, 0xAB);
    key.shrink_to_fit();  // a heap block of exactly n bytes, so reading past it trips ASan
    auto pkt = peer::createLocalDiscoveryPacket(3, key);
    ASSERT_THAT(pkt, basetest::ErrorIs(peer::errInvalidSigningKey));
    EXPECT_EQ(pkt.error().Text(), "invalid signing key: " + std::to_string(n) + " bytes, want 64");
  }
}

TEST(verifyLocalDiscoveryPacket, ChangingAnyByteBreaksTheSignature) {
  const signKeys k = keysFromSeed(3);
  const bytes pkt = announcement(12, k);
  ASSERT_TRUE(verify(pkt, k));
  for (std::size_t i = 0; i < pkt.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all bits. XOR with a non-zero mask always
    // changes the byte, so none of the 76 * 3 = 228 packets equals the original.
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " ^ " << int{mask});
      bytes bad = pkt;
      bad[i] ^= mask;
      EXPECT_FALSE(verify(bad, k));
    }
  }
}

TEST(verifyLocalDiscoveryPacket, AnotherPeersKeyFails) {
  const signKeys mine = keysFromSeed(4), other = keysFromSeed(5);
  const bytes pkt = announcement(20, mine);
  EXPECT_FALSE(verify(pkt, other));
  // Claiming another peer's byte: signed by 20, checked against the claimed peer's key.
  bytes claimed = pkt;
  // Offset 66 is SourceIP: 64 signature bytes, then Version and StreamID.
  claimed[66] = 21;
  EXPECT_FALSE(verify(claimed, other));
}

TEST(verifyLocalDiscoveryPacket, BadLengthsAreFalseNotUndefined) {
  const signKeys k = keysFromSeed(6);
  const bytes pkt = announcement(30, k);
  struct row {
    std::string name;
    std::size_t pktLen;
    std::size_t bufLen;
    std::size_t keyLen;
    bool ok;
  };
  // Each failing row changes just one of the three lengths from the working 76, 12 and 32, so a
  // false result points to that one check.
  const row rows[] = {
      {"the real thing", 76, 12, 32, true},    {"a roomier buffer", 76, 8192, 32, true},
      {"75-byte datagram", 75, 12, 32, false}, {"77-byte datagram", 77, 12, 32, false},
      {"empty datagram", 0, 12, 32, false},    {"buffer of 11", 76, 11, 32, false},
      {"no buffer", 76, 0, 32, false},         {"31-byte key", 76, 12, 31, false},
      {"33-byte key", 76, 12, 33, false},      {"no key", 76, 12, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Exact-size heap copies, so that any read or write past them trips ASan.
    bytes p = pkt;
    p.resize(r.pktLen, 0);
    p.shrink_to_fit();
    bytes buf(r.bufLen);
    bytes key = k.pub;
    key.resize(r.keyLen, 0);
    key.shrink_to_fit();
    EXPECT_EQ(peer::verifyLocalDiscoveryPacket(p, buf, key), r.ok);
  }
}

TEST(headerFromLocalDiscoveryPacket, OnlyA76ByteDatagramHasAHeader) {
  // One byte longer than a packet, so that every tested length can be cut from the same block.
  bytes pkt(77, 0);
  pkt[64] = 5;  // the version is not validated
  pkt[66] = 42;
  // 12 is a bare header, 64 a signature with nothing behind it, and 75 and 77 lie on either side
  // of the only accepted size.
  for (std::size_t n : {0, 12, 64, 75, 77}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(peer::headerFromLocalDiscoveryPacket(std::span(pkt).first(n)).has_value());
  }
  // The signature bytes are all zero here and the header is still returned, because this step only
  // checks the length.
  const auto h = peer::headerFromLocalDiscoveryPacket(std::span(pkt).first(76));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Version, 5);
  EXPECT_EQ(h->SourceIP, 42);
}

}  // namespace
