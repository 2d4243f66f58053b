/*
 * Pins the wire format of the header and of the field codec to literal bytes, so that a change of
 * layout or byte order fails even if writing and reading change together. Table rows drive the
 * writer and the reader separately, and round trips then join the two. The reader tests fill
 * destinations with marker values beforehand, which tells a field that was left alone from one
 * that was written. Buffers are often cut to the exact size so that AddressSanitizer can catch an
 * access past the end.
 */
#include "peer/wire/header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
using peertest::zeros;

// Each row is checked in both directions: marshalling the header must give the bytes, and parsing
// the bytes must give the header. The counters have differing bytes where order matters, such as
// 258, which is 02 01 on the wire.
TEST(Header, WireBytes) {
  struct row {
    peer::Header h;
    bytes wire;
  };
  const row rows[] = {
      {{.Version = 0, .StreamID = 1, .SourceIP = 3, .DestIP = 7, .Counter = 258},
       {0x00, 0x01, 0x03, 0x07, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{.Version = 0, .StreamID = 2, .SourceIP = 255, .DestIP = 0, .Counter = 0x0102030405060708},
       {0x00, 0x02, 0xFF, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      // The version is not validated on receipt.
      {{.Version = 5, .StreamID = 9, .SourceIP = 1, .DestIP = 2, .Counter = UINT64_MAX},
       {0x05, 0x09, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "counter " << r.h.Counter);
    bytes buf(peer::headerSize);
    r.h.Marshal(buf);
    EXPECT_EQ(buf, r.wire);
    EXPECT_EQ(peer::parseHeader(r.wire), r.h);
  }
}

TEST(binWriter, FieldEncodings) {
  peer::sharedKeyBytes key;
  // The key bytes run from 1 to 32, all different, so a copy that is shifted, reversed or cut
  // short cannot match.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  // Ten zero bytes and two 0xFF bytes are the prefix of an IPv4-mapped IPv6 address; the four IPv4
  // bytes follow it in the rows below.
  const bytes v4Mapped = cat({zeros(10), {0xFF, 0xFF}});

  struct row {
    std::string name;
    // The writer is passed by reference, so the position advanced inside the function is the one
    // that Build uses afterwards.
    std::function<void(peer::binWriter&)> write;
    bytes wire;
  };
  const std::vector<row> rows = {
      {"byte", [](auto& w) { w.Byte(0xAB); }, {0xAB}},
      {"true", [](auto& w) { w.Bool(true); }, {0x01}},
      {"false", [](auto& w) { w.Bool(false); }, {0x00}},
      {"uint16", [](auto& w) { w.Uint16(5000); }, {0x88, 0x13}},
      {"uint64", [](auto& w) { w.Uint64(258); }, {0x02, 0x01, 0, 0, 0, 0, 0, 0}},
      {"key", [&](auto& w) { w.SharedKey(key); }, bytes(key.begin(), key.end())},
      {"ipv4 entry", [](auto& w) { w.AddrPort(ap("192.0.2.1:5000")); },
       cat({{0x01}, v4Mapped, {0xC0, 0x00, 0x02, 0x01}, {0x88, 0x13}})},
      {"ipv6 entry, zone dropped", [](auto& w) { w.AddrPort(ap("[2001:db8::1%3]:443")); },
       cat({{0x01}, {0x20, 0x01, 0x0D, 0xB8}, zeros(11), {0x01}, {0xBB, 0x01}})},
      {"empty entry", [](auto& w) { w.AddrPort(lib::AddrPort{}); }, zeros(19)},
      {"no address but a port",
       [](auto& w) {
         // Port 5 must not show up in the output: the writer tests for a valid address before it
         // looks at the port.
         w.AddrPort(lib::AddrPort{{}, 5});
       },
       zeros(19)},
      {"eight entries",
       [](auto& w) {
         // Only the first and last entries hold addresses, so the expected bytes have 6 * 19 = 114
         // zeros between them. This shows that empty entries keep their full width and that order
         // is kept.
         w.AddrPort8({ap("192.0.2.1:5000"), {}, {}, {}, {}, {}, {}, ap("192.0.2.1:5000")});
       },
       cat({{0x01},
            v4Mapped,
            {0xC0, 0x00, 0x02, 0x01},
            {0x88, 0x13},
            zeros(6 * 19),
            {0x01},
            v4Mapped,
            {0xC0, 0x00, 0x02, 0x01},
            {0x88, 0x13}})},
      {"chain",
       [](auto& w) { w.Byte(1).Bool(true).Uint16(0x0203).Uint64(4); },
       {0x01, 0x01, 0x03, 0x02, 0x04, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes buf(r.wire.size());  // exactly the room needed, so a write past it trips ASan
    peer::binWriter w = peer::newBinWriter(buf);
    r.write(w);
    std::span<std::uint8_t> out = w.Build();
    EXPECT_EQ(out.data(), buf.data());  // a view of the caller's buffer
    // Comparing the whole built span checks its length too, so a field that writes too few bytes
    // fails as well.
    EXPECT_EQ(bytes(out.begin(), out.end()), r.wire);
  }
}

#ifndef NDEBUG
// Seven bytes are one short of a Uint64, so the assertion in next fails on 8 <= 7 - 0 and ends the
// process with a text that contains "too small". With NDEBUG defined assert expands to nothing, so
// the test exists only without it.
TEST(binWriterDeathTest, AssertsRoomInDebugBuilds) {
  bytes buf(7);
  EXPECT_DEATH(peer::newBinWriter(buf).Uint64(1), "too small");
}
#endif

// Feeds hand-made entries to the reader, including ones that the writer does not produce, such as
// a flag byte of 7 or an empty entry followed by non-zero bytes.
TEST(binReader, AddrPortEntries) {
  const bytes v4Mapped = cat({zeros(10), {0xFF, 0xFF}});
  struct row {
    std::string name;
    bytes entry;
    lib::AddrPort want;
  };
  const row rows[] = {
      {"ipv4 reads back unmapped", cat({{0x01}, v4Mapped, {0xC0, 0x00, 0x02, 0x01}, {0x88, 0x13}}),
       ap("192.0.2.1:5000")},
      {"ipv6", cat({{0x01}, {0x20, 0x01, 0x0D, 0xB8}, zeros(11), {0x01}, {0xBB, 0x01}}),
       ap("[2001:db8::1]:443")},
      {"any non-zero flag holds an address",
       cat({{0x07}, v4Mapped, {0x0A, 0x00, 0x00, 0x01}, {0x01, 0x00}}), ap("10.0.0.1:1")},
      {"flag 0 is empty whatever follows", cat({{0x00}, v4Mapped, {1, 2, 3, 4}, {0x88, 0x13}}),
       lib::AddrPort{}},
      {"all zeros is empty", zeros(19), lib::AddrPort{}},
      {"flag 1 with zero bytes is the unspecified IPv6 address", cat({{0x01}, zeros(18)}),
       ap("[::]:0")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lib::AddrPort got = ap("198.51.100.9:9");  // must be overwritten
    peer::binReader rd = peer::newBinReader(r.entry);
    EXPECT_OK(rd.AddrPort(got).Error());
    EXPECT_EQ(got, r.want) << got.String();
    // Empty entries must use up all 19 bytes as well, or the next field would be read from the
    // wrong place.
    EXPECT_EQ(rd.Len(), 0u);
  }
}

// The value read back can differ from the value written, since the wire form has no zone and does
// not tell a mapped IPv4 address from a plain one. Each row therefore names its expected result
// separately.
TEST(binReader, AddressesRoundTripInTheirWireMeaning) {
  struct row {
    lib::AddrPort in;
    lib::AddrPort want;
  };
  const row rows[] = {
      {ap("192.0.2.1:5000"), ap("192.0.2.1:5000")},
      {ap("[::ffff:192.0.2.1]:5000"), ap("192.0.2.1:5000")},  // mapped reads back unmapped
      {ap("[fe80::1%2]:65535"), ap("[fe80::1]:65535")},       // the zone does not travel
      {ap("[2001:db8::7]:0"), ap("[2001:db8::7]:0")},
      {lib::AddrPort{}, lib::AddrPort{}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in.String());
    // The array has room for exactly one entry, and the span returned by Build points into it, so
    // it must outlive the read below.
    std::uint8_t buf[peer::addrPortSize];
    std::span<const std::uint8_t> wire = peer::newBinWriter(buf).AddrPort(r.in).Build();
    lib::AddrPort got;
    EXPECT_OK(peer::newBinReader(wire).AddrPort(got).Error());
    EXPECT_EQ(got, r.want) << got.String();
  }
}

// Covers all 256 byte values, so a reader that tested only the lowest bit would fail at 2.
TEST(binReader, BoolReadsAnyNonZeroByteAsTrue) {
  for (int v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    const std::uint8_t b[] = {static_cast<std::uint8_t>(v)};
    bool got = v == 0;  // the opposite of what must come out
    EXPECT_OK(peer::newBinReader(b).Bool(got).Error());
    EXPECT_EQ(got, v != 0);
  }
}

// Each read needs its whole width: one byte less fails without touching the destination or the
// position, exactly the width succeeds and leaves nothing.
TEST(binReader, EveryReadNeedsItsWholeWidth) {
  struct row {
    std::string name;
    // Widths are given as plain numbers in the rows, so a change to a constant such as
    // addrPortSize does not silently change what is expected here.
    std::size_t width;
    // readKeeps reads one field from r and reports whether the destination kept its marker.
    std::function<bool(peer::binReader&)> readKeeps;
  };
  const std::vector<row> rows = {
      {"Byte", 1,
       [](auto& r) {
         // The marker 0x5A differs from the 0xEE bytes that are read later, so an unchanged value
         // means that nothing was stored.
         std::uint8_t v = 0x5A;
         r.Byte(v);
         return v == 0x5A;
       }},
      {"Bool", 1,
       [](auto& r) {
         // A bool has no spare value to act as a marker. False serves because 0xEE would read as
         // true.
         bool v = false;
         r.Bool(v);
         return !v;
       }},
      {"Uint16", 2,
       [](auto& r) {
         std::uint16_t v = 0x5A5A;
         r.Uint16(v);
         return v == 0x5A5A;
       }},
      {"Uint64", 8,
       [](auto& r) {
         std::uint64_t v = 0x5A;
         r.Uint64(v);
         return v == 0x5A;
       }},
      {"SharedKey", 32,
       [](auto& r) {
         peer::sharedKeyBytes v;
         v.fill(0x5A);
         r.SharedKey(v);
         return std::all_of(v.begin(), v.end(), [](std::uint8_t x) { return x == 0x5A; });
       }},
      {"AddrPort", 19,
       [](auto& r) {
         // A full entry of 0xEE bytes has a non-zero flag and an address other than this one, so a
         // successful read must replace it.
         lib::AddrPort v = ap("198.51.100.9:9");
         r.AddrPort(v);
         return v == ap("198.51.100.9:9");
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes full(r.width, 0xEE);  // every byte non-zero, so a successful read changes v
    {
      // For Byte and Bool the width less one is 0, so these rows also cover reading from an empty
      // span.
      peer::binReader rd = peer::newBinReader(std::span(full).first(r.width - 1));
      EXPECT_TRUE(r.readKeeps(rd));
      EXPECT_THAT(rd.Error(), basetest::ErrorIs(peer::errMalformedPacket));
      // An unchanged length shows that the failed read did not consume the bytes that were there.
      EXPECT_EQ(rd.Len(), r.width - 1);
    }
    {
      peer::binReader rd = peer::newBinReader(full);
      // The same function now has to report a changed destination, which also proves that the
      // marker check above is able to fail.
      EXPECT_FALSE(r.readKeeps(rd));
      EXPECT_OK(rd.Error());
      EXPECT_EQ(rd.Len(), 0u);
    }
  }
}

// Starts with a read that is too long and then tries shorter ones, to show that the error and not
// the remaining length is what stops them.
TEST(binReader, AfterTheFirstShortageEveryReadIsANoOp) {
  // 18 bytes: one short of an address entry, but enough for each smaller field.
  const bytes b(18, 0x01);
  peer::binReader rd = peer::newBinReader(b);

  lib::AddrPort a = ap("198.51.100.9:9");
  rd.AddrPort(a);
  EXPECT_EQ(a, ap("198.51.100.9:9"));
  EXPECT_THAT(rd.Error(), basetest::ErrorIs(peer::errMalformedPacket));
  EXPECT_EQ(rd.Error().Text(), "malformed packet");
  // All 18 bytes are still unread, so the refusals that follow cannot come from an exhausted
  // buffer.
  EXPECT_EQ(rd.Len(), 18u);

  std::uint8_t by = 9;
  bool bo = false;
  std::uint16_t u16 = 9;
  std::uint64_t u64 = 9;
  std::array<lib::AddrPort, 8> eight{};
  eight[0] = ap("198.51.100.9:9");
  // The first four reads need 1 + 1 + 2 + 8 = 12 bytes and would fit in the 18 that remain; only
  // the recorded error holds them back.
  rd.Byte(by).Bool(bo).Uint16(u16).Uint64(u64).AddrPort8(eight);
  EXPECT_EQ(by, 9);
  EXPECT_FALSE(bo);
  EXPECT_EQ(u16, 9);
  EXPECT_EQ(u64, 9u);
  EXPECT_EQ(eight[0], ap("198.51.100.9:9"));
  EXPECT_FALSE(rd.hasBytes(0));  // the error sticks, even for nothing
  EXPECT_EQ(rd.Len(), 18u);
  EXPECT_THAT(rd.Error(), basetest::ErrorIs(peer::errMalformedPacket));
}

// Guards the boundary of the length check: 19 bytes wanted and 19 left must succeed, so the
// comparison has to be strict.
TEST(binReader, ExactlyOneEntryLeavesNothingAndNoError) {
  std::uint8_t buf[peer::addrPortSize];
  std::span<const std::uint8_t> wire =
      peer::newBinWriter(buf).AddrPort(ap("192.0.2.1:5000")).Build();
  peer::binReader rd = peer::newBinReader(wire);
  lib::AddrPort a;
  rd.AddrPort(a);
  EXPECT_EQ(a, ap("192.0.2.1:5000"));
  EXPECT_EQ(rd.Len(), 0u);
  EXPECT_OK(rd.Error());
  // Asking for 0 bytes at the very end succeeds while no error is recorded, unlike the same call
  // after a shortage.
  EXPECT_TRUE(rd.hasBytes(0));
}

// The reader takes each field's known bytes, in one sequence, back to its value, with addresses
// in their wire meaning (unmapped): the bytes are those binWriter.FieldEncodings shows.
TEST(binReader, ReadsTheKnownBytesOfEveryFieldInSequence) {
  peer::sharedKeyBytes key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  const bytes v4Mapped = cat({zeros(10), {0xFF, 0xFF}});
  const bytes v4Entry = cat({{0x01}, v4Mapped, {0xC0, 0x00, 0x02, 0x01}, {0x88, 0x13}});
  // The fields take 1 + 1 + 2 + 8 + 32 + 19 + 152 = 215 bytes, where the last 152 are two IPv4
  // entries around six empty ones.
  const bytes wire = cat({{0xAB},
                          {0x01},
                          {0x88, 0x13},
                          {0x02, 0x01, 0, 0, 0, 0, 0, 0},
                          bytes(key.begin(), key.end()),
                          cat({{0x01}, {0x20, 0x01, 0x0D, 0xB8}, zeros(11), {0x01}, {0xBB, 0x01}}),
                          v4Entry,
                          zeros(6 * 19),
                          v4Entry});
  // These starting values all differ from the expected ones, so a read that was skipped would be
  // noticed.
  std::uint8_t b = 0;
  bool t = false;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  peer::sharedKeyBytes k{};
  lib::AddrPort one;
  std::array<lib::AddrPort, peer::addrPort8Count> eight;
  eight.fill(ap("198.51.100.9:9"));  // every entry must be overwritten
  peer::binReader rd = peer::newBinReader(wire);
  // Without padding or tags between fields, a read of the wrong width would shift each field
  // behind it, so one chain checks the widths together.
  rd.Byte(b).Bool(t).Uint16(u16).Uint64(u64).SharedKey(k).AddrPort(one).AddrPort8(eight);
  EXPECT_OK(rd.Error());
  EXPECT_EQ(rd.Len(), 0u);
  EXPECT_EQ(b, 0xAB);
  EXPECT_TRUE(t);
  // The bytes 88 13 give 0x1388, which is 5000; read high byte first they would give 0x8813.
  EXPECT_EQ(u16, 5000);
  EXPECT_EQ(u64, 258u);
  EXPECT_EQ(k, key);
  EXPECT_EQ(one, ap("[2001:db8::1]:443"));
  // The six middle entries must have lost their marker address, because a zero flag stores the
  // empty value instead of skipping the destination.
  EXPECT_EQ(eight, (std::array<lib::AddrPort, peer::addrPort8Count>{
                       ap("192.0.2.1:5000"), {}, {}, {}, {}, {}, {}, ap("192.0.2.1:5000")}));
}

}  // namespace
