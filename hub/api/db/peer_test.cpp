/*
 * Exercises the peer functions, first Peer_Validate on plain structs, then the reads and writes
 * against the fixture's migrated database. The tests on writes compare the returned error with the
 * rows left in the table, so a refused write that still changed something would show. Peers mostly
 * come from testPeer, and single fields are then altered to set up a case.
 */
#include "hub/api/db/peer.hpp"

#include <gtest/gtest.h>

#include "hub/api/db/dbtest/dbtest.hpp"
#include "hub/api/db/errors.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/sqliteutil/errors.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// The API key is derived from the name, so peers with different names also get different keys, and
// peers with the same name share one.
db::Peer testPeer(std::int64_t net, std::uint8_t ip, std::string name) {
  return db::Peer{.NetworkID = net,
                  .PeerIP = ip,
                  .Version = 1,
                  .APIKey = "KEY-" + name,
                  .Name = name,
                  .PublicIP = {},
                  .Port = 5000,
                  .Relay = false,
                  .PubKey = {},
                  .PubSignKey = {}};
}

TEST(Peer_Validate, ChecksAddressThenPortThenName) {
  struct row {
    std::string what;
    bytes publicIP;
    std::uint16_t port;
    std::string name;
    const lib::Sentinel* want;
  };
  // The last two rows break several rules at once and expect the error of the earliest check:
  // address before port, port before name. The non-ASCII name fails on the bytes of its last
  // letter.
  const row rows[] = {
      {"no public IP", {}, 1, "db-1.home", nullptr},
      {"IPv4", {1, 2, 3, 4}, 1, "a", nullptr},
      {"IPv6", bytes(16, 1), 1, "a", nullptr},
      {"empty name", {}, 1, "", nullptr},
      {"5-byte IP", {1, 2, 3, 4, 5}, 1, "a", &db::ErrInvalidIP},
      {"1-byte IP", {1}, 1, "a", &db::ErrInvalidIP},
      {"port 0", {}, 0, "a", &db::ErrInvalidPort},
      {"capital", {}, 1, "Db1", &db::ErrInvalidPeerName},
      {"inner space", {}, 1, "db 1", &db::ErrInvalidPeerName},
      {"underscore", {}, 1, "db_1", &db::ErrInvalidPeerName},
      {"non-ASCII", {}, 1, "d\u00fc", &db::ErrInvalidPeerName},
      {"injection", {}, 1, "x'; DROP TABLE peers; --", &db::ErrInvalidPeerName},
      {"IP before port and name", {1, 2, 3}, 0, "X", &db::ErrInvalidIP},
      {"port before name", {}, 0, "X", &db::ErrInvalidPort},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    lib::Error err =
        db::Peer_Validate(db::Peer{.Name = r.name, .PublicIP = r.publicIP, .Port = r.port});
    if (r.want) {
      EXPECT_THAT(err, basetest::ErrorIs(*r.want));
    } else {
      EXPECT_OK(err);
    }
  }
}

class peerTest : public dbtest::Fresh {};

TEST_F(peerTest, InsertSanitisesStoresEveryFieldAndWritesEmptyBytesAsBlobs) {
  // The values sit at the edges: PeerIP 255 is the largest byte, Version needs more than 32 bits,
  // and the name and port both have to be changed by sanitising.
  db::Peer p{.NetworkID = 42,
             .PeerIP = 255,
             .Version = 123456789012,
             .APIKey = "APIKEY",
             .Name = "  db-1.home\n",
             .PublicIP = bytes(16, 0xfe),
             .Port = 0,
             .Relay = true,
             .PubKey = bytes(32, 1),
             .PubSignKey = {}};
  ASSERT_OK(db::Peer_Insert(db, p));
  EXPECT_EQ(p.Name, "db-1.home");
  EXPECT_EQ(p.Port, db::defaultPort);
  auto got = db::Peer_Get(db, 42, 255);
  ASSERT_OK(got);
  // Insert changed p itself, so the stored row is compared with the sanitised values and not with
  // the ones written above.
  EXPECT_EQ(*got, p);

  // Asks SQLite for the storage class directly, as an empty BLOB and NULL are different values in
  // the table. No WHERE is needed with a single row stored.
  auto types = db.QueryRow(
      "SELECT typeof(PublicIP), typeof(PubSignKey), length(PubSignKey), Port FROM peers");
  ASSERT_OK(types);
  std::string publicIP, signKey;
  std::int64_t signLen = -1, port = 0;
  ASSERT_OK(types->Scan(publicIP, signKey, signLen, port));
  EXPECT_EQ(publicIP, "blob");
  EXPECT_EQ(signKey, "blob");  // empty, yet a BLOB and not NULL
  EXPECT_EQ(signLen, 0);
  EXPECT_EQ(port, 456);
}

TEST_F(peerTest, InvalidRowsAreRefusedBeforeAnySQL) {
  // Trimming removes the outer blanks, but the capital D and the inner space remain, so the name
  // is still refused.
  db::Peer bad = testPeer(1, 1, " Db 1 ");
  lib::Error err = db::Peer_Insert(db, bad);
  EXPECT_THAT(err, basetest::ErrorIs(db::ErrInvalidPeerName));
  EXPECT_EQ(bad.Name, "Db 1");  // the caller sees the sanitised row anyway
  bad = testPeer(1, 1, "ok");
  bad.PublicIP = {1, 2, 3, 4, 5};
  EXPECT_THAT(db::Peer_Insert(db, bad), basetest::ErrorIs(db::ErrInvalidIP));
  EXPECT_EQ(Count("peers"), 0);

  db::Peer good = testPeer(1, 1, "ok");
  ASSERT_OK(db::Peer_Insert(db, good));
  // The edit also carries a new Version, so a partly applied update would show even if the name
  // had been held back.
  db::Peer edit = good;
  edit.Name = "x'; DROP TABLE peers; --";
  edit.Version = 2;
  EXPECT_THAT(db::Peer_Update(db, edit), basetest::ErrorIs(db::ErrInvalidPeerName));
  EXPECT_THAT(db::Peer_UpdateFull(db, edit), basetest::ErrorIs(db::ErrInvalidPeerName));
  // Comparing the whole row proves that neither refused update touched any column.
  EXPECT_EQ(*db::Peer_Get(db, 1, 1), good);
}

TEST_F(peerTest, DuplicatesFailWithTheDatabasesError) {
  db::Peer first = testPeer(1, 1, "web");
  ASSERT_OK(db::Peer_Insert(db, first));
  struct row {
    std::string what;
    db::Peer p;
    std::string text;
  };
  // The second case differs from the first peer in name and address byte and shares just the API
  // key.
  db::Peer sameKey = testPeer(1, 2, "other");
  sameKey.APIKey = first.APIKey;
  // The first case repeats both name and API key, as testPeer derives one from the other, and the
  // expected text names the Name column. It lies in network 2, which shows that names are unique
  // across networks.
  const row rows[] = {
      {"same name in another network", testPeer(2, 1, "web"),
       "UNIQUE constraint failed: peers.Name"},
      {"same API key", sameKey, "UNIQUE constraint failed: peers.APIKey"},
      {"same network and address byte", testPeer(1, 1, "web2"),
       "UNIQUE constraint failed: peers.NetworkID, peers.PeerIP"},
  };
  // Each case is copied out of the const array because Peer_Insert may modify its argument.
  for (row r : rows) {
    SCOPED_TRACE(r.what);
    lib::Error err = db::Peer_Insert(db, r.p);
    EXPECT_EQ(err.Text(), r.text);
    EXPECT_THAT(err, basetest::ErrorIs(sqliteutil::ErrConstraint));
  }
  EXPECT_EQ(Count("peers"), 1);
}

TEST_F(peerTest, UpdatesWriteTheirColumnsAndMissingRowsAreNotFound) {
  db::Peer stored = testPeer(1, 1, "web");
  // The keys start out non-empty so that an update which wiped them would be noticed.
  stored.PubKey = bytes(32, 7);
  stored.PubSignKey = bytes(32, 8);
  ASSERT_OK(db::Peer_Insert(db, stored));

  // Peer_Update writes version, name, address, port and relay; keys and API key stay.
  db::Peer edit = stored;
  edit.Version = 2;
  edit.Name = "web2";
  edit.PublicIP = {1, 2, 3, 4};
  edit.Port = 6000;
  edit.Relay = true;
  edit.APIKey = "IGNORED";
  edit.PubKey = {};
  ASSERT_OK(db::Peer_Update(db, edit));
  // The expected row is the edit with the stored API key and PubKey put back. PubSignKey was not
  // edited, so it needs no such step.
  db::Peer want = edit;
  want.APIKey = stored.APIKey;
  want.PubKey = stored.PubKey;
  EXPECT_EQ(*db::Peer_Get(db, 1, 1), want);

  // Peer_UpdateFull writes everything.
  edit.Version = 3;
  // The same edit now goes through in full: the API key becomes "IGNORED" and PubKey becomes
  // empty.
  ASSERT_OK(db::Peer_UpdateFull(db, edit));
  EXPECT_EQ(*db::Peer_Get(db, 1, 1), edit);

  db::Peer missing = testPeer(1, 9, "nobody");
  struct row {
    std::string what;
    lib::Error err;
  };
  // The calls run while the array is being built; the loop just inspects their errors. Peer_Get
  // asks for address byte 1 in network 2, which exists in network 1 alone, so both parts of the
  // key must count.
  const row rows[] = {
      {"Peer_Update", db::Peer_Update(db, missing)},
      {"Peer_UpdateFull", db::Peer_UpdateFull(db, missing)},
      {"Peer_Delete", db::Peer_Delete(db, 1, 9)},
      {"Peer_Get", db::Peer_Get(db, 2, 1).error()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_THAT(r.err, basetest::ErrorIs(db::ErrNotFound));
    EXPECT_EQ(r.err.Text(), "sql: no rows in result set");
  }
  EXPECT_OK(db::Peer_Delete(db, 1, 1));
  EXPECT_EQ(Count("peers"), 0);
}

TEST_F(peerTest, ListsAndLookups) {
  auto empty = db::Peer_ListAll(db, 1);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  // Network 1 receives the address bytes 9, 2 and 200 in that order, so the ascending list below
  // cannot come from insertion order. The peer in network 2 must not appear in it.
  for (auto [net, ip, name] :
       {std::tuple{1, 9, "c"}, {1, 2, "a"}, {2, 1, "other"}, {1, 200, "b"}}) {
    db::Peer p = testPeer(net, static_cast<std::uint8_t>(ip), name);
    ASSERT_OK(db::Peer_Insert(db, p));
  }
  auto list = db::Peer_ListAll(db, 1);
  ASSERT_OK(list);
  std::vector<int> ips;
  for (const db::Peer& p : *list) ips.push_back(p.PeerIP);
  EXPECT_EQ(ips, (std::vector<int>{2, 9, 200}));

  // No network is passed; the key alone leads to the peer in network 2.
  auto byKey = db::Peer_GetByAPIKey(db, "KEY-other");
  ASSERT_OK(byKey);
  EXPECT_EQ(byKey->NetworkID, 2);
  // The key is bound and not pasted into the SQL, so the quoted strings are just keys that no peer
  // has. The count below confirms that the table is still there with its four rows.
  for (std::string key : {"", "KEY-nobody", "' OR '1'='1", "x'; DROP TABLE peers; --"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(db::Peer_GetByAPIKey(db, key), basetest::ErrorIs(db::ErrNotFound));
  }
  EXPECT_EQ(Count("peers"), 4);

  // Descending order puts 200 before 9 and 2, so the result shows that the first row of the query
  // is the one returned.
  auto first = db::Peer_GetWhere(db,
                                 std::string("SELECT ") + std::string(db::peerColumns) +
                                     " FROM peers WHERE NetworkID=? ORDER BY PeerIP DESC",
                                 {1});
  ASSERT_OK(first);
  EXPECT_EQ(first->PeerIP, 200);
}

}  // namespace
