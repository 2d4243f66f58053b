// The presence table on a fake clock: online, offline and never seen; the version and address
// texts kept from odd requests; key reuse; one bounded record per peer; what a save takes.
#include "hub/presence.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hub {
namespace {

TEST(NodeVersion, KeepsAShortPrintableVersionOfANodeOnly) {
  struct row {
    std::string agent;
    std::string want;
  };
  const row rows[] = {
      {"zarn/0.1.0", "0.1.0"},
      {"zarn/0.1.0 (linux; x86_64)", "0.1.0"},
      {"zarn/0.2.0-rc1+g1234abc", "0.2.0-rc1+g1234abc"},
      {"", ""},
      {"zarn/", ""},
      {"zarn", ""},
      {"Zarn/0.1.0", ""},  // product names compare exactly: this is not one of our nodes
      {"curl/7.88.1", ""},
      {"xzarn/0.1.0", ""},
      {"zarn/ 0.1.0", ""},
      {std::string("zarn/0.1\x01\x7f\n", 11), "0.1???"},
      {"zarn/0.1.\xc3\xa9", "0.1.??"},  // UTF-8 is not kept as it came
      {"zarn/<script>", "<script>"},    // printable: the page escapes it
      {"zarn/" + std::string(100, '9'), std::string(maxNodeVersionSize, '9')},
      {"zarn/" + std::string(maxNodeVersionSize, '1') + " x", std::string(maxNodeVersionSize, '1')},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.agent);
    EXPECT_EQ(NodeVersion(r.agent), r.want);
  }
}

TEST(AddrHost, DropsThePortAndTheIPv4Mapping) {
  struct row {
    std::string addr;
    std::string want;
  };
  const row rows[] = {
      {"198.51.100.2:5000", "198.51.100.2"},
      {"[2001:db8::1]:5000", "2001:db8::1"},
      {"[::ffff:192.0.2.1]:443", "192.0.2.1"},
      {"[fe80::1%2]:80", "fe80::1"},
      {"not an address", "not an address"},
      {"[not an address]:80", "not an address"},
      {"host:80", "host"},
      {"198.51.100.2:65536", "198.51.100.2:65536"},  // no port: the text stays whole
      {"198.51.100.2:", "198.51.100.2:"},
      {"[::1]:4x", "[::1]:4x"},
      {"[]:80", ""},
      {"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.addr);
    EXPECT_EQ(AddrHost(r.addr), r.want);
  }
}

class presenceTest : public testing::Test {
 protected:
  bool online(peerKey k) {
    std::optional<presenceRecord> r = table.Get(k);
    return r && table.Online(*r);
  }

  lib::FakeClock clock{1'700'000'000};
  presenceTable table{clock};
  const peerKey gw{7, 5};
  const peerKey db{7, 6};
};

TEST_F(presenceTest, OnlineWithAHeldPollOrARequestWithinTwoPollPeriods) {
  struct step {
    const char* what;
    std::function<void()> act;
    bool online;
  };
  const step steps[] = {
      {"never seen", [] {}, false},
      {"a poll", [&] { table.Seen(gw, "198.51.100.2:4000", "zarn/0.1.0"); }, true},
      {"128 s later", [&] { clock.SetUnixSeconds(1'700'000'128); }, true},
      {"129 s later", [&] { clock.SetUnixSeconds(1'700'000'129); }, false},
      {"a poll held", [&] { table.HoldStarted(gw); }, true},
      {"held an hour", [&] { clock.SetUnixSeconds(1'700'003'729); }, true},
      {"a second poll held", [&] { table.HoldStarted(gw); }, true},
      {"one ends", [&] { table.HoldEnded(gw); }, true},
      {"the other ends", [&] { table.HoldEnded(gw); }, false},
      // An end without its start must not leave a count that a later hold cancels.
      {"a stray end", [&] { table.HoldEnded(gw); }, false},
      {"held again", [&] { table.HoldStarted(gw); }, true},
      {"and ended", [&] { table.HoldEnded(gw); }, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i + 1 << ": " << steps[i].what);
    steps[i].act();
    EXPECT_EQ(online(gw), steps[i].online);
  }
  EXPECT_FALSE(table.Get(db).has_value());
}

TEST_F(presenceTest, SeenKeepsTheLastRequestsTimeAddressAndVersion) {
  table.Seen(gw, "198.51.100.2:4000", "zarn/0.1.0");
  clock.SetUnixSeconds(1'700'000'010);
  table.Seen(gw, "[::ffff:203.0.113.9]:4001", "zarn/0.2.0");
  std::optional<presenceRecord> r = table.Get(gw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->saved.NetworkID, 7);
  EXPECT_EQ(r->saved.PeerIP, 5);
  EXPECT_EQ(r->saved.LastSeenAt, 1'700'000'010);
  EXPECT_EQ(r->saved.SeenFrom, "203.0.113.9");
  EXPECT_EQ(r->saved.NodeVersion, "0.2.0");
  // A node of before the version header, or a client that is not a node, has no version.
  table.Seen(gw, "203.0.113.9:4002", "");
  EXPECT_EQ(table.Get(gw)->saved.NodeVersion, "");
  EXPECT_EQ(table.Get(gw)->saved.SeenFrom, "203.0.113.9");
}

TEST_F(presenceTest, OneRecordPerPeerHoweverManyRequests) {
  for (int i = 0; i < 1000; ++i) {
    table.Seen(gw, "198.51.100." + std::to_string(i % 250) + ":" + std::to_string(1000 + i),
               "zarn/" + std::string(static_cast<std::size_t>(i), 'v'));
    table.HoldStarted(gw);
    table.HoldEnded(gw);
  }
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_LE(table.Get(gw)->saved.NodeVersion.size(), maxNodeVersionSize);

  table.Seen(db, "198.51.100.3:1", "");
  table.Seen(peerKey{8, 5}, "198.51.100.4:1", "");
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.Network(7).size(), 2u);
  table.Remove(gw);
  EXPECT_FALSE(table.Get(gw).has_value());
  // A held poll that ends after its peer was deleted brings no record back.
  table.HoldEnded(gw);
  EXPECT_EQ(table.Size(), 2u);
  table.RemoveNetwork(7);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_TRUE(table.Get(peerKey{8, 5}).has_value());
}

// A registration that replaces the keys of a node seen within two poll periods from another
// address is kept as the peer's latest key reuse; the record names both addresses.
TEST_F(presenceTest, KeyReuseIsARegistrationOfNewKeysBesideAnOnlineNode) {
  struct row {
    std::string what;
    std::vector<std::string> seenBefore;  // addresses of the earlier requests, one second apart
    std::int64_t gap;                     // seconds from the last of them to the registration
    std::string registeredFrom;
    bool seenFirst;  // the registration's own request went through Seen first
    bool keysReplaced;
    std::string wantFrom;  // empty: no key reuse
  };
  const row rows[] = {
      {"a second host", {"198.51.100.2:4000"}, 10, "203.0.113.9:5000", true, true, "198.51.100.2"},
      {"not recorded first",
       {"198.51.100.2:4000"},
       10,
       "203.0.113.9:5000",
       false,
       true,
       "198.51.100.2"},
      {"at the limit", {"198.51.100.2:4000"}, 128, "203.0.113.9:5000", true, true, "198.51.100.2"},
      {"the old node offline", {"198.51.100.2:4000"}, 129, "203.0.113.9:5000", true, true, ""},
      {"the same keys", {"198.51.100.2:4000"}, 10, "203.0.113.9:5000", true, false, ""},
      {"the same host, new port", {"198.51.100.2:4000"}, 10, "198.51.100.2:4999", true, true, ""},
      {"never seen before", {}, 0, "203.0.113.9:5000", true, true, ""},
      {"hosts taking turns",
       {"198.51.100.2:4000", "203.0.113.9:5000", "198.51.100.2:4000"},
       5,
       "203.0.113.9:5000",
       true,
       true,
       "198.51.100.2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    clock.SetUnixSeconds(1'700'000'000);
    table.Remove(gw);
    for (const std::string& addr : r.seenBefore) {
      table.Seen(gw, addr, "zarn/0.1.0");
      clock.SetUnixSeconds(clock.UnixSeconds() + 1);
    }
    clock.SetUnixSeconds(clock.UnixSeconds() - 1 + r.gap);
    if (r.seenFirst) table.Seen(gw, r.registeredFrom, "zarn/0.1.0");
    std::optional<keyReuse> got = table.Registered(gw, r.registeredFrom, r.keysReplaced);
    const presenceRecord rec = *table.Get(gw);
    EXPECT_EQ(rec.saved.RegisteredAt, clock.UnixSeconds());
    EXPECT_EQ(rec.saved.RegisteredFrom, AddrHost(r.registeredFrom));
    if (r.wantFrom.empty()) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(rec.saved.ReplacedAt, 0);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->At, clock.UnixSeconds());
    EXPECT_EQ(got->From, r.wantFrom);
    EXPECT_EQ(got->By, AddrHost(r.registeredFrom));
    EXPECT_EQ(rec.saved.ReplacedAt, got->At);
    EXPECT_EQ(rec.saved.ReplacedFrom, got->From);
    EXPECT_EQ(rec.saved.ReplacedBy, got->By);
  }
}

// After a restart the records come from the database; the node's next poll from the address it
// was last seen from must not pass for another host.
TEST_F(presenceTest, LoadedRecordsAreTheAddressTheyName) {
  table.Load({db::Presence{.NetworkID = 7,
                           .PeerIP = 5,
                           .LastSeenAt = 1'699'999'990,
                           .SeenFrom = "198.51.100.2",
                           .NodeVersion = "0.1.0"}});
  EXPECT_TRUE(online(gw));
  table.Seen(gw, "198.51.100.2:4000", "zarn/0.1.0");
  EXPECT_FALSE(table.Registered(gw, "198.51.100.2:4000", true).has_value());
  table.Seen(gw, "203.0.113.9:5000", "zarn/0.1.0");
  std::optional<keyReuse> reuse = table.Registered(gw, "203.0.113.9:5000", true);
  ASSERT_TRUE(reuse.has_value());
  EXPECT_EQ(reuse->From, "198.51.100.2");

  // A record in memory is newer than the saved one and stays.
  table.Load({db::Presence{.NetworkID = 7, .PeerIP = 5, .LastSeenAt = 1}});
  EXPECT_EQ(table.Get(gw)->saved.LastSeenAt, 1'700'000'000);
}

TEST_F(presenceTest, ChangedTakesEachChangeOnceUntilASaveFails) {
  EXPECT_TRUE(table.Changed().empty());
  table.Seen(gw, "198.51.100.2:4000", "zarn/0.1.0");
  table.Seen(db, "198.51.100.3:4000", "zarn/0.1.0");
  std::vector<db::Presence> first = table.Changed();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(table.Changed().empty());
  // Held polls are not saved: a restart ends them.
  table.HoldStarted(gw);
  EXPECT_TRUE(table.Changed().empty());

  table.Unsaved(first);
  std::vector<db::Presence> again = table.Changed();
  ASSERT_EQ(again.size(), 2u);
  table.Remove(db);
  table.Unsaved(again);  // a record removed meanwhile is not brought back
  std::vector<db::Presence> last = table.Changed();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].PeerIP, 5);
  EXPECT_EQ(last[0].SeenFrom, "198.51.100.2");
  EXPECT_EQ(last[0].NodeVersion, "0.1.0");
}

// Requests of many peers from several threads while pages read and a saver takes changes
// (run under the thread sanitizer too): nothing is lost or torn.
TEST_F(presenceTest, ConcurrentRequestsPagesAndSaves) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const peerKey k{7, static_cast<std::uint8_t>(1 + (i + t) % 50)};
        table.Seen(k, "198.51.100." + std::to_string(t) + ":1", "zarn/0.1.0");
        table.HoldStarted(k);
        table.HoldEnded(k);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)table.Network(7);
      (void)table.Changed();
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(table.Size(), 50u);
  for (const auto& [ip, r] : table.Network(7)) {
    EXPECT_EQ(r.heldPolls, 0) << int(ip);
    EXPECT_EQ(r.saved.NodeVersion, "0.1.0");
  }
}

}  // namespace
}  // namespace hub
