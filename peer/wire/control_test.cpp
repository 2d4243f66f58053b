/*
 * Checks that the control messages INIT, SYN, ACK and PROBE turn into fixed byte strings and back,
 * and that short or unknown input is reported as the right error. The expected bytes are mostly
 * built by hand, so that an error made the same way in marshalling and parsing would still show.
 * The sample packets made at the top feed both directions; the truncation test marshals a packet,
 * cuts it, parses the prefix and marshals the result again to compare bytes. The last tests cover
 * the helpers that read a parsed message: possibleAddrsList, which cuts the address array at its
 * first gap, and packetIn, which picks out one packet kind.
 */
#include "peer/wire/control.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "peer/wire/errors.hpp"
#include "peer/wire/wiretest/wire.hpp"

namespace {

using peertest::ap;
using peertest::bytes;
using peertest::cat;
using peertest::le64;
using peertest::zeros;

// entry4 is the wire form of an IPv4 address entry.
bytes entry4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  // An entry takes 19 bytes: a flag byte, the 16-byte IPv4-mapped address (ten zeros, FF FF, four
  // address bytes) and the port, low byte first. Port 5000 is 0x1388 and so becomes 88 13.
  return cat({{0x01},
              zeros(10),
              {0xFF, 0xFF, a, b, c, d},
              {static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)}});
}

// Each key byte differs from the others, running from 0xA0 up, so a shifted, reversed or cut copy
// of the key cannot compare equal.
peer::sharedKeyBytes testKey() {
  peer::sharedKeyBytes k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

// All eight address slots are filled with distinct addresses and ports, so a swapped or dropped
// entry shows. The last wire byte is the high byte of port 5007 (0x138F), which the 193-byte case
// below cuts off.
peer::packetSyn testSyn() {
  return {.TraceID = 0x1122334455667788,
          .SharedKey = testKey(),
          .Direct = true,
          .PossibleAddrs = {ap("192.0.2.1:5000"), ap("192.0.2.2:5001"), ap("192.0.2.3:5002"),
                            ap("192.0.2.4:5003"), ap("192.0.2.5:5004"), ap("192.0.2.6:5005"),
                            ap("192.0.2.7:5006"), ap("192.0.2.8:5007")}};
}

// Mixes IPv4 and IPv6 and leaves six of the eight slots empty, so the zero form of an unused entry
// is covered as well.
peer::packetAck testAck() {
  return {.TraceID = 42,
          .ToAddr = ap("203.0.113.5:40000"),
          .PossibleAddrs = {ap("198.51.100.1:4000"), ap("[2001:db8::2]:4001")}};
}

lib::AddrPort testAddr() { return ap("203.0.113.9:4567"); }

// marshal writes a message into a buffer of exactly its wire size, so that a write past the end
// trips AddressSanitizer, and returns a copy of the result.
template <class P>
bytes marshal(const P& p, std::size_t size) {
  // The size comes from the caller's expected bytes, not from the packet, so a Marshal that needs
  // more room than expected overruns the heap block.
  bytes buf(size);
  std::span<const std::uint8_t> out = p.Marshal(buf);
  // The returned span must start at the caller's buffer: Marshal writes in place and hands back a
  // view of what it wrote.
  EXPECT_EQ(out.data(), buf.data());
  return bytes(out.begin(), out.end());
}

// Each kind both ways: the fields marshal to exactly the known bytes, and those bytes (with or
// without trailing bytes, which are ignored) parse back to the fields, with the sender's address
// unmapped: the UDP socket is dual-stack, so IPv4 senders arrive mapped.
TEST(controlMessages, KnownFieldsAndKnownBytesBothWays) {
  const peer::sharedKeyBytes key = testKey();
  const bytes keyBytes(key.begin(), key.end());
  struct row {
    std::string name;
    peer::controlPacket packet;
    // Serves three times: as the buffer size for marshalling, as the expected output and as the
    // input to parse.
    bytes want;
  };
  const row rows[] = {
      {"INIT",
       peer::packetInit{.TraceID = 1, .Direct = true, .Version = peer::version},
       {0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00}},
      {"INIT, not direct",
       peer::packetInit{.TraceID = 0x0807060504030201, .Direct = false, .Version = 1},
       cat({{0x02}, {1, 2, 3, 4, 5, 6, 7, 8}, {0x00}, le64(1)})},
      {"SYN", testSyn(),
       cat({{0x01},
            le64(0x1122334455667788),
            keyBytes,
            {0x01},
            entry4(192, 0, 2, 1, 5000),
            entry4(192, 0, 2, 2, 5001),
            entry4(192, 0, 2, 3, 5002),
            entry4(192, 0, 2, 4, 5003),
            entry4(192, 0, 2, 5, 5004),
            entry4(192, 0, 2, 6, 5005),
            entry4(192, 0, 2, 7, 5006),
            entry4(192, 0, 2, 8, 5007)})},
      {"ACK, an IPv6 entry and then none", testAck(),
       cat({{0x03},
            le64(42),
            entry4(203, 0, 113, 5, 40000),
            entry4(198, 51, 100, 1, 4000),
            {0x01, 0x20, 0x01, 0x0D, 0xB8},
            zeros(11),
            {0x02, 0xA1, 0x0F},
            zeros(6 * 19)})},
      {"ACK to no address, no entries", peer::packetAck{.TraceID = 7},
       cat({{0x03}, le64(7), zeros(19 * 9)})},
      {"PROBE", peer::packetProbe{.TraceID = 0xDEADBEEF}, cat({{0x04}, le64(0xDEADBEEF)})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes wire = std::visit(
        [&](const auto& p) -> bytes {
          // The lambda is instantiated for every alternative of the variant, so the compile-time
          // branch keeps Marshal from being called on packetLocalDiscovery. No row carries that
          // kind.
          if constexpr (std::is_same_v<std::decay_t<decltype(p)>, peer::packetLocalDiscovery>) {
            return {};
          } else {
            return marshal(p, r.want.size());
          }
        },
        r.packet);
    EXPECT_EQ(wire, r.want);
    const peer::controlMsg want{.SrcIP = 9, .SrcAddr = testAddr(), .Packet = r.packet};
    // The second input appends three bytes, two of them non-zero, which must not leak into any
    // field.
    for (const bytes& in : {r.want, cat({r.want, {0xEE, 0x00, 0x17}})}) {
      SCOPED_TRACE(in.size());
      auto [msg, err] = peer::parseControlMsg(9, ap("[::ffff:203.0.113.9]:4567"), in);
      EXPECT_OK(err);
      ASSERT_TRUE(msg.has_value());
      EXPECT_EQ(*msg, want);
    }
  }
  // The sizes follow from the layouts: INIT is 1 type + 8 TraceID + 1 Direct + 8 Version = 18; SYN
  // is 1 + 8 + 32 key + 1 Direct + 8 entries of 19 = 194; ACK is 1 + 8 + 9 entries of 19 = 180;
  // PROBE is 1 + 8 = 9.
  EXPECT_EQ(peer::packetInitSize, 18u);
  EXPECT_EQ(peer::packetSynSize, 194u);
  EXPECT_EQ(peer::packetAckSize, 180u);
  EXPECT_EQ(peer::packetProbeSize, 9u);
}

// wireOf marshals a packet into a fresh full-size buffer.
bytes wireOf(const peer::controlPacket& packet) {
  return std::visit(
      [](const auto& p) -> bytes {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, peer::packetLocalDiscovery>) {
          return {};
        } else {
          // The buffer is local, so the written part is copied into an owning value before the
          // function returns.
          std::uint8_t buf[peer::bufferSize];
          std::span<const std::uint8_t> out = p.Marshal(buf);
          return bytes(out.begin(), out.end());
        }
      },
      packet);
}

TEST(parseControlMsg, ErrorsAndOddLengths) {
  const bytes syn = wireOf(testSyn());

  const bytes syn193(syn.begin(), syn.end() - 1);
  peer::packetSyn want193 = testSyn();
  // The eighth entry starts at offset 42 + 7 * 19 = 175, so 193 bytes hold 18 of its 19. It must
  // come back empty as a whole, not with a half-read port.
  want193.PossibleAddrs[7] = {};  // the eighth entry is one byte short

  bytes syn200 = syn;
  syn200.insert(syn200.end(), {1, 2, 3, 4, 5, 6});

  bytes ackFlag0 = wireOf(testAck());
  // Offset 9 is the first byte after the type and the TraceID. The flag alone decides whether an
  // entry is empty, whatever the bytes behind it hold.
  ackFlag0[9] = 0;  // ToAddr: flag 0, its address and port bytes left in place
  peer::packetAck wantAckFlag0 = testAck();
  wantAckFlag0.ToAddr = {};

  struct row {
    std::string name;
    bytes payload;
    // Independent of err: a truncated message of a known type yields both a packet and an error.
    std::optional<peer::controlPacket> want;  // none: no message at all
    const lib::Sentinel* err;                 // null: no error
  };
  // Type 5 appears with 201 bytes and with one, as its length must not change the answer. The
  // 8-byte PROBE holds seven of the eight TraceID bytes, so TraceID stays 0 instead of becoming 5.
  const std::vector<row> rows = {
      {"empty", {}, std::nullopt, &peer::errMalformedPacket},
      {"type 0", cat({{0x00}, zeros(20)}), std::nullopt, &peer::errUnknownPacketType},
      {"reserved type 5", cat({{0x05}, zeros(200)}), std::nullopt, &peer::errUnknownPacketType},
      {"type 5 alone", {0x05}, std::nullopt, &peer::errUnknownPacketType},
      {"type 6", cat({{0x06}, le64(1)}), std::nullopt, &peer::errUnknownPacketType},
      {"type 255", {0xFF}, std::nullopt, &peer::errUnknownPacketType},
      {"PROBE of 9 bytes", cat({{0x04}, le64(5)}), peer::packetProbe{.TraceID = 5}, nullptr},
      {"PROBE of 8 bytes", cat({{0x04}, {5, 0, 0, 0, 0, 0, 0}}), peer::packetProbe{},
       &peer::errMalformedPacket},
      {"INIT type byte only", {0x02}, peer::packetInit{}, &peer::errMalformedPacket},
      {"SYN of 193 bytes", syn193, want193, &peer::errMalformedPacket},
      {"SYN of 200 bytes", syn200, testSyn(), nullptr},
      {"ACK entry with flag 0", ackFlag0, wantAckFlag0, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [msg, err] = peer::parseControlMsg(9, testAddr(), r.payload);
    if (r.err != nullptr) {
      EXPECT_THAT(err, basetest::ErrorIs(*r.err));
      // Beyond matching the sentinel, the text must equal it exactly, so the parser may not add
      // context to the error.
      EXPECT_EQ(err.Text(), r.err->text);
    } else {
      EXPECT_OK(err);
    }
    if (!r.want) {
      EXPECT_FALSE(msg.has_value());
      continue;
    }
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->SrcIP, 9);
    EXPECT_EQ(msg->SrcAddr, testAddr());
    // Comparing the kind first tells a wrong packet type apart from a wrong field value in the
    // failure output.
    EXPECT_EQ(msg->Packet.index(), r.want->index());
    EXPECT_TRUE(msg->Packet == *r.want);
  }
}

TEST(parseControlMsg, DirectReadsAnyNonZeroByteAsTrue) {
  const struct {
    std::string name;
    // INIT has it after type and TraceID, 1 + 8 = 9; SYN has the 32-byte key in between, 9 + 32 =
    // 41.
    std::size_t offset;  // of the Direct byte
    bytes wire;
  } rows[] = {
      {"INIT", 9, wireOf(peer::packetInit{.TraceID = 1, .Version = 1})},
      {"SYN", 41, wireOf(peer::packetSyn{.TraceID = 1})},
  };
  for (const auto& r : rows) {
    // 0x07 would fail a comparison with 1, and 0x80 would fail a test of the lowest bit alone.
    for (std::uint8_t v : {0x00, 0x01, 0x07, 0x80, 0xFF}) {
      // A std::uint8_t would print as a character, hence the conversion to int.
      SCOPED_TRACE(testing::Message() << r.name << " Direct byte " << int{v});
      bytes wire = r.wire;
      wire[r.offset] = v;
      auto [msg, err] = peer::parseControlMsg(1, testAddr(), wire);
      ASSERT_OK(err);
      // The fallback dereferences the SYN pointer unchecked, which holds only while the rows
      // contain nothing but INIT and SYN.
      const bool direct = peer::packetIn<peer::packetInit>(*msg) != nullptr
                              ? peer::packetIn<peer::packetInit>(*msg)->Direct
                              : peer::packetIn<peer::packetSyn>(*msg)->Direct;
      EXPECT_EQ(direct, v != 0);
    }
  }
}

// Every proper prefix of a message is malformed; a known type still comes back, its fields
// filled up to the last whole one in the prefix and zero after it. Re-marshalling the result
// shows both: it equals the original up to that field boundary and is zero behind it.
TEST(parseControlMsg, EveryTruncatedMessageIsMalformed) {
  // Gives the end offset of each address entry: start 42 and count 8 yield 61, 80 and so on up to
  // 194.
  auto addrBounds = [](std::size_t start, std::size_t count) {
    std::vector<std::size_t> out;
    for (std::size_t k = 1; k <= count; ++k) out.push_back(start + k * peer::addrPortSize);
    return out;
  };
  auto with = [](std::vector<std::size_t> a, std::vector<std::size_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct row {
    std::string name;
    peer::controlPacket packet;
    // Must be in ascending order and end with the full message size; the loop that computes filled
    // and the size check rely on it.
    std::vector<std::size_t> fieldEnds;  // offsets at which each field ends
  };
  const std::vector<row> rows = {
      {"INIT",
       peer::packetInit{.TraceID = 0xFFEEDDCCBBAA9988, .Direct = true, .Version = 1},
       {1, 9, 10, 18}},
      {"SYN", testSyn(), with({1, 9, 41, 42}, addrBounds(42, 8))},
      {"ACK", testAck(), with({1, 9}, addrBounds(9, 9))},
      {"PROBE", peer::packetProbe{.TraceID = 0x0102030405060708}, {1, 9}},
  };
  for (const row& r : rows) {
    const bytes wire = wireOf(r.packet);
    ASSERT_EQ(wire.size(), r.fieldEnds.back()) << r.name;
    for (std::size_t n = 0; n < wire.size(); ++n) {
      SCOPED_TRACE(testing::Message() << r.name << ", first " << n << " bytes");
      // A heap copy of exactly n bytes, so a read past the prefix trips AddressSanitizer.
      const bytes prefix(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
      auto [msg, err] = peer::parseControlMsg(9, testAddr(), prefix);
      EXPECT_THAT(err, basetest::ErrorIs(peer::errMalformedPacket));
      // Without a type byte there is no kind to return, so this is the one prefix length that
      // gives no message.
      if (n == 0) {
        EXPECT_FALSE(msg.has_value());
        continue;
      }
      ASSERT_TRUE(msg.has_value());
      ASSERT_EQ(msg->Packet.index(), r.packet.index());
      // Ends up as the last field end that fits in n. For a SYN cut to 100 bytes that is 99 = 42 +
      // 3 * 19: three whole addresses survive and the single byte of the fourth is dropped.
      std::size_t filled = 0;
      for (std::size_t end : r.fieldEnds) {
        if (end <= n) filled = end;
      }
      bytes want(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(filled));
      // Zero padding is the right expectation because unset numbers, flags and address entries all
      // marshal as zero bytes.
      want.resize(wire.size(), 0);
      EXPECT_EQ(wireOf(msg->Packet), want);
    }
  }
}

TEST(parsePacket, EmptyPayloadIsMalformedNotACrash) {
  // Calls the parsers of each kind directly, so that their own length check is tested and not the
  // handling of empty input in parseControlMsg.
  const bytes empty;
  EXPECT_THAT(peer::parsePacketInit(empty).err, basetest::ErrorIs(peer::errMalformedPacket));
  EXPECT_THAT(peer::parsePacketSyn(empty).err, basetest::ErrorIs(peer::errMalformedPacket));
  EXPECT_THAT(peer::parsePacketAck(empty).err, basetest::ErrorIs(peer::errMalformedPacket));
  auto [probe, err] = peer::parsePacketProbe(empty);
  EXPECT_THAT(err, basetest::ErrorIs(peer::errMalformedPacket));
  // Even on failure the packet part is usable and holds zero values.
  EXPECT_EQ(probe, peer::packetProbe{});
}

TEST(possibleAddrsList, EndsAtTheFirstEmptyEntry) {
  const lib::AddrPort a = ap("192.0.2.1:1"), b = ap("[2001:db8::1]:2"), c = ap("192.0.2.3:3");
  struct row {
    std::string name;
    peer::possibleAddrs addrs;
    std::vector<lib::AddrPort> want;
  };
  const row rows[] = {
      {"none", {}, {}},
      {"two, a gap, a third", {{a, b, {}, c}}, {a, b}},
      {"empty first", {{{}, a, b}}, {}},
      {"all eight", {{a, b, c, a, b, c, a, b}}, {a, b, c, a, b, c, a, b}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::span<const lib::AddrPort> got = peer::possibleAddrsList(r.addrs);
    EXPECT_EQ(std::vector<lib::AddrPort>(got.begin(), got.end()), r.want);
    // This must hold for the empty results too, and it means that the list is valid only as long
    // as the array it was taken from.
    EXPECT_EQ(got.data(), r.addrs.data());  // a view, no copy
  }
}

TEST(possibleAddrsList, SynFromTheWireWithAGapGivesTwo) {
  // Two addresses, an empty entry, then a third address.
  const bytes wire = cat({{0x01},
                          le64(3),
                          zeros(32),
                          {0x01},
                          entry4(192, 0, 2, 1, 1),
                          entry4(192, 0, 2, 2, 2),
                          zeros(19),
                          entry4(192, 0, 2, 3, 3),
                          zeros(4 * 19)});
  // Guards the hand-built bytes: at any other length the test would exercise truncation or
  // trailing bytes instead of the gap.
  ASSERT_EQ(wire.size(), peer::packetSynSize);
  auto [msg, err] = peer::parseControlMsg(4, testAddr(), wire);
  ASSERT_OK(err);
  const peer::packetSyn* syn = peer::packetIn<peer::packetSyn>(*msg);
  ASSERT_NE(syn, nullptr);
  // The parser keeps each entry in its own slot and does not close the gap; leaving out what
  // follows it is up to possibleAddrsList.
  EXPECT_EQ(syn->PossibleAddrs[3], ap("192.0.2.3:3"));  // parsed, but not used
  std::span<const lib::AddrPort> list = peer::possibleAddrsList(syn->PossibleAddrs);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], ap("192.0.2.1:1"));
  EXPECT_EQ(list[1], ap("192.0.2.2:2"));
}

TEST(packetIn, FindsOnlyTheCarriedKind) {
  const peer::controlMsg msg{.SrcIP = 3, .SrcAddr = testAddr(), .Packet = testAck()};
  ASSERT_NE(peer::packetIn<peer::packetAck>(msg), nullptr);
  EXPECT_EQ(peer::packetIn<peer::packetAck>(msg)->TraceID, 42u);
  EXPECT_EQ(peer::packetIn<peer::packetSyn>(msg), nullptr);
  EXPECT_EQ(peer::packetIn<peer::packetLocalDiscovery>(msg), nullptr);

  // On a message variant of the kind the link state machine reads.
  struct tick {};
  using input = std::variant<tick, peer::controlMsg>;
  // Here the message sits one variant deeper, so packetIn has to look through two levels. For an
  // input holding a tick it must answer null rather than throw, as std::get would.
  const input withMsg = msg;
  const input withTick = tick{};
  EXPECT_NE(peer::packetIn<peer::packetAck>(withMsg), nullptr);
  EXPECT_EQ(peer::packetIn<peer::packetProbe>(withMsg), nullptr);
  EXPECT_EQ(peer::packetIn<peer::packetAck>(withTick), nullptr);
}

}  // namespace
