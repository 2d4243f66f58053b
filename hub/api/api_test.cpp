#include "hub/api/api.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "hub/api/db/dbtest/dbtest.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "lib/base/panic.hpp"
#include "lib/sqliteutil/sqlitetest/column.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---- start-up

TEST(New, FirstStartMakesSchemaAndPasswordSecondStartNothing) {
  dbtest::TempDir dir("api");
  const std::string path = dir.File("db.sqlite3");
  const std::string pwFile = dir.File("initial-password");
  std::string password;
  {
    lib::CapturedLog log;
    auto a = api::New(path);
    ASSERT_OK(a);

    auto content = lib::ReadFile(pwFile);
    ASSERT_OK(content);
    ASSERT_EQ(content->size(), 33u);
    EXPECT_EQ(content->back(), '\n');
    password = content->substr(0, 32);
    EXPECT_EQ(modeOf(pwFile), 0600);

    // One line, naming the file; the password itself is never logged.
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"Initial administrator password written to " + pwFile});
    EXPECT_FALSE(log.Contains(password));

    db::Config cfg = (*a)->Config_Get();
    EXPECT_EQ(cfg.ConfigID, 1);
    EXPECT_EQ(std::string(cfg.Password.begin(), cfg.Password.begin() + 7), "$2b$10$");

    auto s = (*a)->session_CreatePub();
    ASSERT_OK(s);
    EXPECT_THAT((*a)->Session_SignIn(*s, "not the password"),
                basetest::ErrorIs(api::ErrNotAuthorized));
    auto signedIn = (*a)->Session_SignIn(*s, password);
    ASSERT_OK(signedIn);
    EXPECT_TRUE((*a)->Session_Get(signedIn->SessionID)->SignedIn);
  }

  auto db = sqliteutil::DB::Open(path);
  ASSERT_OK(db);
  EXPECT_EQ(sqlitetest::Column(*db, "SELECT filename FROM migrations"),
            (std::vector<std::string>{"2024-11-30-init.sql", "2026-12-21-presence.sql"}));
  EXPECT_EQ(sqlitetest::Column(*db,
                               "SELECT name FROM pragma_table_list WHERE schema='main' AND wr=1 "
                               "ORDER BY name"),
            (std::vector<std::string>{"config", "networks", "peers", "presence", "sessions"}));
  EXPECT_EQ(sqlitetest::Column(
                *db, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
            std::vector<std::string>{"sessions_last_seen_index"});
  const auto hashBefore = sqlitetest::Column(*db, "SELECT hex(Password) FROM config");

  lib::CapturedLog log;
  auto again = api::New(path);
  ASSERT_OK(again);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(sqlitetest::Column(*db, "SELECT hex(Password) FROM config"), hashBefore);
  EXPECT_EQ(sqlitetest::Column(*db, "SELECT filename FROM migrations").size(), 2u);
  EXPECT_EQ(*lib::ReadFile(pwFile), password + "\n");
}

TEST(New, LeftoverPasswordFileIsNeitherOverwrittenNorOrphaned) {
  dbtest::TempDir dir("api");
  const std::string pwFile = dir.File("initial-password");
  { std::ofstream(pwFile) << "old\n"; }
  lib::CapturedLog log;
  auto a = api::New(dir.File("db.sqlite3"));
  ASSERT_THAT(a, testing::Not(basetest::IsOk()));
  EXPECT_EQ(a.error().Text(), "create " + pwFile + ": File exists");
  EXPECT_EQ(*lib::ReadFile(pwFile), "old\n");
  EXPECT_TRUE(log.Lines().empty());
  // No password row was stored, so a start after removing the file makes one.
  std::filesystem::remove(pwFile);
  auto b = api::New(dir.File("db.sqlite3"));
  ASSERT_OK(b);
  EXPECT_EQ(lib::ReadFile(pwFile)->size(), 33u);
}

// A first start may be killed anywhere between writing the password and publishing its file;
// each row is what such a kill leaves, made from a finished first start where needed.
TEST(New, FirstStartCutShortIsFinishedByTheNextStart) {
  struct row {
    std::string name;
    // Turns a finished first start's files into what the kill left; returns the password the
    // next start must publish, or "" for a new one.
    std::function<std::string(const std::string& db, const std::string& pw, const std::string& tmp)>
        leave;
  };
  const std::vector<row> rows = {
      {"killed before the row was stored: a stale .tmp and no database",
       [](const std::string&, const std::string&, const std::string& tmp) {
         std::ofstream(tmp) << "never stored\n";
         return std::string();
       }},
      {"killed after the row was stored, before the file got its name",
       [](const std::string& db, const std::string& pw, const std::string& tmp) {
         EXPECT_OK(api::New(db));
         std::string content = *lib::ReadFile(pw);
         std::filesystem::rename(pw, tmp);
         return content;
       }},
      {"killed after the file got its name, before the .tmp was removed",
       [](const std::string& db, const std::string& pw, const std::string& tmp) {
         EXPECT_OK(api::New(db));
         std::filesystem::copy_file(pw, tmp);
         return *lib::ReadFile(pw);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    dbtest::TempDir dir("api");
    const std::string db = dir.File("db.sqlite3");
    const std::string pwFile = dir.File("initial-password");
    const std::string tmp = pwFile + ".tmp";
    std::string want;
    {
      lib::CapturedLog quiet;
      want = r.leave(db, pwFile, tmp);
    }
    lib::CapturedLog log;
    auto a = api::New(db);
    ASSERT_OK(a);
    auto content = lib::ReadFile(pwFile);
    ASSERT_OK(content);
    ASSERT_EQ(content->size(), 33u);
    if (!want.empty()) {
      EXPECT_EQ(*content, want);
    }
    EXPECT_EQ(modeOf(pwFile), 0600);
    EXPECT_FALSE(std::filesystem::exists(tmp));
    // The published password is the stored one.
    auto s = (*a)->session_CreatePub();
    ASSERT_OK(s);
    EXPECT_OK((*a)->Session_SignIn(*s, content->substr(0, 32)));
  }
}

TEST(New, UnopenableDatabaseFails) {
  dbtest::TempDir dir("api");
  auto a = api::New(dir.File("missing/db.sqlite3"));
  ASSERT_THAT(a, testing::Not(basetest::IsOk()));
  EXPECT_EQ(a.error().Text(),
            "open " + dir.File("missing/db.sqlite3") + ": unable to open database file");
}

// ---- an API over a migrated database with a fake clock

class apiTest : public dbtest::Fresh {
 protected:
  lib::FakeClock clock{1'700'000'000};
  api::API a{db, clock};

  db::Network network(std::string name, std::uint8_t third) {
    db::Network n{.Name = std::move(name), .Network = {10, 7, third, 0}};
    lib::Error err = a.Network_Create(n);
    EXPECT_OK(err);
    return n;
  }
  db::Peer peer(std::int64_t net, std::uint8_t ip, std::string name) {
    db::Peer p{.NetworkID = net, .PeerIP = ip, .Name = std::move(name), .Port = 4000};
    lib::Error err = a.Peer_CreateNew(p);
    EXPECT_OK(err);
    return p;
  }
  db::Peer stored(const db::Peer& p) {
    auto got = a.Peer_Get(p.NetworkID, p.PeerIP);
    EXPECT_OK(got);
    return got.ok() ? *got : db::Peer{};
  }
};

TEST_F(apiTest, SessionsRefreshAfterAWeekAndLapseAfterThreeWeeks) {
  struct row {
    std::int64_t age;  // seconds since LastSeenAt
    bool same;         // the stored session comes back (else a new one)
    bool refreshed;    // its LastSeenAt is now, in the result and the table
  };
  const row rows[] = {
      {0, true, false},        {604800, true, false},  // exactly 7 days: not more than 7 days
      {604801, true, true},    {1814400, true, true},  // exactly 21 days: not expired yet
      {1814401, false, false},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "age " << r.age);
    const std::int64_t now = clock.UnixSeconds();
    const db::Session old{.SessionID = "S" + std::to_string(++n),
                          .CSRF = "C",
                          .SignedIn = true,
                          .CreatedAt = now - r.age - 5,
                          .LastSeenAt = now - r.age};
    ASSERT_OK(db::Session_Insert(db, old));
    auto got = a.Session_Get(old.SessionID);
    ASSERT_OK(got);
    if (r.same) {
      db::Session want = old;
      if (r.refreshed) want.LastSeenAt = now;
      EXPECT_EQ(*got, want);
      EXPECT_EQ(*db::Session_Get(db, old.SessionID), want);
    } else {
      EXPECT_NE(got->SessionID, old.SessionID);
      EXPECT_FALSE(got->SignedIn);
      EXPECT_EQ(got->LastSeenAt, now);
      EXPECT_EQ(*db::Session_Get(db, old.SessionID), old);  // the expired row stays
    }
  }
}

TEST_F(apiTest, AFailedRefreshIsLoggedAndTheSessionStillServed) {
  const std::int64_t now = clock.UnixSeconds();
  const db::Session old{.SessionID = "S", .CSRF = "C", .CreatedAt = 1, .LastSeenAt = now - 604801};
  ASSERT_OK(db::Session_Insert(db, old));
  ASSERT_TRUE(db.Exec("CREATE TRIGGER frozen BEFORE UPDATE ON sessions BEGIN "
                      "SELECT RAISE(ABORT, 'sessions are frozen'); END")
                  .ok());
  lib::CapturedLog log;
  auto got = a.Session_Get("S");
  ASSERT_OK(got);
  EXPECT_EQ(got->SessionID, "S");
  EXPECT_EQ(got->LastSeenAt, now);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Failed to update session: sessions are frozen"});
  EXPECT_EQ(*db::Session_Get(db, "S"), old);
}

TEST_F(apiTest, BadSessionIdsGetANewSession) {
  std::set<std::string> ids;
  for (std::string id : {"", "unknown", "x' OR '1'='1", "x'; DROP TABLE sessions; --"}) {
    SCOPED_TRACE(id);
    auto s = a.Session_Get(id);
    ASSERT_OK(s);
    EXPECT_EQ(s->SessionID.size(), 32u);
    EXPECT_EQ(s->CSRF.size(), 32u);
    EXPECT_NE(s->SessionID, s->CSRF);
    EXPECT_FALSE(s->SignedIn);
    EXPECT_EQ(s->CreatedAt, clock.UnixSeconds());
    EXPECT_EQ(s->LastSeenAt, clock.UnixSeconds());
    EXPECT_EQ(*db::Session_Get(db, s->SessionID), *s);
    ids.insert(s->SessionID);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(Count("sessions"), 4);
}

TEST_F(apiTest, SignInChecksThePasswordAndMarksTheSession) {
  // A fixed hash of "correct horse" keeps the test to one bcrypt run per check.
  const std::string hash = "$2b$10$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3Xu";
  auto s = a.session_CreatePub();
  ASSERT_OK(s);
  EXPECT_THROW((void)a.Session_SignIn(*s, "correct horse"), lib::Panic);  // no config row yet
  ASSERT_OK(db::Config_Insert(
      db, db::Config{.ConfigID = 1, .Password = bytes(hash.begin(), hash.end())}));

  struct row {
    std::string what;
    std::string password;
    const lib::Sentinel* want;
  };
  const row failures[] = {
      {"wrong", "correct horsf", &api::ErrNotAuthorized},
      {"empty", "", &api::ErrNotAuthorized},
      {"too long", std::string(73, 'x'), &api::ErrPasswordTooLong},
  };
  for (const row& r : failures) {
    SCOPED_TRACE(r.what);
    auto got = a.Session_SignIn(*s, r.password);
    ASSERT_THAT(got, basetest::ErrorIs(*r.want));
    EXPECT_EQ(*db::Session_Get(db, s->SessionID), *s);
    EXPECT_EQ(Count("sessions"), 1);
  }
  // Sign-in replaces the session: a fresh id and token, and the old id is gone, so that an id
  // planted in a browser before sign-in is worth nothing after it.
  clock.Advance(std::chrono::seconds(30));
  auto in = a.Session_SignIn(*s, "correct horse");
  ASSERT_OK(in);
  EXPECT_TRUE(in->SignedIn);
  EXPECT_NE(in->SessionID, s->SessionID);
  EXPECT_NE(in->CSRF, s->CSRF);
  EXPECT_EQ(in->CreatedAt, clock.UnixSeconds());
  EXPECT_EQ(in->LastSeenAt, clock.UnixSeconds());
  EXPECT_EQ(*db::Session_Get(db, in->SessionID), *in);
  EXPECT_THAT(db::Session_Get(db, s->SessionID), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_NE(a.Session_Get(s->SessionID)->SessionID, s->SessionID);

  ASSERT_OK(a.Session_Delete(in->SessionID));
  EXPECT_THAT(a.Session_Delete(in->SessionID), basetest::ErrorIs(db::ErrNotFound));
}

TEST_F(apiTest, NewSessionsSweepExpiredAndSurplusSignedOutSessions) {
  // A flood of cookie-less requests: each stores a session. Expired rows go, and only the most
  // recently seen signed-out sessions stay; a signed-in session that has not expired is kept.
  const std::int64_t now = clock.UnixSeconds();
  const db::Session admin{.SessionID = "admin",
                          .CSRF = "C",
                          .SignedIn = true,
                          .CreatedAt = now - 1814400,
                          .LastSeenAt = now - 1814400};
  const db::Session lapsed{.SessionID = "lapsed",
                           .CSRF = "C",
                           .SignedIn = true,
                           .CreatedAt = now - 1814401,
                           .LastSeenAt = now - 1814401};
  ASSERT_OK(db::Session_Insert(db, admin));
  ASSERT_OK(db::Session_Insert(db, lapsed));
  ASSERT_OK(sqliteutil::WithTx(db, [&](sqliteutil::Tx& tx) -> lib::Error {
    for (std::int64_t i = 0; i < api::maxPubSessions; ++i) {
      if (lib::Error e = db::Session_Insert(tx, db::Session{.SessionID = "old" + std::to_string(i),
                                                            .CSRF = "C",
                                                            .CreatedAt = now - 100,
                                                            .LastSeenAt = now - 100})) {
        return e;
      }
    }
    return {};
  }));
  std::vector<std::string> made;
  for (std::uint64_t i = 0; i < api::sessionSweepEvery; ++i) {
    auto s = a.Session_Get("");
    ASSERT_OK(s);
    made.push_back(s->SessionID);
  }
  EXPECT_EQ(Count("sessions"), api::maxPubSessions + 1);
  EXPECT_OK(db::Session_Get(db, "admin"));
  EXPECT_THAT(db::Session_Get(db, "lapsed"), basetest::ErrorIs(db::ErrNotFound));
  for (const std::string& id : made) EXPECT_OK(db::Session_Get(db, id)) << id;

  // Up to the next sweep the table grows again, then it is cut back.
  for (std::uint64_t i = 0; i < api::sessionSweepEvery; ++i) ASSERT_OK(a.Session_Get(""));
  EXPECT_EQ(Count("sessions"), api::maxPubSessions + 1);
}

TEST_F(apiTest, AClientsNewSessionsPushOutOnlyItsOwnOldest) {
  auto pending = a.Session_Get("", "192.0.2.1");  // the administrator's open sign-in form
  ASSERT_OK(pending);
  std::vector<std::string> flood;
  for (std::size_t i = 0; i < api::maxPubSessionsPerClient + 10; ++i) {
    auto s = a.Session_Get("", "192.0.2.66");
    ASSERT_OK(s);
    flood.push_back(s->SessionID);
  }
  EXPECT_EQ(Count("sessions"), api::maxPubSessionsPerClient + 1);
  EXPECT_EQ(*db::Session_Get(db, pending->SessionID), *pending);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    EXPECT_EQ(db::Session_Get(db, flood[i]).ok(), i >= 10) << i;
  }
  // A session that was signed in in its place is not the client's to push out.
  ASSERT_OK(db::Session_SetSignedIn(db, flood[10]));
  ASSERT_OK(a.Session_Get("", "192.0.2.66"));
  EXPECT_OK(db::Session_Get(db, flood[10]));
  // Without a client name nothing is counted.
  for (std::size_t i = 0; i < api::maxPubSessionsPerClient + 1; ++i) {
    ASSERT_OK(a.Session_Get(""));
  }
  EXPECT_EQ(*db::Session_Get(db, pending->SessionID), *pending);
}

TEST_F(apiTest, NetworksGetIdentifiersAndComeBackByName) {
  db::Network b = network(" beta ", 2);
  db::Network alpha = network("alpha", 1);
  EXPECT_EQ(b.Name, "beta");
  EXPECT_GT(alpha.NetworkID, b.NetworkID);
  EXPECT_NEAR(b.NetworkID >> 26, lib::SystemClock().UnixSeconds(), 60);  // seconds in the top bits

  db::Network bad{.Name = "Gamma", .Network = {10, 7, 3, 0}};
  EXPECT_THAT(a.Network_Create(bad), basetest::ErrorIs(db::ErrInvalidNetName));
  db::Network dup{.Name = "beta", .Network = {10, 7, 4, 0}};
  EXPECT_EQ(a.Network_Create(dup).Text(), "UNIQUE constraint failed: networks.Name");

  auto list = a.Network_List();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], alpha);
  EXPECT_EQ((*list)[1], b);
  EXPECT_EQ(*a.Network_Get(b.NetworkID), b);
  ASSERT_OK(a.Network_Delete(b));
  EXPECT_THAT(a.Network_Get(b.NetworkID), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_THAT(a.Network_Delete(b), basetest::ErrorIs(db::ErrNotFound));
}

TEST_F(apiTest, NewPeersGetAKeyAndNoNodeKeys) {
  db::Network n = network("lab", 1);
  db::Peer p{.NetworkID = n.NetworkID,
             .PeerIP = 3,
             .Name = "web",
             .Port = 0,
             .PubKey = {1, 2, 3},  // whatever the caller had, a new peer has no keys
             .PubSignKey = {4}};
  ASSERT_OK(a.Peer_CreateNew(p));
  EXPECT_EQ(p.APIKey.size(), 32u);
  EXPECT_TRUE(p.PubKey.empty());
  EXPECT_TRUE(p.PubSignKey.empty());
  EXPECT_EQ(p.Port, 456);
  EXPECT_EQ(stored(p), p);
  EXPECT_EQ(*a.Peer_GetByAPIKey(p.APIKey), p);
  EXPECT_THAT(a.Peer_GetByAPIKey("NOSUCHKEY"), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_EQ(a.Peer_GetByAPIKey("NOSUCHKEY").error().Text(), "sql: no rows in result set");

  db::Peer q = peer(n.NetworkID, 1, "db");
  EXPECT_NE(q.APIKey, p.APIKey);
  auto list = a.Peer_List(n.NetworkID);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].PeerIP, 1);

  db::Peer bad{.NetworkID = n.NetworkID, .PeerIP = 4, .Name = "x'; DROP TABLE peers; --"};
  EXPECT_THAT(a.Peer_CreateNew(bad), basetest::ErrorIs(db::ErrInvalidPeerName));
  EXPECT_EQ(Count("peers"), 2);

  ASSERT_OK(a.Peer_Delete(n.NetworkID, 1));
  EXPECT_THAT(a.Peer_Delete(n.NetworkID, 1), basetest::ErrorIs(db::ErrNotFound));
}

TEST_F(apiTest, EveryPeerChangeStoresAHigherVersion) {
  db::Network n = network("lab", 1);
  db::Peer p = peer(n.NetworkID, 5, "web");
  std::vector<std::int64_t> versions{p.Version};
  const m::PeerInitArgs keys{.EncPubKey = m::Bytes(bytes(32, 1)),
                             .PubSignKey = m::Bytes(bytes(32, 2))};

  for (int step = 0; step < 6; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    db::Peer row = stored(p);
    if (step % 2 == 0) {
      row.Port = static_cast<std::uint16_t>(5000 + step);
      ASSERT_OK(a.Peer_Update(row));
    } else {
      ASSERT_OK(a.Peer_Init(row, keys));
    }
    EXPECT_EQ(stored(p).Version, row.Version);
    EXPECT_GT(row.Version, versions.back());
    versions.push_back(row.Version);
  }
  // Keys are taken as sent, whatever their length, and replace the earlier ones.
  db::Peer row = stored(p);
  ASSERT_OK(a.Peer_Init(row, m::PeerInitArgs{.EncPubKey = m::Bytes{9}, .PubSignKey = {}}));
  EXPECT_EQ(stored(p).PubKey, bytes{9});
  EXPECT_TRUE(stored(p).PubSignKey.empty());
  EXPECT_EQ(stored(p).Port, 5004);
}

// Reset registration and a new API key: each changes only its own columns, with a fresh
// version, and counts as a peer write, so that the cached state is read again.
TEST_F(apiTest, ResetRegistrationAndNewKeyChangeOnlyTheirColumns) {
  db::Network n = network("lab", 1);
  db::Peer p = peer(n.NetworkID, 5, "web");
  db::Peer registered = stored(p);
  ASSERT_OK(a.Peer_Init(registered, m::PeerInitArgs{.EncPubKey = m::Bytes(bytes(32, 1)),
                                                    .PubSignKey = m::Bytes(bytes(32, 2))}));
  struct row {
    std::string what;
    lib::Error (api::API::*op)(db::Peer&);
    bool keysCleared;
    bool keyChanged;
  };
  const row rows[] = {
      {"new API key", &api::API::Peer_NewAPIKey, false, true},
      {"reset registration", &api::API::Peer_ResetRegistration, true, false},
      {"reset again", &api::API::Peer_ResetRegistration, true, false},
      {"new key of an unregistered peer", &api::API::Peer_NewAPIKey, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const db::Peer before = stored(p);
    const std::uint64_t writes = a.PeerWrites();
    // The caller's copy may be stale; only its network and address byte count.
    db::Peer row{.NetworkID = p.NetworkID, .PeerIP = p.PeerIP};
    ASSERT_OK((a.*r.op)(row));
    const db::Peer after = stored(p);
    EXPECT_EQ(row, after);
    EXPECT_GT(after.Version, before.Version);
    EXPECT_GT(a.PeerWrites(), writes);
    EXPECT_EQ(after.PubKey.empty(), r.keysCleared);
    EXPECT_EQ(after.PubSignKey.empty(), r.keysCleared);
    EXPECT_EQ(after.APIKey != before.APIKey, r.keyChanged);
    EXPECT_EQ(after.APIKey.size(), 32u);
    EXPECT_EQ(after.Name, "web");
    EXPECT_EQ(after.Port, 4000);
    if (r.keyChanged) {
      EXPECT_THAT(a.Peer_GetByAPIKey(before.APIKey), basetest::ErrorIs(db::ErrNotFound));
    }
    EXPECT_EQ(*a.Peer_GetByAPIKey(after.APIKey), after);
  }
  db::Peer ghost{.NetworkID = n.NetworkID, .PeerIP = 9};
  EXPECT_THAT(a.Peer_ResetRegistration(ghost), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_THAT(a.Peer_NewAPIKey(ghost), basetest::ErrorIs(db::ErrNotFound));
}

// A peer's presence record goes with it, and a save of a record copied before the delete
// does not bring it back.
TEST_F(apiTest, PresenceGoesWithItsPeer) {
  db::Network n = network("lab", 1);
  peer(n.NetworkID, 5, "web");
  peer(n.NetworkID, 6, "db");
  const std::vector<db::Presence> rows{
      {.NetworkID = n.NetworkID, .PeerIP = 5, .LastSeenAt = 10, .SeenFrom = "198.51.100.2"},
      {.NetworkID = n.NetworkID, .PeerIP = 6, .LastSeenAt = 20}};
  auto saved = a.Presence_Save(rows);
  ASSERT_OK(saved);
  EXPECT_EQ(*saved, (std::vector<bool>{true, true}));
  ASSERT_OK(a.Peer_Delete(n.NetworkID, 5));
  auto list = a.Presence_List();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].PeerIP, 6);
  saved = a.Presence_Save(rows);
  ASSERT_OK(saved);
  EXPECT_EQ(*saved, (std::vector<bool>{false, true}));
  EXPECT_EQ(Count("presence"), 1);

  // A failed delete leaves both rows.
  EXPECT_THAT(a.Peer_Delete(n.NetworkID, 5), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_EQ(Count("presence"), 1);
}

TEST_F(apiTest, PeerInitKeepsAnEditMadeSinceTheNodeWasLookedUp) {
  db::Network n = network("lab", 1);
  db::Peer p = peer(n.NetworkID, 5, "web");
  db::Peer asSeenByNode = *a.Peer_GetByAPIKey(p.APIKey);

  db::Peer edit = stored(p);
  edit.Name = "renamed";
  edit.PublicIP = {203, 0, 113, 9};
  edit.Relay = true;
  ASSERT_OK(a.Peer_Update(edit));

  const m::PeerInitArgs keys{.EncPubKey = m::Bytes(bytes(32, 1)),
                             .PubSignKey = m::Bytes(bytes(32, 2))};
  ASSERT_OK(a.Peer_Init(asSeenByNode, keys));
  db::Peer now = stored(p);
  EXPECT_EQ(now.Name, "renamed");
  EXPECT_EQ(now.PublicIP, (bytes{203, 0, 113, 9}));
  EXPECT_TRUE(now.Relay);
  EXPECT_EQ(now.PubKey, bytes(32, 1));
  EXPECT_GT(now.Version, edit.Version);
  EXPECT_EQ(asSeenByNode, now);  // the caller gets the stored row
}

TEST_F(apiTest, PeerWritesOfMissingOrReplacedRowsAreNotFound) {
  db::Network n = network("lab", 1);
  const m::PeerInitArgs keys{.EncPubKey = m::Bytes(bytes(32, 1)),
                             .PubSignKey = m::Bytes(bytes(32, 2))};
  db::Peer ghost{.NetworkID = n.NetworkID, .PeerIP = 9, .APIKey = "K", .Name = "ghost", .Port = 1};
  EXPECT_THAT(a.Peer_Update(ghost), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_THAT(a.Peer_Init(ghost, keys), basetest::ErrorIs(db::ErrNotFound));

  // The node's peer was deleted and its address byte given to a new peer meanwhile: the new
  // peer must not receive the old node's keys.
  db::Peer old = peer(n.NetworkID, 5, "old");
  ASSERT_OK(a.Peer_Delete(n.NetworkID, 5));
  db::Peer replacement = peer(n.NetworkID, 5, "new");
  EXPECT_THAT(a.Peer_Init(old, keys), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_EQ(stored(replacement), replacement);

  db::Peer badIP = stored(replacement);
  badIP.PublicIP = {1, 2, 3, 4, 5};
  EXPECT_THAT(a.Peer_Update(badIP), basetest::ErrorIs(api::ErrInvalidIP));
  EXPECT_EQ(stored(replacement), replacement);
}

// Writers (administrator edits and node registrations) and readers on one database from 8
// threads. Every write takes its version and stores its row in one step under the API lock, so
// for each peer the stored row must be exactly what the highest-versioned writes left: the
// port of the last Peer_Update and the keys of the last Peer_Init. A Peer_Init that wrote back
// the stale row it was given would undo an edit and fail this check.
TEST_F(apiTest, ConcurrentUpdatesAndRegistrationsLoseNothing) {
  db::Network n = network("lab", 1);
  constexpr int peers = 4;
  std::vector<db::Peer> initial;
  for (int i = 0; i < peers; ++i)
    initial.push_back(peer(n.NetworkID, static_cast<std::uint8_t>(i + 1), "p" + std::to_string(i)));

  struct write {
    int peer;
    std::int64_t version;
    int value;  // port of an update, key number of a registration
    bool init;
  };
  constexpr int threads = 8;
  std::vector<std::vector<write>> writes(threads);
  std::atomic<int> nextValue{1};
  std::atomic<int> reads{0};
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;

  auto keyFor = [](int v) {
    bytes k(32, 0);
    k[0] = static_cast<std::uint8_t>(v), k[1] = static_cast<std::uint8_t>(v >> 8);
    k[2] = static_cast<std::uint8_t>(v >> 16);
    return k;
  };
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        std::map<int, std::int64_t> lastSeen;
        while (std::chrono::steady_clock::now() < deadline) {
          const int i = static_cast<int>(rng() % peers);
          const int v = nextValue++;
          if (t < 3) {  // the administrator edits a port
            auto row = a.Peer_Get(n.NetworkID, initial[i].PeerIP);
            ASSERT_OK(row);
            row->Port = static_cast<std::uint16_t>(1 + v % 60000);
            lib::Error err = a.Peer_Update(*row);
            ASSERT_OK(err);
            writes[t].push_back({i, row->Version, 1 + v % 60000, false});
          } else if (t < 6) {  // a node registers, with the row it looked up
            auto row = a.Peer_GetByAPIKey(initial[i].APIKey);
            ASSERT_OK(row);
            lib::Error err = a.Peer_Init(*row, m::PeerInitArgs{.EncPubKey = m::Bytes(keyFor(v)),
                                                               .PubSignKey = m::Bytes(keyFor(v))});
            ASSERT_OK(err);
            writes[t].push_back({i, row->Version, v, true});
          } else {  // nodes poll: versions never go back
            auto list = a.Peer_List(n.NetworkID);
            ASSERT_OK(list);
            ASSERT_EQ(list->size(), static_cast<std::size_t>(peers));
            for (const db::Peer& p : *list) {
              EXPECT_GE(p.Version, lastSeen[p.PeerIP]);
              lastSeen[p.PeerIP] = p.Version;
            }
            ++reads;
          }
        }
      });
    }
  }

  std::set<std::int64_t> versions;
  std::size_t total = 0;
  for (int i = 0; i < peers; ++i) {
    SCOPED_TRACE(testing::Message() << "peer " << i);
    const write* lastUpdate = nullptr;
    const write* lastInit = nullptr;
    std::int64_t maxVersion = initial[i].Version;
    for (const auto& ws : writes) {
      for (const write& w : ws) {
        if (w.peer != i) continue;
        versions.insert(w.version);
        ++total;
        maxVersion = std::max(maxVersion, w.version);
        const write*& last = w.init ? lastInit : lastUpdate;
        if (last == nullptr || w.version > last->version) last = &w;
      }
    }
    db::Peer now = stored(initial[i]);
    EXPECT_EQ(now.Version, maxVersion);
    EXPECT_EQ(now.Port, lastUpdate ? lastUpdate->value : initial[i].Port);
    EXPECT_EQ(now.PubKey, lastInit ? keyFor(lastInit->value) : bytes{});
    EXPECT_EQ(now.Name, initial[i].Name);
    EXPECT_EQ(now.APIKey, initial[i].APIKey);
  }
  EXPECT_EQ(versions.size(), total);  // no version handed out twice
  EXPECT_GT(total, 0u);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
