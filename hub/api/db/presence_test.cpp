/*
 * Checks the presence records in one scenario that runs from saving through replacing and listing
 * to deleting. Each step builds on the rows the previous ones left, so the order of the statements
 * matters. Peers are inserted first, because a save without its peer writes nothing.
 */
#include "hub/api/db/presence.hpp"

#include <gtest/gtest.h>

#include "hub/api/db/dbtest/dbtest.hpp"
#include "hub/api/db/peer.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace {

// The fixture has the same name as the record type, hence the db:: wherever the record is meant.
class Presence : public dbtest::Fresh {
 protected:
  // Key and name are built from both numbers, so peers that share an address byte still differ: 1
  // and 5 give "KEY-1-5" and "p1-5", 2 and 5 give "KEY-2-5" and "p2-5".
  void addPeer(std::int64_t net, std::uint8_t ip) {
    db::Peer p{.NetworkID = net,
               .PeerIP = ip,
               .Version = 1,
               .APIKey = "KEY-" + std::to_string(net) + "-" + std::to_string(ip),
               .Name = "p" + std::to_string(net) + "-" + std::to_string(ip),
               .Port = 5000};
    EXPECT_OK(db::Peer_Insert(db, p));
  }
  // save is "written", "not written" or the error's text.
  std::string save(const db::Presence& row) {
    lib::Result<bool> r = db::Presence_Save(db, row);
    if (!r.ok()) return r.error().Text();
    return *r ? "written" : "not written";
  }
};

TEST_F(Presence, SavedOnlyForAPeerThatExistsAndListedWithIt) {
  addPeer(1, 5);
  addPeer(2, 5);
  const db::Presence gw{.NetworkID = 1,
                        .PeerIP = 5,
                        .LastSeenAt = 100,
                        .SeenFrom = "198.51.100.2",
                        .NodeVersion = "0.1.0",
                        .RegisteredAt = 90,
                        .RegisteredFrom = "198.51.100.2",
                        .ReplacedAt = 95,
                        .ReplacedFrom = "203.0.113.9",
                        .ReplacedBy = "198.51.100.2"};
  EXPECT_EQ(save(gw), "written");
  db::Presence later = gw;
  later.LastSeenAt = 200;
  EXPECT_EQ(save(later), "written");  // replaces the row
  // A record copied before its peer was deleted is not written.
  EXPECT_EQ(save(db::Presence{.NetworkID = 1, .PeerIP = 6}), "not written");
  EXPECT_EQ(save(db::Presence{.NetworkID = 2, .PeerIP = 5}), "written");
  // Four saves leave two rows: the second replaced the first, and the one for address byte 6 was
  // refused.
  EXPECT_EQ(Count("presence"), 2);

  auto all = db::Presence_ListAll(db);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  // Comparing whole records shows that each column comes back in its own field, with LastSeenAt
  // now 200.
  EXPECT_EQ((*all)[0], later);
  EXPECT_EQ((*all)[1].NetworkID, 2);

  // A row left by a peer deleted outside the hub is not listed.
  ASSERT_OK(db.ExecScript("DELETE FROM peers WHERE NetworkID=2"));
  all = db::Presence_ListAll(db);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 1u);

  ASSERT_OK(db::Presence_Delete(db, 1, 5));
  ASSERT_OK(db::Presence_Delete(db, 1, 5));  // already gone: no error
  // The orphan of network 2 is hidden from the list but still in the table; this call must remove
  // it for the count to reach 0.
  ASSERT_OK(db::Presence_DeleteNetwork(db, 2));
  EXPECT_EQ(Count("presence"), 0);
}

}  // namespace
