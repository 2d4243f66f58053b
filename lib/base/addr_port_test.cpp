/*
 * Checks the address and address-port values through their public functions: text is parsed and
 * printed back, and slices, socket addresses and IPv4-mapped forms are converted and compared by
 * value. Parse is tested here and also builds the IPv6 inputs of the other tests, so a fault in it
 * can fail those too. They dereference its result unchecked, so such inputs must be texts that
 * parse.
 */
#include "lib/base/addr_port.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

using lib::Addr;
using lib::AddrPort;

TEST(Addr, ParsesAndPrints) {
  struct row {
    std::string in;
    std::string out;  // empty: the text must not parse
  };
  // Output is the canonical form, so 2001:0db8:0000:0000:0000:0000:0000:0001 comes back as
  // 2001:db8::1. A zone has to be numeric: %3 is kept and %eth0 is refused, as is an IPv4 part
  // with a leading zero (01).
  const row rows[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},       // the longest zero run is shortened
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},     // the first of two equal runs
      {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},  // a single zero group stays
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"fe80::1%3", "fe80::1%3"},
      {"256.0.0.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"01.2.3.4", ""},
      {"1.2.3.", ""},
      {"", ""},
      {"::g", ""},
      {"fe80::1%eth0", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    auto a = Addr::Parse(r.in);
    if (r.out.empty()) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->String(), r.out);
  }
  EXPECT_EQ(Addr().String(), "invalid IP");
}

TEST(Addr, UnmapsOnlyMappedAddresses) {
  Addr mapped = *Addr::Parse("::ffff:192.0.2.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // The family takes part in the comparison, so the two forms differ until the mapped one is
  // unmapped.
  EXPECT_NE(mapped, Addr::V4(192, 0, 2, 1));
  EXPECT_EQ(mapped.Unmap(), Addr::V4(192, 0, 2, 1));

  Addr v6 = *Addr::Parse("2001:db8::1");
  EXPECT_EQ(v6.Unmap(), v6);
  EXPECT_EQ(Addr::V4(10, 0, 0, 1).Unmap(), Addr::V4(10, 0, 0, 1));

  Addr zoned = *Addr::Parse("fe80::1%3");
  // The zone takes part in equality too.
  EXPECT_NE(zoned, *Addr::Parse("fe80::1"));
  EXPECT_EQ(zoned.WithoutZone(), *Addr::Parse("fe80::1"));

  auto b16 = Addr::V4(192, 0, 2, 1).As16();
  const std::array<std::uint8_t, 16> want = {0, 0, 0,    0,    0,   0, 0, 0,
                                             0, 0, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(b16, want);
}

TEST(Addr, FromSliceKeepsTheForm) {
  const std::uint8_t four[] = {10, 1, 2, 3};
  EXPECT_EQ(Addr::FromSlice(four), Addr::V4(10, 1, 2, 3));
  auto mapped = Addr::V4(10, 1, 2, 3).As16();
  auto a = Addr::FromSlice(mapped);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Is6());  // 16 bytes stay IPv6, even in mapped form
  EXPECT_FALSE(Addr::FromSlice(std::span<const std::uint8_t>()).has_value());
  EXPECT_FALSE(Addr::FromSlice(std::span<const std::uint8_t>(four, 3)).has_value());
}

TEST(AddrPort, ValueSemantics) {
  AddrPort none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.String(), "invalid AddrPort");
  EXPECT_EQ(none, AddrPort{});

  AddrPort a{Addr::V4(192, 0, 2, 1), 5000};
  EXPECT_EQ(a.String(), "192.0.2.1:5000");
  EXPECT_EQ(fmt::format("{}", a), "192.0.2.1:5000");
  EXPECT_EQ(AddrPort::Parse("192.0.2.1:5000"), a);
  EXPECT_NE(a, (AddrPort{Addr::V4(192, 0, 2, 1), 5001}));

  AddrPort v6 = *AddrPort::Parse("[2001:db8::1]:443");
  EXPECT_EQ(v6.String(), "[2001:db8::1]:443");
  // Without brackets, 443 could as well be the last group of the address.
  EXPECT_FALSE(AddrPort::Parse("2001:db8::1:443").has_value());
  // 65536 is one past the largest 16-bit port.
  EXPECT_FALSE(AddrPort::Parse("192.0.2.1:65536").has_value());
  EXPECT_FALSE(AddrPort::Parse("192.0.2.1").has_value());
  EXPECT_EQ((AddrPort{*Addr::Parse("::ffff:192.0.2.1"), 7}).Unmap(),
            (AddrPort{Addr::V4(192, 0, 2, 1), 7}));

  // a is given twice and must collapse into one entry, which needs equal values to hash alike; a
  // and v6 remain.
  std::unordered_set<AddrPort> set{a, v6, a};
  EXPECT_EQ(set.size(), 2u);
}

TEST(AddrPort, SockaddrRoundTrip) {
  for (const char* text : {"192.0.2.1:5000", "[2001:db8::1]:443", "[fe80::1%2]:1"}) {
    SCOPED_TRACE(text);
    AddrPort a = *AddrPort::Parse(text);
    sockaddr_storage ss;
    socklen_t len = a.ToSockaddr(ss);
    // Ends the test before FromSockaddr would read an ss that was never filled.
    ASSERT_GT(len, 0u);
    EXPECT_EQ(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), a);
  }
  // A dual-stack socket sees IPv4 peers as mapped addresses; unmapping restores them.
  AddrPort v4 = *AddrPort::Parse("192.0.2.1:5000");
  sockaddr_storage ss;
  socklen_t len = v4.ToSockaddr6(ss);
  EXPECT_EQ(ss.ss_family, AF_INET6);
  EXPECT_EQ(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Unmap(), v4);
  EXPECT_EQ(AddrPort().ToSockaddr(ss), 0u);
}

}  // namespace
