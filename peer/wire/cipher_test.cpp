/*
 * Pins down the packet formats and the failure behaviour of both tunnel ciphers. The layout tests
 * rebuild packets with direct libsodium or OpenSSL calls, or take them from known vectors, and
 * compare byte for byte, so an error made alike in sealing and opening still shows. Cases that
 * hold for both ciphers go through cipherUnderTest, which hides the type behind a seal and an open
 * function. Many output areas are filled with a marker byte beforehand, so that a test can tell
 * what a failed call wrote. The remaining tests cover the data key, a missing algorithm, key
 * generation and use from several threads.
 */
#include "peer/wire/cipher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// Decodes two digits per byte, so "01ff" gives 1 and 255. An empty string gives no bytes, and an
// unpaired last digit is ignored.
bytes fromHex(std::string_view hex) {
  bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

// Copies the bytes, so the result stays valid after the buffer behind the span is overwritten.
bytes toBytes(std::span<const std::uint8_t> s) { return bytes(s.begin(), s.end()); }

// message returns n printable bytes, so that neither the fill byte of an output area nor the
// zeros of a wiped one can be mistaken for plaintext.
bytes message(std::size_t n, std::uint8_t seed = 0) {
  bytes m(n);
  // Runs from a to z and starts over: with seed 3, byte 0 is 'd' and byte 23 is 'a'. Different
  // seeds below 26 give different messages of the same length.
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>('a' + (i + seed) % 26);
  return m;
}

// Must stay outside 'a' to 'z' and differ from zero, because the two checks below tell written
// bytes from unwritten ones by this value.
constexpr std::uint8_t fill = 0xEE;

bool untouched(std::span<const std::uint8_t> area) {
  return std::all_of(area.begin(), area.end(), [](std::uint8_t b) { return b == fill; });
}

// holdsNoPlaintext: after a failed open the area is as it was, or wiped to zeros.
bool holdsNoPlaintext(std::span<const std::uint8_t> area) {
  // Zeros are accepted for the data cipher, which decrypts before it verifies and then wipes the
  // area. The control cipher verifies first and writes nothing on failure.
  return std::all_of(area.begin(), area.end(), [](std::uint8_t b) { return b == fill || b == 0; });
}

// A refused key pair is recorded as a test failure and returned as null. ASSERT macros return
// without a value, so they cannot be used in a function that has a result.
std::shared_ptr<const peer::controlCipher> controlCipherFor(const peer::cryptoKeys& local,
                                                            const peer::cryptoKeys& remote) {
  auto c = peer::newControlCipher(local.PrivKey, remote.PubKey);
  EXPECT_OK(c);
  return c.ok() ? *c : nullptr;
}

// cipherUnderTest lets the cases that hold for both ciphers run over both.
struct cipherUnderTest {
  std::string name;
  // headerOf puts this into the header, so each cipher seals under its own stream.
  std::uint8_t streamID;
  std::size_t overhead;  // sealed size minus message size
  // The returned span points into the output area passed in, and is empty when sealing was
  // refused.
  std::function<std::span<std::uint8_t>(const peer::Header&, std::span<const std::uint8_t>,
                                        std::span<std::uint8_t>)>
      seal;
  // The result's plaintext lies in the area passed in or in the result's own buffer, so both must
  // outlive its use.
  std::function<peer::decryptResult(std::span<const std::uint8_t>, std::span<std::uint8_t>)> open;
};

// The lambdas hold the shared pointer by value, which keeps the cipher alive as long as the
// wrapper. The overhead of 40 is a 24-byte nonce plus a 16-byte tag; as a plain number it makes
// the size checks fail if the format changes.
cipherUnderTest wrap(std::shared_ptr<const peer::controlCipher> c) {
  return {"control", peer::controlStreamID, 40,
          [c](const peer::Header& h, auto data, auto out) { return c->Encrypt(h, data, out); },
          [c](auto packet, auto out) { return c->Decrypt(packet, out); }};
}

// The overhead of 28 is the 12-byte header, which is the whole nonce, plus the 16-byte tag.
cipherUnderTest wrap(std::shared_ptr<const peer::dataCipher> c) {
  return {"data", peer::dataStreamID, 28,
          [c](const peer::Header& h, auto data, auto out) { return c->Encrypt(h, data, out); },
          [c](auto packet, auto out) { return c->Decrypt(packet, out); }};
}

// Each call draws new keys. One control cipher is enough for sealing and opening, because the box
// key of a and b is the same in both directions.
std::vector<cipherUnderTest> bothCiphers() {
  const peer::cryptoKeys a = peer::generateKeys();
  const peer::cryptoKeys b = peer::generateKeys();
  return {wrap(controlCipherFor(a, b)), wrap(peer::newDataCipher())};
}

// Under one cipher, the addresses and the counter are what make nonces differ.
peer::Header headerOf(const cipherUnderTest& c, std::uint8_t from, std::uint8_t to,
                      std::uint64_t counter) {
  return {.Version = 0, .StreamID = c.streamID, .SourceIP = from, .DestIP = to, .Counter = counter};
}

// The header as it stands at the start of a packet, which is also the start of the nonce of either
// cipher.
bytes wire(const peer::Header& h) {
  bytes b(peer::headerSize);
  h.Marshal(b);
  return b;
}

// ----- layouts -----

TEST(controlCipher, SealsAsSecretboxBehindTheHeaderAndAZeroNonceTail) {
  const peer::cryptoKeys a = peer::generateKeys();
  const peer::cryptoKeys b = peer::generateKeys();
  auto c = controlCipherFor(a, b);
  ASSERT_TRUE(c);
  // The expected key is derived here by a direct libsodium call, so the comparison does not rest
  // on SharedKey.
  std::array<std::uint8_t, 32> k;
  ASSERT_EQ(crypto_box_beforenm(k.data(), b.PubKey.data(), a.PrivKey.data()), 0);

  const peer::Header h{
      .StreamID = peer::controlStreamID, .SourceIP = 3, .DestIP = 7, .Counter = 0x0003000000000002};
  // The empty message must still give a full 40-byte packet, since the tag also authenticates a
  // message of no bytes.
  for (std::size_t n : {0, 1, 194}) {
    SCOPED_TRACE(testing::Message() << n << "-byte message");
    const bytes m = message(n);
    std::array<std::uint8_t, peer::bufferSize> out;
    const bytes packet = toBytes(c->Encrypt(h, m, out));
    ASSERT_EQ(packet.size(), n + 40);

    // The expected nonce is the 12 header bytes followed by 12 zeros.
    bytes nonce = wire(h);
    nonce.resize(crypto_secretbox_NONCEBYTES, 0);
    bytes tagThenCiphertext(n + crypto_secretbox_MACBYTES);
    // This call writes the tag directly in front of the ciphertext, the same order the packet has,
    // so one comparison covers everything behind the nonce.
    crypto_secretbox_easy(tagThenCiphertext.data(), m.data(), n, nonce.data(), k.data());
    EXPECT_EQ(bytes(packet.begin(), packet.begin() + 24), nonce);
    EXPECT_EQ(bytes(packet.begin() + 24, packet.end()), tagThenCiphertext);

    std::array<std::uint8_t, peer::bufferSize> plain;
    peer::decryptResult r = c->Decrypt(packet, plain);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(toBytes(r.Plaintext()), m);
    // The area is larger than the message, so no buffer may have been allocated.
    EXPECT_FALSE(r.Allocated());
  }
}

TEST(dataCipher, SealsAsRawAesGcmWithTheHeaderAsNonce) {
  auto c = peer::newDataCipher();
  const peer::Header h{
      .StreamID = peer::dataStreamID, .SourceIP = 3, .DestIP = 7, .Counter = 0x0003000000000002};
  for (std::size_t n : {0, 1, 1200}) {
    SCOPED_TRACE(testing::Message() << n << "-byte message");
    const bytes m = message(n);
    std::array<std::uint8_t, peer::bufferSize> out;
    const bytes packet = toBytes(c->Encrypt(h, m, out));
    ASSERT_EQ(packet.size(), n + 28);

    const bytes nonce = wire(h);
    // Starts as the nonce and grows to nonce, ciphertext and tag: 12 + 1200 + 16 = 1228 bytes for
    // the largest message.
    bytes want = nonce;
    want.resize(12 + n + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // Key and nonce are set in one call on a new context, whereas the cipher sets its key once and
    // then only the nonce. Equal packets show that the split does not change the output.
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), c->Key().data(), nonce.data(), nullptr),
              1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data() + 12, &len, m.data(), static_cast<int>(n)), 1);
    // The output position uses len from the update before the call overwrites it. GCM adds no
    // bytes in the final step.
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, want.data() + 12 + len, &len), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, want.data() + 12 + n), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(packet, want);

    std::array<std::uint8_t, peer::bufferSize> plain;
    peer::decryptResult r = c->Decrypt(packet, plain);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(toBytes(r.Plaintext()), m);
  }
}

// The published AES-256 GCM test vectors without additional data (test cases 13 and 15);
// the header read from the vector's IV must give that IV back as nonce.
TEST(dataCipher, MatchesThePublishedGcmVectors) {
  struct row {
    const char* name;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertextAndTag;
  };
  // The first row has no plaintext, so its expected output is the tag alone. The second has 64
  // bytes, followed by their 16-byte tag.
  const row rows[] = {
      {"case 13", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes key = fromHex(r.key);
    const bytes iv = fromHex(r.iv);
    // The fixed-size span is made from a bare pointer without a length check, so the key of each
    // row must have 64 hex digits.
    auto c = peer::newDataCipherFromKey(std::span<const std::uint8_t, 32>(key.data(), 32));
    std::array<std::uint8_t, peer::bufferSize> out;
    // Encrypt takes a header and not a raw nonce, so the IV goes in through parseHeader and comes
    // back out of Marshal.
    const bytes packet = toBytes(c->Encrypt(peer::parseHeader(iv), fromHex(r.plaintext), out));
    bytes want = iv;
    const bytes body = fromHex(r.ciphertextAndTag);
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(packet, want);
  }
}

// ----- the control key -----

// The key pairs of the NaCl box example; their precomputed key is "firstkey".
TEST(controlCipher, BothPeersComputeTheSameKeyAndOpenWhatTheOtherSeals) {
  // Only the box keys are filled in. The signing keys stay zero, as newControlCipher takes no part
  // of them.
  peer::cryptoKeys alice, bob;
  const bytes aliceSK = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const bytes alicePK = fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const bytes bobSK = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const bytes bobPK = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::copy(aliceSK.begin(), aliceSK.end(), alice.PrivKey.begin());
  std::copy(alicePK.begin(), alicePK.end(), alice.PubKey.begin());
  std::copy(bobSK.begin(), bobSK.end(), bob.PrivKey.begin());
  std::copy(bobPK.begin(), bobPK.end(), bob.PubKey.begin());

  // Each side combines its own private key with the other's public key, as two real nodes would.
  auto atAlice = controlCipherFor(alice, bob);
  auto atBob = controlCipherFor(bob, alice);
  ASSERT_TRUE(atAlice && atBob);
  const bytes firstKey =
      fromHex("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");
  // Comparing both with the known value also catches a derivation that is wrong in the same way on
  // both sides.
  EXPECT_EQ(toBytes(atAlice->SharedKey()), firstKey);
  EXPECT_EQ(toBytes(atBob->SharedKey()), firstKey);

  struct row {
    const char* name;
    const peer::controlCipher* sealer;
    const peer::controlCipher* opener;
    std::uint8_t from, to;
  };
  const row rows[] = {{"alice to bob", atAlice.get(), atBob.get(), 1, 2},
                      {"bob to alice", atBob.get(), atAlice.get(), 2, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes m = message(194);
    std::array<std::uint8_t, peer::bufferSize> buf;
    // Sealer and opener are separate objects in each row, so the packet opens only if both derived
    // the same key.
    std::span<std::uint8_t> packet = r.sealer->Encrypt(
        {.StreamID = peer::controlStreamID, .SourceIP = r.from, .DestIP = r.to, .Counter = 9}, m,
        buf);
    std::array<std::uint8_t, peer::bufferSize> plain;
    peer::decryptResult opened = r.opener->Decrypt(packet, plain);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(toBytes(opened.Plaintext()), m);
  }
}

// Builds a packet by hand, because Encrypt writes zeros into the second half of the nonce. Decrypt
// has to take those bytes from the packet and not assume them.
TEST(controlCipher, OpensAPacketWhoseNonceTailWasNotZeroWhenSealed) {
  const peer::cryptoKeys a = peer::generateKeys();
  const peer::cryptoKeys b = peer::generateKeys();
  auto c = controlCipherFor(a, b);
  ASSERT_TRUE(c);

  const bytes m = message(20);
  bytes packet =
      wire({.StreamID = peer::controlStreamID, .SourceIP = 1, .DestIP = 2, .Counter = 5});
  // Fills nonce bytes 12 to 23 with the values 1 to 12.
  for (std::uint8_t i = 1; i <= 12; ++i) packet.push_back(i);
  // Makes room for the tag at 24 and the ciphertext at 40, 60 bytes in all for this message.
  packet.resize(40 + m.size());
  crypto_secretbox_detached(packet.data() + 40, packet.data() + 24, m.data(), m.size(),
                            packet.data(), c->SharedKey().data());

  std::array<std::uint8_t, peer::bufferSize> plain;
  peer::decryptResult r = c->Decrypt(packet, plain);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(toBytes(r.Plaintext()), m);
}

TEST(newControlCipher, RefusesKeysThatCannotGiveACipher) {
  const peer::cryptoKeys k = peer::generateKeys();
  const bytes priv(k.PrivKey.begin(), k.PrivKey.end());
  const bytes pub(k.PubKey.begin(), k.PubKey.end());
  struct row {
    const char* name;
    bytes priv, pub;
  };
  // The rows with a wrong length must be refused before libsodium reads through the pointers. The
  // last three public keys have the right length but are low-order points, whose shared secret is
  // all zeros for every private key.
  const row rows[] = {
      {"empty private key", {}, pub},
      {"31-byte private key", bytes(priv.begin(), priv.end() - 1), pub},
      {"33-byte private key",
       [&] {
         // The first 32 bytes are still a valid key, so nothing but a length check can refuse this
         // row.
         bytes b = priv;
         b.push_back(1);
         return b;
       }(),
       pub},
      {"empty public key", priv, {}},
      {"31-byte public key", priv, bytes(pub.begin(), pub.end() - 1)},
      {"33-byte public key", priv,
       [&] {
         bytes b = pub;
         b.push_back(1);
         return b;
       }()},
      {"all-zero public key", priv, bytes(32, 0)},
      {"public key 1 (order 4)", priv,
       fromHex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"public key of order 8", priv,
       fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = peer::newControlCipher(r.priv, r.pub);
    // This has to be an ASSERT, since the error is read on the next line and exists only in a
    // failed result.
    ASSERT_THAT(c, testing::Not(basetest::IsOk()));
    EXPECT_FALSE(c.error().Text().empty());
  }
}

// ----- what holds for both ciphers -----

TEST(Ciphers, FlippingAnyBitOfASealedPacketMakesItFailToOpen) {
  for (const cipherUnderTest& c : bothCiphers()) {
    SCOPED_TRACE(c.name);
    // The message is short because each bit of the packet costs one open: 45 bytes or 360 bits for
    // control, 33 bytes or 264 bits for data.
    const bytes m = message(5);
    std::array<std::uint8_t, peer::bufferSize> buf;
    const bytes sealed = toBytes(c.seal(headerOf(c, 1, 2, 77), m, buf));
    ASSERT_EQ(sealed.size(), m.size() + c.overhead);
    {
      // The unchanged packet must open first, otherwise a cipher that refuses everything would
      // pass the loop below.
      std::array<std::uint8_t, 64> out;
      ASSERT_TRUE(c.open(sealed, out).ok());
    }
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << bit / 8 << ", bit " << bit % 8);
      bytes packet = sealed;
      // Bit 37, for example, is bit 5 of byte 4. Flips in the header are caught although it is not
      // passed as additional data, because it is part of the nonce and a changed nonce no longer
      // fits the tag.
      packet[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      std::array<std::uint8_t, 64> out;
      out.fill(fill);
      peer::decryptResult r = c.open(packet, out);
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(r.Plaintext().empty());
      EXPECT_TRUE(holdsNoPlaintext(out));
    }
  }
}

TEST(Ciphers, APacketSealedUnderAnotherKeyDoesNotOpen) {
  const peer::cryptoKeys a = peer::generateKeys();
  const peer::cryptoKeys b = peer::generateKeys();
  const peer::cryptoKeys c = peer::generateKeys();
  struct row {
    cipherUnderTest sealer, opener;
  };
  // Both control ciphers involve peer a, but the pairs a-b and c-a have different box keys. The
  // two data ciphers each draw a random key.
  const row rows[] = {
      {wrap(controlCipherFor(a, b)), wrap(controlCipherFor(c, a))},
      {wrap(peer::newDataCipher()), wrap(peer::newDataCipher())},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sealer.name);
    std::array<std::uint8_t, peer::bufferSize> buf;
    std::span<std::uint8_t> packet = r.sealer.seal(headerOf(r.sealer, 1, 2, 3), message(40), buf);
    std::array<std::uint8_t, 64> out;
    out.fill(fill);
    EXPECT_FALSE(r.opener.open(packet, out).ok());
    // Wiped bytes are allowed here, since the data cipher may have written output before the tag
    // check failed.
    EXPECT_TRUE(holdsNoPlaintext(out));
  }
}

TEST(Ciphers, ShortPacketsFailWithoutTouchingTheOutputArea) {
  for (const cipherUnderTest& c : bothCiphers()) {
    std::array<std::uint8_t, peer::bufferSize> buf;
    // A packet that would open is cut down, so the failure comes from its length and not from a
    // wrong key or header.
    const bytes sealed = toBytes(c.seal(headerOf(c, 1, 2, 3), message(1), buf));
    // One byte short of an empty message, the header alone, and nothing at all.
    for (std::size_t n : {c.overhead - 1, peer::headerSize, std::size_t{0}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << n << " bytes");
      std::array<std::uint8_t, 64> out;
      out.fill(fill);
      peer::decryptResult r = c.open(std::span(sealed).first(n), out);
      EXPECT_FALSE(r.ok());
      // Stricter than holdsNoPlaintext: the length is refused before an output place is chosen, so
      // not even a wipe may reach the area.
      EXPECT_TRUE(untouched(out));
    }
  }
}

TEST(Ciphers, TheSameCounterInBothDirectionsGivesDifferentNoncesAndCiphertexts) {
  for (const cipherUnderTest& c : bothCiphers()) {
    SCOPED_TRACE(c.name);
    const bytes m = message(64);
    std::array<std::uint8_t, peer::bufferSize> buf1, buf2;
    // Key, message and counter are equal in both packets, and only the two addresses are swapped.
    // Both peers of a link seal under one key, so equal nonces here would use the same key stream
    // twice.
    const bytes aToB = toBytes(c.seal(headerOf(c, 5, 9, 1000), m, buf1));
    const bytes bToA = toBytes(c.seal(headerOf(c, 9, 5, 1000), m, buf2));
    ASSERT_EQ(aToB.size(), bToA.size());
    // The nonce is what remains of the overhead without the 16-byte tag.
    const std::size_t nonceSize = c.overhead == 40 ? 24 : 12;
    EXPECT_NE(bytes(aToB.begin(), aToB.begin() + nonceSize),
              bytes(bToA.begin(), bToA.begin() + nonceSize));
    // Compares everything behind the nonce, tag included.
    EXPECT_NE(bytes(aToB.begin() + nonceSize, aToB.end()),
              bytes(bToA.begin() + nonceSize, bToA.end()));
    // Both directions must also open, so the difference is not due to a damaged packet.
    for (const bytes& packet : {aToB, bToA}) {
      std::array<std::uint8_t, 128> out;
      peer::decryptResult r = c.open(packet, out);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(toBytes(r.Plaintext()), m);
    }
  }
}

TEST(Ciphers, OpenIntoTheAreaGivenOrIntoABufferOfItsOwnWhenTooSmall) {
  for (const cipherUnderTest& c : bothCiphers()) {
    SCOPED_TRACE(c.name);
    const bytes m = message(100);
    std::array<std::uint8_t, peer::bufferSize> buf;
    std::span<std::uint8_t> packet = c.seal(headerOf(c, 1, 2, 3), m, buf);
    // Begins right behind the packet in the same buffer. The two areas touch but share no byte, so
    // opening is allowed.
    std::span<std::uint8_t> spare = std::span(buf).subspan(packet.size());

    // An exact fit of 100 bytes is still large enough.
    peer::decryptResult inPlace = c.open(packet, spare.first(100));
    ASSERT_TRUE(inPlace.ok());
    EXPECT_FALSE(inPlace.Allocated());
    EXPECT_EQ(inPlace.Plaintext().data(), spare.data());
    EXPECT_EQ(toBytes(inPlace.Plaintext()), m);

    // Removes the plaintext of the first open, so that the check below sees a write by the second
    // one.
    std::fill(spare.begin(), spare.end(), fill);
    // One byte short, so the message goes into the result's own buffer. None of the 99 bytes
    // offered may be written either.
    peer::decryptResult own = c.open(packet, spare.first(99));
    ASSERT_TRUE(own.ok());
    EXPECT_TRUE(own.Allocated());
    EXPECT_TRUE(untouched(spare));
    peer::decryptResult moved = std::move(own);  // the plaintext moves with its buffer
    EXPECT_EQ(toBytes(moved.Plaintext()), m);
    EXPECT_FALSE(own.ok());  // NOLINT(bugprone-use-after-move): what is left behind
    EXPECT_TRUE(own.Plaintext().empty());
  }
}

TEST(Ciphers, RefuseAnOutputAreaTooSmallOrOverlappingTheInput) {
  for (const cipherUnderTest& c : bothCiphers()) {
    SCOPED_TRACE(c.name);
    const bytes m = message(50);
    std::array<std::uint8_t, 256> buf;

    // The area offered next is one byte short: 89 of 90 bytes for control, 77 of 78 for data.
    buf.fill(fill);
    EXPECT_TRUE(
        c.seal(headerOf(c, 1, 2, 3), m, std::span(buf).first(m.size() + c.overhead - 1)).empty());
    EXPECT_TRUE(untouched(buf));

    // The message inside the area it would be sealed into.
    std::copy(m.begin(), m.end(), buf.begin() + 20);
    // The snapshot includes the message at offset 20, so a header written before the refusal would
    // show.
    const bytes before = toBytes(buf);
    EXPECT_TRUE(c.seal(headerOf(c, 1, 2, 3), std::span(buf).subspan(20, m.size()), buf).empty());
    EXPECT_EQ(toBytes(buf), before);

    std::span<std::uint8_t> packet = c.seal(headerOf(c, 1, 2, 3), m, buf);
    ASSERT_FALSE(packet.empty());
    // The area starts on the packet's last byte, and one shared byte is enough for a refusal. It
    // has ample room for the 50-byte message, so size is not the cause.
    EXPECT_FALSE(c.open(packet, std::span(buf).subspan(packet.size() - 1)).ok());
    // Moved on by one byte, the same call succeeds.
    EXPECT_TRUE(c.open(packet, std::span(buf).subspan(packet.size())).ok());
  }
}

// ----- the data key -----

TEST(dataCipher, KeyReturnsTheKeyAndACipherFromItOpensWhatTheFirstSeals) {
  const bytes k = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto fromK = peer::newDataCipherFromKey(std::span<const std::uint8_t, 32>(k.data(), 32));
  EXPECT_EQ(toBytes(fromK->Key()), k);

  // The client draws a key and sends it in its SYN; the server builds its cipher from it.
  auto client = peer::newDataCipher();
  // Key returns a view into the client's cipher, and the new cipher copies it, so the two share no
  // memory afterwards.
  auto server = peer::newDataCipherFromKey(client->Key());
  // Two drawn keys must differ. The temporary cipher lives until the end of the statement, so its
  // key can still be read here.
  EXPECT_NE(toBytes(client->Key()), toBytes(peer::newDataCipher()->Key()));
  const bytes m = message(1200);
  std::array<std::uint8_t, peer::bufferSize> buf;
  std::span<std::uint8_t> packet = client->Encrypt(
      {.StreamID = peer::dataStreamID, .SourceIP = 9, .DestIP = 3, .Counter = 1}, m, buf);
  // Opens behind the packet in the same buffer and with the other cipher object, so only an equal
  // key makes it succeed.
  peer::decryptResult r = server->Decrypt(packet, std::span(buf).subspan(packet.size()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(toBytes(r.Plaintext()), m);
}

// Without a provider of AES-256-GCM the node cannot seal data and must stop with its line. An
// OpenSSL configuration that loads only the null provider takes the algorithm away.
TEST(newDataCipherFromKeyDeathTest, WithoutTheCipherExitsWithFailedToCreateNewCipher) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, OpenSSL not yet loaded
  const std::string conf = testing::TempDir() + "/cipher_test_null_provider.cnf";
  // The temporary stream closes the file at the end of this statement, so it is complete before
  // the child process reads it.
  std::ofstream(conf) << "openssl_conf = init\n[init]\nproviders = providers\n"
                         "[providers]\nnull = null\n[null]\nactivate = 1\n";
  const std::array<std::uint8_t, 32> key{};
  // The variable is set inside the statement that runs in the child process, so the other tests
  // keep their algorithms. It has to be set before OpenSSL is first used, because the
  // configuration is read when the library initialises.
  EXPECT_EXIT(
      {
        setenv("OPENSSL_CONF", conf.c_str(), 1);
        (void)peer::newDataCipherFromKey(key);
      },
      testing::ExitedWithCode(1), "^Failed to create new cipher: .+");
}

// ----- key generation -----

TEST(generateKeys, MakesFreshMatchingEncryptionAndSigningPairs) {
  const peer::cryptoKeys k = peer::generateKeys();
  // libsodium writes the keys through bare pointers, so the arrays must have exactly the sizes it
  // expects.
  static_assert(sizeof(k.PubKey) == 32 && sizeof(k.PrivKey) == 32);
  static_assert(sizeof(k.PubSignKey) == 32 && sizeof(k.PrivSignKey) == 64);

  std::array<std::uint8_t, 32> pub;
  // A Curve25519 public key is the base point multiplied by the private key. Computing it again
  // shows that the two halves belong together.
  ASSERT_EQ(crypto_scalarmult_base(pub.data(), k.PrivKey.data()), 0);
  EXPECT_EQ(pub, k.PubKey);
  EXPECT_EQ(bytes(k.PrivSignKey.begin() + 32, k.PrivSignKey.end()), toBytes(k.PubSignKey));
  const bytes m = message(76);
  std::array<std::uint8_t, crypto_sign_BYTES> sig;
  // Signing with one half and verifying with the other shows that the signing pair matches as
  // well.
  crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), k.PrivSignKey.data());
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), m.data(), m.size(), k.PubSignKey.data()), 0);

  // A second call must give other keys, which a constant result would not.
  const peer::cryptoKeys other = peer::generateKeys();
  EXPECT_NE(other.PrivKey, k.PrivKey);
  EXPECT_NE(other.PrivSignKey, k.PrivSignKey);
}

// ----- concurrency -----

// Several threads seal and open with the same two ciphers at once, as the interface reader,
// the state machines and the UDP reader do. Eight threads are more than a data cipher keeps
// contexts for, so some packets take a context of their own.
TEST(Ciphers, SealAndOpenFromSeveralThreadsAtOnce) {
  const std::vector<cipherUnderTest> ciphers = bothCiphers();
  for (int threads : {4, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    // The threads only count, and the test compares the totals once they have ended.
    std::atomic<int> failures{0};
    std::atomic<int> opened{0};
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      // The thread number is captured by value, because the loop changes t while earlier threads
      // are still running.
      pool.emplace_back([&, t] {
        // Each thread has its own buffer, so the ciphers are the only packet state the threads
        // share.
        std::vector<std::uint8_t> buf(peer::bufferSize);
        for (int i = 0; i < 2000; ++i) {
          for (const cipherUnderTest& c : ciphers) {
            // The lengths run from 0 to 1200 in mixed order. As 7 and 1201 have no common factor,
            // the first 1201 rounds use each length once. The thread number as seed makes the
            // contents differ between threads.
            const bytes m =
                message(static_cast<std::size_t>(i * 7 % 1201), static_cast<std::uint8_t>(t));
            // The thread number as source and the round as counter keep nonces apart among the
            // threads of one run.
            std::span<std::uint8_t> packet = c.seal(
                headerOf(c, static_cast<std::uint8_t>(t), 200, static_cast<std::uint64_t>(i)), m,
                buf);
            peer::decryptResult r = c.open(packet, std::span(buf).subspan(packet.size()));
            // The plaintext is compared as well, since a context used by two threads at once could
            // give wrong bytes.
            if (packet.size() != m.size() + c.overhead || !r.ok() ||
                !std::equal(m.begin(), m.end(), r.Plaintext().begin(), r.Plaintext().end())) {
              failures.fetch_add(1);
            } else {
              opened.fetch_add(1);
            }
          }
        }
      });
    }
    // Destroying a jthread joins it, so the counters are final only after this line.
    pool.clear();
    EXPECT_EQ(failures.load(), 0);
    // Each thread opens one packet per cipher and round: 4 threads give 4 * 2000 * 2 = 16000, and
    // 8 give 32000. The exact total also shows that no round was skipped.
    EXPECT_EQ(opened.load(), threads * 2000 * 2);
  }
}

}  // namespace
