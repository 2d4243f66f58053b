#include "lib/sqliteutil/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/panic.hpp"

namespace {

using sqliteutil::Arg;
using sqliteutil::DB;

// sqliteTest gives each test a database file in a fresh directory below $ZARN_TEST_TMPDIR.
class sqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = DB::Open(dir + "/test.db");
    ASSERT_OK(opened);
    db.emplace(std::move(*opened));
  }
  void TearDown() override { db.reset(); }

  void exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    auto r = db->Exec(sql, args);
    ASSERT_OK(r) << sql << ": " << r.error().Text();
  }
  std::int64_t count(std::string_view table) {
    auto row = db->QueryRow(fmt::format("SELECT count(*) FROM {}", table));
    EXPECT_OK(row);
    std::int64_t n = -1;
    if (row.ok()) {
      EXPECT_OK(row->Scan(n));
    }
    return n;
  }

  basetest::TempDir tmp{"sqliteutil"};
  const std::string dir = tmp.Path();
  std::optional<DB> db;
};

template <class T>
T scalar(sqliteutil::Executor& ex, std::string_view sql) {
  auto row = ex.QueryRow(sql);
  EXPECT_OK(row) << sql << ": " << row.error().Text();
  T v{};
  if (row.ok()) {
    lib::Error e = row->Scan(v);
    EXPECT_OK(e);
  }
  return v;
}

TEST_F(sqliteTest, EveryConnectionIsConfigured) {
  // Hold a cursor on the first connection so that the second check runs on a second one.
  std::optional<sqliteutil::Rows> held;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(testing::Message() << "connection " << i + 1);
    EXPECT_EQ(scalar<std::string>(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar<std::int64_t>(*db, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(scalar<std::int64_t>(*db, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(scalar<std::int64_t>(*db, "PRAGMA foreign_keys"), 0);
    auto r = db->Query("SELECT 1");
    ASSERT_OK(r);
    held.emplace(std::move(*r));
  }
  EXPECT_EQ(db->Stats().open, 2u);
}

TEST_F(sqliteTest, OpenFailsOnAPathThatCannotBeOpened) {
  auto r = DB::Open(dir + "/missing/sub/x.db");
  ASSERT_THAT(r, testing::Not(basetest::IsOk()));
  EXPECT_EQ(r.error().Text(), "open " + dir + "/missing/sub/x.db: unable to open database file");
  // Options after "?" are part of the file name, not settings: this database is writable.
  const std::string odd = dir + "/u.db?mode=ro";
  auto opened = DB::Open(odd);
  ASSERT_OK(opened);
  EXPECT_OK(opened->Exec("CREATE TABLE t(x)"));
  EXPECT_TRUE(std::filesystem::exists(odd));
}

// The database holds secrets: its file and the WAL and shared-memory files beside it are their
// owner's alone whatever the umask, and a file that an earlier release left readable by all is
// made so too.
TEST_F(sqliteTest, FilesAreTheOwnersOnly) {
  struct umaskGuard {
    mode_t old;
    ~umaskGuard() { ::umask(old); }
  };
  struct {
    const char* name;
    mode_t umask;
    std::optional<std::filesystem::perms> before;  // a file there before the open
  } cases[] = {
      {"new file, umask 022", 022, std::nullopt},
      {"new file, umask 000", 000, std::nullopt},
      {"earlier file of mode 0644", 022, std::filesystem::perms(0644)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    umaskGuard guard{::umask(c.umask)};
    const std::string file = dir + "/" + std::to_string(&c - cases) + ".db";
    std::optional<DB> earlier;  // holds the -wal and -shm files open, as a killed hub leaves them
    if (c.before) {
      auto e = DB::Open(file);
      ASSERT_OK(e);
      earlier.emplace(std::move(*e));
      ASSERT_OK(earlier->Exec("CREATE TABLE e(x)"));
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::permissions(file + suffix, *c.before);
      }
    }
    auto opened = DB::Open(file);
    ASSERT_OK(opened);
    ASSERT_OK(opened->Exec("CREATE TABLE t(x)"));  // a write makes the -wal and -shm
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      auto perms = std::filesystem::status(file + suffix).permissions();
      EXPECT_EQ(perms, std::filesystem::perms(0600));
    }
  }
}

// Names that SQLite would take for something else than a file, opened from the working directory
// as the hub does with a relative root directory: each is a database file of exactly that name.
TEST_F(sqliteTest, RelativeNamesThatLookSpecialAreFiles) {
  struct cwdGuard {
    std::filesystem::path old = std::filesystem::current_path();
    ~cwdGuard() { std::filesystem::current_path(old); }
  } cwd;
  std::filesystem::current_path(dir);
  for (std::string name : {"file:u.db?mode=ro", "file:v.db?vfs=nope", ":memory:"}) {
    SCOPED_TRACE(name);
    {
      auto opened = DB::Open(name);
      ASSERT_OK(opened);
      EXPECT_OK(opened->Exec("CREATE TABLE t(x)"));
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + name));
    auto again = DB::Open(name);
    ASSERT_OK(again);
    EXPECT_EQ(scalar<std::int64_t>(*again, "SELECT count(*) FROM t"), 0);  // the same file
  }
}

TEST_F(sqliteTest, ArgumentsAreBoundByKind) {
  struct row {
    std::string name;
    Arg arg;
    std::string type;
    std::string quoted;  // SQLite's literal of the stored value
  };
  const row rows[] = {
      {"null", nullptr, "null", "NULL"},
      {"true", true, "integer", "1"},
      {"false", false, "integer", "0"},
      {"int64", std::int64_t{-5}, "integer", "-5"},
      {"uint8", std::uint8_t{255}, "integer", "255"},
      {"uint16", std::uint16_t{65535}, "integer", "65535"},
      {"real", 1.5, "real", "1.5"},
      {"empty text", "", "text", "''"},
      {"text with quotes", "x'; DROP TABLE t; --", "text", "'x''; DROP TABLE t; --'"},
      {"empty bytes", std::vector<std::uint8_t>{}, "blob", "X''"},
      {"bytes", std::vector<std::uint8_t>{0x00, 0xff}, "blob", "X'00FF'"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto q = db->QueryRow("SELECT typeof(?1), quote(?1)", std::span<const Arg>(&r.arg, 1));
    ASSERT_OK(q);
    std::string type, quoted;
    ASSERT_OK(q->Scan(type, quoted));
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(quoted, r.quoted);
  }
}

TEST_F(sqliteTest, StatementAndArgumentsMustMatch) {
  exec("CREATE TABLE t(x)");
  struct row {
    std::string sql;
    std::vector<Arg> args;
    std::string wantErr;  // empty: runs
  };
  const row rows[] = {
      {"SELECT ?", {}, "sql: expected 1 arguments, got 0"},
      {"SELECT ?", {1, 2}, "sql: expected 1 arguments, got 2"},
      {"SELECT $1, $1", {1}, ""},
      {"SELECT ?2", {1}, "sql: expected 2 arguments, got 1"},
      {"SELECT :name", {1}, "sql: parameter :name is not supported"},
      {"SELECT 1;", {}, ""},
      {"SELECT 1; SELECT 2", {}, "sql: more than one statement in \"SELECT 1; SELECT 2\""},
      {"INSERT INTO t VALUES(?); DROP TABLE t",
       {1},
       "sql: more than one statement in \"INSERT INTO t VALUES(?); DROP TABLE t\""},
      {"SELECT * FROM nope", {}, "no such table: nope"},
  };
  // The second pass runs the statements the connection kept from the first.
  for (int pass = 0; pass < 2; ++pass) {
    for (const row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.sql << ", pass " << pass + 1);
      auto got = db->Exec(r.sql, r.args);
      EXPECT_EQ(got.ok() ? "" : got.error().Text(), r.wantErr);
    }
  }
  EXPECT_EQ(count("t"), 0);  // the refused INSERT never ran, and t is still there

  auto q = db->QueryRow("SELECT $2 || $1", {"a", "b"});  // $N takes the N-th argument
  ASSERT_OK(q);
  std::string s;
  ASSERT_OK(q->Scan(s));
  EXPECT_EQ(s, "ba");
}

TEST_F(sqliteTest, ExecCountsOnlyRowsTheStatementChanged) {
  exec("CREATE TABLE t(x)");
  struct row {
    std::string sql;
    std::int64_t want;
  };
  const row rows[] = {
      {"INSERT INTO t VALUES(1),(2),(3)", 3},
      {"UPDATE t SET x = x + 1", 3},
      {"SELECT * FROM t", 0},  // not the previous statement's count
      {"UPDATE t SET x = 0 WHERE x > 100", 0},
      {"CREATE TABLE u(y)", 0},
      {"DELETE FROM t WHERE x = 2", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sql);
    auto got = db->Exec(r.sql);
    ASSERT_OK(got);
    EXPECT_EQ(*got, r.want);
  }
}

TEST_F(sqliteTest, ScanChecksTypesAndRanges) {
  struct row {
    std::string sql;
    std::function<lib::Error(sqliteutil::Row&)> scan;
    std::string wantErr;
  };
  auto into = [](auto zero) { return [zero](sqliteutil::Row& r) mutable { return r.Scan(zero); }; };
  const row rows[] = {
      {"SELECT 255", into(std::uint8_t{}), ""},
      {"SELECT 300 AS PeerIP", into(std::uint8_t{}),
       "sql: Scan error on column index 0, name \"PeerIP\": value 300 out of range for a 8-bit "
       "unsigned field"},
      {"SELECT -1 AS Port", into(std::uint16_t{}),
       "sql: Scan error on column index 0, name \"Port\": value -1 out of range for a 16-bit "
       "unsigned field"},
      {"SELECT 1", into(bool{}), ""},
      {"SELECT 2 AS b", into(bool{}),
       "sql: Scan error on column index 0, name \"b\": value 2 is not a boolean"},
      {"SELECT 'x' AS n", into(std::int64_t{}),
       "sql: Scan error on column index 0, name \"n\": TEXT is not an integer"},
      {"SELECT NULL AS s", into(std::string{}),
       "sql: Scan error on column index 0, name \"s\": NULL is not a text"},
      {"SELECT NULL AS k", into(std::vector<std::uint8_t>{}),
       "sql: Scan error on column index 0, name \"k\": NULL is not a byte string"},
      {"SELECT 7 AS k", into(std::vector<std::uint8_t>{}),
       "sql: Scan error on column index 0, name \"k\": INTEGER is not a byte string"},
      {"SELECT X''", into(std::vector<std::uint8_t>{1}), ""},
      {"SELECT 1, 2", into(std::int64_t{}), "sql: expected 2 destination arguments in Scan, not 1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sql);
    auto q = db->QueryRow(r.sql);
    ASSERT_OK(q);
    lib::Error e = r.scan(*q);
    EXPECT_EQ(e.Text(), r.wantErr);
  }

  auto q = db->QueryRow("SELECT X'', 'abc'");
  ASSERT_OK(q);
  std::vector<std::uint8_t> b{9, 9};
  std::string s;
  ASSERT_OK(q->Scan(b, s));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(q->Scan(b, s).Text(), "sql: Row already scanned");
}

TEST_F(sqliteTest, ErrorsKeepSQLitesTextAndKind) {
  exec("CREATE TABLE t(x UNIQUE, y NOT NULL)");
  exec("INSERT INTO t VALUES(1, 1)");
  struct row {
    std::string sql;
    std::string text;
  };
  const row rows[] = {
      {"INSERT INTO t VALUES(1, 2)", "UNIQUE constraint failed: t.x"},
      {"INSERT INTO t VALUES(2, NULL)", "NOT NULL constraint failed: t.y"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sql);
    auto got = db->Exec(r.sql);
    ASSERT_THAT(got, basetest::ErrorIs(sqliteutil::ErrConstraint));
    EXPECT_EQ(got.error().Text(), r.text);
  }
  EXPECT_EQ(count("t"), 1);

  auto none = db->QueryRow("SELECT x FROM t WHERE x = ?", {"1' OR '1'='1"});
  ASSERT_THAT(none, basetest::ErrorIs(sqliteutil::ErrNoRows));
  EXPECT_EQ(none.error().Text(), "sql: no rows in result set");
}

TEST_F(sqliteTest, CursorHoldsItsConnectionUntilItEnds) {
  exec("CREATE TABLE t(x)");
  exec("INSERT INTO t VALUES(1),(2)");
  EXPECT_EQ(db->Stats().open, 1u);
  EXPECT_EQ(db->Stats().idle, 1u);

  auto a = db->Query("SELECT x FROM t");
  ASSERT_OK(a);
  EXPECT_EQ(db->Stats().idle, 0u);
  {
    auto b = db->Query("SELECT x FROM t");  // a second connection while a holds the first
    ASSERT_OK(b);
    EXPECT_EQ(db->Stats().open, 2u);
  }  // b destroyed early: its connection is back
  EXPECT_EQ(db->Stats().idle, 1u);

  std::vector<std::int64_t> seen;
  while (a->Next()) {
    std::int64_t x = 0;
    ASSERT_OK(a->Scan(x));
    seen.push_back(x);
  }
  EXPECT_OK(a->Err());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(db->Stats().idle, 2u);  // running out of rows gave it back

  // Many cursors at once get as many connections; only maxIdleConns stay afterwards.
  {
    std::vector<sqliteutil::Rows> many;
    for (int i = 0; i < 10; ++i) many.push_back(db->Query("SELECT 1").value());
    EXPECT_EQ(db->Stats().open, 10u);
  }
  EXPECT_EQ(db->Stats().open, sqliteutil::maxIdleConns);
  EXPECT_EQ(db->Stats().idle, sqliteutil::maxIdleConns);
}

TEST_F(sqliteTest, WithTxCommitsOnlyWhenTheFunctionSucceeds) {
  exec("CREATE TABLE t(x)");
  static constexpr lib::Sentinel errStop{"stop"};
  struct row {
    std::string name;
    std::function<lib::Error()> outcome;
    bool committed;
    std::string wantErr;
    bool throws;
  };
  const row rows[] = {
      {"success", [] { return lib::Error(); }, true, "", false},
      {"error", [] { return lib::Error(errStop); }, false, "stop", false},
      {"panic", []() -> lib::Error { throw lib::Panic("broken"); }, false, "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    exec("DELETE FROM t");
    lib::Error err;
    bool threw = false;
    try {
      err = sqliteutil::WithTx(*db, [&](sqliteutil::Tx& tx) -> lib::Error {
        if (auto n = tx.Exec("INSERT INTO t VALUES(1)"); !n.ok()) return n.error();
        return r.outcome();
      });
    } catch (const lib::Panic& p) {
      threw = true;
      EXPECT_STREQ(p.what(), "broken");
    }
    EXPECT_EQ(threw, r.throws);
    EXPECT_EQ(err.Text(), r.wantErr);
    if (!r.wantErr.empty()) {
      EXPECT_THAT(err, basetest::ErrorIs(errStop));  // returned unchanged
    }
    EXPECT_EQ(count("t"), r.committed ? 1 : 0);
    // The connection came back out of its transaction, ready for the next one.
    EXPECT_EQ(db->Stats().idle, db->Stats().open);
    EXPECT_OK(sqliteutil::WithTx(*db, [](sqliteutil::Tx&) { return lib::Error(); }));
  }
}

// A transaction owns its connection: another thread's statements neither see its writes nor run
// inside it, and another writer waits (busy timeout) until it commits.
TEST_F(sqliteTest, ConcurrentStatementsStayOutsideTheTransaction) {
  exec("CREATE TABLE t(x)");
  std::atomic<bool> otherWrote{false};
  std::jthread other;
  lib::Error err = sqliteutil::WithTx(*db, [&](sqliteutil::Tx& tx) -> lib::Error {
    if (auto n = tx.Exec("INSERT INTO t VALUES('tx')"); !n.ok()) return n.error();
    std::int64_t seenOutside = -1;
    std::thread reader([&] { seenOutside = count("t"); });
    reader.join();
    EXPECT_EQ(seenOutside, 0);
    other = std::jthread([&] {
      auto n = db->Exec("INSERT INTO t VALUES('other')");
      EXPECT_OK(n);
      otherWrote = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(otherWrote.load());  // still waiting for the write lock
    EXPECT_EQ(scalar<std::int64_t>(tx, "SELECT count(*) FROM t"), 1);
    return {};
  });
  ASSERT_OK(err);
  other.join();
  EXPECT_TRUE(otherWrote.load());
  EXPECT_EQ(count("t"), 2);
}

// Writers in transactions and plain readers from many threads at once: no update is lost and
// every reader sees the counter only grow.
TEST_F(sqliteTest, ConcurrentTransactionsAndReads) {
  exec("CREATE TABLE counter(n INTEGER NOT NULL)");
  exec("INSERT INTO counter VALUES(0)");
  exec("CREATE TABLE log(thread INTEGER NOT NULL, i INTEGER NOT NULL)");
  constexpr int threads = 8;
  constexpr int rounds = 40;
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::int64_t lastSeen = 0;
      for (int i = 0; i < rounds; ++i) {
        lib::Error e = sqliteutil::WithTx(*db, [&](sqliteutil::Tx& tx) -> lib::Error {
          // Writing first takes the write lock at once, waiting up to the busy timeout.
          if (auto n = tx.Exec("UPDATE counter SET n = n + 1"); !n.ok()) return n.error();
          if (auto n = tx.Exec("INSERT INTO log VALUES(?, ?)", {t, i}); !n.ok()) return n.error();
          return {};
        });
        EXPECT_OK(e);
        std::int64_t n = scalar<std::int64_t>(*db, "SELECT n FROM counter");
        EXPECT_GE(n, lastSeen);
        lastSeen = n;
      }
    });
  }
  pool.clear();
  EXPECT_EQ(scalar<std::int64_t>(*db, "SELECT n FROM counter"), threads * rounds);
  EXPECT_EQ(count("log"), threads * rounds);
}

}  // namespace
