/*
 * Runs the address store on a fake clock, so expiry and order can be checked to the nanosecond
 * without waiting. Tests report addresses at chosen offsets from the start and compare what Get
 * offers afterwards. Offsets within a test run forward, because Get erases expired entries for
 * good.
 */
#include "peer/link/pub_addr_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/base/clock.hpp"
#include "peer/wire/wiretest/wire.hpp"

namespace {

using namespace std::chrono_literals;
using peertest::ap;

// expectAddrs checks a Get result: the given addresses first, in order, then empty entries.
void expectAddrs(const peer::possibleAddrs& got, const std::vector<std::string>& want) {
  // Without this check, wanted addresses beyond the size of the result would go uncompared, since
  // the loop ends at got.size().
  ASSERT_LE(want.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "entry " << i);
    if (i < want.size()) {
      EXPECT_EQ(got[i], ap(want[i].c_str()));
    } else {
      EXPECT_EQ(got[i], lib::AddrPort{});
    }
  }
}

// pubAddrStore is the fixture: an empty store of a node without a public address.
class pubAddrStore : public testing::Test {
 protected:
  // at moves the clock to t after the test's start.
  void at(lib::Clock::duration t) { clock.AdvanceTo(t0 + t); }

  // Declaration order matters: t0 reads the clock while being initialised, and the store keeps a
  // reference to it.
  lib::FakeClock clock;
  const lib::Clock::time_point t0 = clock.Now();
  peer::pubAddrStore store{lib::AddrPort{}, clock};
};

TEST_F(pubAddrStore, NodeWithAPublicAddressOffersOnlyThat) {
  peer::pubAddrStore own(ap("198.51.100.7:4000"), clock);
  own.Store(ap("203.0.113.1:1000"));
  own.Store(ap("[2001:db8::1]:1000"));
  expectAddrs(own.Get(), {"198.51.100.7:4000"});
  // Far beyond the 30 s timeout, which does not apply to the node's own address.
  clock.Advance(1h);
  expectAddrs(own.Get(), {"198.51.100.7:4000"});
}

TEST_F(pubAddrStore, IgnoresPrivateAndEmptyAddresses) {
  struct row {
    lib::AddrPort addr;
    bool kept;
  };
  const row rows[] = {
      {ap("192.168.1.5:1"), false},
      {ap("10.1.2.3:1"), false},
      {ap("172.20.0.1:1"), false},
      {ap("172.16.0.1:1"), false},
      {ap("172.31.255.255:1"), false},
      {ap("[fd12::1]:1"), false},
      {ap("[fc00::1]:1"), false},
      {ap("[::ffff:10.0.0.1]:1"), false},
      {lib::AddrPort{}, false},
      {ap("172.32.0.1:1"), true},
      {ap("172.15.255.255:1"), true},
      {ap("192.169.0.1:1"), true},
      {ap("11.0.0.1:1"), true},
      {ap("127.0.0.1:1"), true},
      {ap("169.254.1.1:1"), true},
      {ap("[fe80::1]:1"), true},
      {ap("[fe00::1]:1"), true},
      {ap("[2001:db8::1]:1"), true},
      {ap("[::ffff:203.0.113.9]:1"), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.addr.String());
    // A fresh store for each row, or an address kept earlier would still fill entry 0 when a later
    // row is refused.
    peer::pubAddrStore s(lib::AddrPort{}, clock);
    s.Store(r.addr);
    if (r.kept) {
      EXPECT_EQ(s.Get()[0], r.addr);
    } else {
      EXPECT_EQ(s.Get()[0], lib::AddrPort{});
    }
  }
}

TEST_F(pubAddrStore, AddressesExpireMoreThanThirtySecondsAfterTheirLastReport) {
  const lib::AddrPort a = ap("203.0.113.1:1000");
  const lib::AddrPort b = ap("203.0.113.2:2000");
  at(0s), store.Store(a);
  at(5s), store.Store(b);
  at(10s), expectAddrs(store.Get(), {"203.0.113.2:2000", "203.0.113.1:1000"});
  at(30s), expectAddrs(store.Get(), {"203.0.113.2:2000", "203.0.113.1:1000"});  // not more
  at(30s + 1ns), expectAddrs(store.Get(), {"203.0.113.2:2000"});
  at(33s), expectAddrs(store.Get(), {"203.0.113.2:2000"});
  // b, stored at 5 s, lasts through 35 s; the Get calls in between did not renew it.
  at(36s), expectAddrs(store.Get(), {});
}

TEST_F(pubAddrStore, ReportingAgainMovesToTheFront) {
  const lib::AddrPort a = ap("203.0.113.1:1000");
  const lib::AddrPort b = ap("203.0.113.2:2000");
  at(0s), store.Store(a);
  at(5s), store.Store(b);
  // Renews a from 0 s to 20 s, so at 45 s it is 25 s old and still offered.
  at(20s), store.Store(a);
  at(21s), expectAddrs(store.Get(), {"203.0.113.1:1000", "203.0.113.2:2000"});
  at(45s), expectAddrs(store.Get(), {"203.0.113.1:1000"});  // b last seen at 5 s
}

TEST_F(pubAddrStore, OffersTheEightNewest) {
  std::vector<std::string> all;
  for (int i = 0; i < 10; ++i) {
    all.push_back("203.0.113." + std::to_string(i + 1) + ":1000");
    at(std::chrono::seconds(i)), store.Store(ap(all.back().c_str()));
  }
  // All ten are still live, but the result has eight places, so the two oldest, all[0] and all[1],
  // are left out.
  at(10s),
      expectAddrs(store.Get(), {all[9], all[8], all[7], all[6], all[5], all[4], all[3], all[2]});
  // Stored at 0-9 s: at 38.5 s only the one of 9 s is younger than 30 s.
  at(38s + 500ms), expectAddrs(store.Get(), {all[9]});
}

TEST_F(pubAddrStore, SameAddressWithTwoPortsIsTwoEntries) {
  at(0s), store.Store(ap("203.0.113.1:1000"));
  at(1s), store.Store(ap("203.0.113.1:2000"));
  // Renews the first entry, port included, instead of adding a third.
  at(2s), store.Store(ap("203.0.113.1:1000"));
  at(3s), expectAddrs(store.Get(), {"203.0.113.1:1000", "203.0.113.1:2000"});
}

TEST_F(pubAddrStore, ReportsAtTheSameMomentNewestFirst) {
  at(0s), store.Store(ap("203.0.113.1:1000"));
  store.Store(ap("203.0.113.2:1000"));
  store.Store(ap("203.0.113.3:1000"));
  // All times are equal, so only the order of reports decides: the list goes 1, then 2 1, then 3 2
  // 1, and this repeat rotates it to 1 3 2.
  store.Store(ap("203.0.113.1:1000"));
  expectAddrs(store.Get(), {"203.0.113.1:1000", "203.0.113.3:1000", "203.0.113.2:1000"});
}

}  // namespace
