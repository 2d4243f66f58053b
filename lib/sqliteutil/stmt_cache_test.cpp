#include "lib/sqliteutil/stmt_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/embed/fs.hpp"
#include "lib/sqliteutil/db.hpp"
#include "lib/sqliteutil/migrate.hpp"

namespace {

using sqliteutil::Arg;
using sqliteutil::DB;
using sqliteutil::stmtCache;
using sqliteutil::stmtLease;

// rawConn is a bare in-memory connection for the cache on its own.
struct rawConn {
  rawConn() { sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr); }
  ~rawConn() { sqlite3_close_v2(db); }
  rawConn(const rawConn&) = delete;
  rawConn& operator=(const rawConn&) = delete;

  // statements lists the texts of the statements the connection has prepared and not
  // finalized, sorted.
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
         s = sqlite3_next_stmt(db, s)) {
      out.emplace_back(sqlite3_sql(s));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  sqlite3* db = nullptr;
};

stmtLease take(stmtCache& cache, std::string_view sql) {
  auto l = cache.Take(sql);
  EXPECT_OK(l) << sql << ": " << l.error().Text();
  return l.ok() ? *l : stmtLease{};
}

TEST(stmtCache, KeepsRecentTextsAndNeverHandsOutAStatementTwice) {
  rawConn c;
  ASSERT_NE(c.db, nullptr);
  stmtCache cache(c.db, 2);

  // 1. A new text is prepared and kept; the next run of it gets the same statement.
  stmtLease a = take(cache, "SELECT 1");
  ASSERT_NE(a.entry, nullptr);
  cache.Give(a);
  stmtLease again = take(cache, "SELECT 1");
  EXPECT_EQ(again.stmt, a.stmt);

  // 2. While it runs, the same text gets a statement of its own, finalized when given back.
  stmtLease second = take(cache, "SELECT 1");
  EXPECT_NE(second.stmt, a.stmt);
  EXPECT_EQ(second.entry, nullptr);
  EXPECT_EQ(c.statements(), (std::vector<std::string>{"SELECT 1", "SELECT 1"}));
  cache.Give(second);
  cache.Give(again);
  EXPECT_EQ(c.statements(), std::vector<std::string>{"SELECT 1"});

  // 3. Full, a new text evicts the least recently used entry: "SELECT 2", since "SELECT 1" ran
  // after it.
  cache.Give(take(cache, "SELECT 2"));
  cache.Give(take(cache, "SELECT 1"));
  cache.Give(take(cache, "SELECT 3"));
  EXPECT_EQ(cache.Size(), 2u);
  const std::vector<std::string> kept{"SELECT 1", "SELECT 3"};
  EXPECT_EQ(c.statements(), kept);  // the evicted one is finalized
  stmtLease hit = take(cache, "SELECT 1");
  EXPECT_EQ(hit.stmt, a.stmt);
  cache.Give(hit);

  // 4. Entries in use are not evicted: with both running, a new text is not kept.
  stmtLease one = take(cache, "SELECT 1");
  stmtLease three = take(cache, "SELECT 3");
  stmtLease four = take(cache, "SELECT 4");
  EXPECT_EQ(four.entry, nullptr);
  for (stmtLease l : {one, three, four}) cache.Give(l);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(c.statements(), kept);

  // 5. Texts that do not compile to exactly one statement fail every time and take no room.
  struct row {
    std::string sql;
    std::string wantErr;
  };
  const row rows[] = {
      {"SELECT 1; SELECT 2", "sql: more than one statement in \"SELECT 1; SELECT 2\""},
      {"SELEKT 1", "near \"SELEKT\": syntax error"},
      {" ;", "sql: no statement in query"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.sql << ", pass " << pass + 1);
      auto l = cache.Take(r.sql);
      ASSERT_THAT(l, testing::Not(basetest::IsOk()));
      EXPECT_EQ(l.error().Text(), r.wantErr);
    }
  }
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(c.statements(), kept);

  cache.Clear();
  EXPECT_EQ(c.statements(), std::vector<std::string>{});
}

TEST(stmtCache, GiveResetsAndClearsBindings) {
  rawConn c;
  ASSERT_NE(c.db, nullptr);
  stmtCache cache(c.db);
  stmtLease l = take(cache, "SELECT ?1");
  ASSERT_EQ(sqlite3_bind_text(l.stmt, 1, "x", 1, SQLITE_TRANSIENT), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(l.stmt), SQLITE_ROW);
  EXPECT_NE(sqlite3_stmt_busy(l.stmt), 0);
  cache.Give(l);
  EXPECT_EQ(sqlite3_stmt_busy(l.stmt), 0);

  stmtLease next = take(cache, "SELECT ?1");
  ASSERT_EQ(next.stmt, l.stmt);
  ASSERT_EQ(sqlite3_step(next.stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(next.stmt, 0), SQLITE_NULL);  // "x" is gone
  cache.Give(next);
}

// cacheTest runs statements through a DB whose pool, used from one thread at a time, has a single
// connection, and reads that connection's statements from SQLite's sqlite_stmt table.
class cacheTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = DB::Open(tmp.File("test.db"));
    ASSERT_OK(opened);
    db.emplace(std::move(*opened));
    if (auto probe = db->Query("SELECT 1 FROM sqlite_stmt"); !probe.ok()) {
      GTEST_SKIP() << "SQLite without the sqlite_stmt table: " << probe.error().Text();
    }
    exec("CREATE TABLE kv(k INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE)");
    exec("INSERT INTO kv VALUES(1, 'one'), (2, 'two'), (3, 'three')");
  }
  void TearDown() override { db.reset(); }

  void exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    auto r = db->Exec(sql, args);
    ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // prepared describes the connection's prepared statements of one text.
  struct prepared {
    std::int64_t count = 0;   // statements of that text
    std::int64_t busy = 0;    // of them, running
    std::int64_t runs = 0;    // runs of all of them
    std::int64_t reprep = 0;  // re-compilations after schema changes
  };
  prepared statementsOf(sqliteutil::Executor& ex, std::string_view sql) {
    prepared p;
    auto row = ex.QueryRow(
        "SELECT count(*), ifnull(sum(busy), 0), ifnull(sum(run), 0), ifnull(sum(reprep), 0) "
        "FROM sqlite_stmt WHERE sql = ?",
        {sql});
    EXPECT_OK(row);
    if (row.ok()) {
      lib::Error e = row->Scan(p.count, p.busy, p.runs, p.reprep);
      EXPECT_OK(e);
    }
    return p;
  }
  prepared statementsOf(std::string_view sql) { return statementsOf(*db, sql); }

  // valueOf runs the lookup by key, "" for no row.
  std::string valueOf(sqliteutil::Executor& ex, std::int64_t k) {
    auto row = ex.QueryRow(byKey, {k});
    if (!row.ok()) {
      EXPECT_THAT(row, basetest::ErrorIs(sqliteutil::ErrNoRows));
      return "";
    }
    std::string v;
    lib::Error e = row->Scan(v);
    EXPECT_OK(e);
    return v;
  }

  static constexpr std::string_view byKey = "SELECT v FROM kv WHERE k = ?";
  static constexpr std::string_view allFrom = "SELECT k FROM kv WHERE k >= ? ORDER BY k";

  basetest::TempDir tmp{"stmt_cache"};
  std::optional<DB> db;
};

std::vector<std::int64_t> keys(sqliteutil::Rows& rows) {
  std::vector<std::int64_t> out;
  while (rows.Next()) {
    std::int64_t k = 0;
    EXPECT_OK(rows.Scan(k));
    out.push_back(k);
  }
  EXPECT_OK(rows.Err());
  return out;
}

TEST_F(cacheTest, ReusedStatementTakesEachRunsArguments) {
  const struct {
    std::int64_t k;
    std::string want;
  } rows[] = {{1, "one"}, {3, "three"}, {9, ""}, {2, "two"}, {1, "one"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.k);
    EXPECT_EQ(valueOf(*db, r.k), r.want);
  }
  prepared p = statementsOf(byKey);
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(p.runs, 5);
  EXPECT_EQ(p.busy, 0);

  // Exec reuses its statement as well; each run writes its own arguments.
  const std::string insert = "INSERT INTO kv VALUES(?, ?)";
  for (int k = 10; k < 13; ++k) exec(insert, {k, fmt::format("v{}", k)});
  EXPECT_EQ(valueOf(*db, 11), "v11");
  EXPECT_EQ(valueOf(*db, 12), "v12");
  EXPECT_EQ(statementsOf(insert).count, 1);
  EXPECT_EQ(db->Stats().open, 1u);
}

TEST_F(cacheTest, StatementWhoseStepFailedRunsAgain) {
  // Each text runs well, fails in its step, and runs well again.
  const struct {
    std::string sql;
    std::vector<std::vector<Arg>> args;  // per run
    std::string wantErr;                 // of the second run
  } rows[] = {
      {"INSERT INTO kv VALUES(?, ?)",
       {{20, "twenty"}, {21, "one"}, {22, "twenty-two"}},
       "UNIQUE constraint failed: kv.v"},
      {"SELECT json(?)", {{"{}"}, {"{"}, {"[]"}}, "malformed JSON"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sql);
    for (std::size_t i = 0; i < r.args.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "run " << i + 1);
      auto got = db->Exec(r.sql, r.args[i]);
      EXPECT_EQ(got.ok() ? "" : got.error().Text(), i == 1 ? r.wantErr : "");
    }
    prepared p = statementsOf(r.sql);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.busy, 0);
  }
  EXPECT_EQ(valueOf(*db, 22), "twenty-two");

  // A cursor whose step fails hands its statement back as well.
  const std::string failsOnTwo =
      "SELECT k FROM kv WHERE k >= ? AND json(CASE k WHEN 2 THEN '{' ELSE '1' END) IS NOT NULL "
      "ORDER BY k";
  for (std::int64_t from : {1, 3}) {
    SCOPED_TRACE(from);
    auto cursor = db->Query(failsOnTwo, {from});
    ASSERT_OK(cursor);
    while (cursor->Next()) {
    }
    EXPECT_EQ(cursor->Err().Text(), from == 1 ? "malformed JSON" : "");
  }
  EXPECT_EQ(statementsOf(failsOnTwo).count, 1);
  EXPECT_EQ(db->Stats().open, 1u);
  EXPECT_EQ(db->Stats().idle, 1u);
}

TEST_F(cacheTest, TwoCursorsOfOneQueryInOneTransaction) {
  lib::Error err = sqliteutil::WithTx(*db, [&](sqliteutil::Tx& tx) -> lib::Error {
    auto a = tx.Query(allFrom, {1});
    auto b = tx.Query(allFrom, {2});
    EXPECT_OK(a);
    EXPECT_OK(b);
    if (!a.ok() || !b.ok()) return {};
    // Interleaved, each cursor keeps its own arguments and position.
    EXPECT_TRUE(a->Next());
    EXPECT_TRUE(b->Next());
    std::int64_t ka = 0, kb = 0;
    EXPECT_OK(a->Scan(ka));
    EXPECT_OK(b->Scan(kb));
    EXPECT_EQ(ka, 1);
    EXPECT_EQ(kb, 2);
    EXPECT_EQ(statementsOf(tx, allFrom).count, 2);
    // An Exec of the same text while both run is a third statement.
    auto n = tx.Exec(allFrom, {3});
    EXPECT_OK(n);
    EXPECT_EQ(keys(*a), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(keys(*b), (std::vector<std::int64_t>{3}));
    // The extra statements were finalized; the cached one is idle.
    prepared p = statementsOf(tx, allFrom);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.busy, 0);
    return {};
  });
  ASSERT_OK(err);
  auto rows = db->Query(allFrom, {3});
  ASSERT_OK(rows);
  EXPECT_EQ(keys(*rows), std::vector<std::int64_t>{3});
}

TEST_F(cacheTest, AbandonedCursorReturnsItsStatementClean) {
  const struct {
    std::string name;
    std::function<void()> abandon;
  } rows[] = {
      {"cursor destroyed on a row",
       [&] {
         auto r = db->Query(allFrom, {1});
         ASSERT_OK(r);
         ASSERT_TRUE(r->Next());
       }},
      {"cursor closed on a row",
       [&] {
         auto r = db->Query(allFrom, {1});
         ASSERT_OK(r);
         ASSERT_TRUE(r->Next());
         r->Close();
         EXPECT_FALSE(r->Next());
       }},
      {"cursor destroyed before its first row", [&] { ASSERT_OK(db->Query(allFrom, {1})); }},
      {"row never scanned", [&] { ASSERT_OK(db->QueryRow(allFrom, {1})); }},
      {"cursor moved over", [&] {
         auto r = db->Query(allFrom, {1});
         ASSERT_OK(r);
         ASSERT_TRUE(r->Next());
         sqliteutil::Rows other = std::move(*r);
         ASSERT_TRUE(other.Next());
         other = sqliteutil::Rows();
       }}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.abandon();
    // The pool kept the connection: it was not dirty, so the statement is not running.
    EXPECT_EQ(db->Stats().open, 1u);
    EXPECT_EQ(db->Stats().idle, 1u);
    prepared p = statementsOf(allFrom);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.busy, 0);
    // It holds no read transaction either: a checkpoint from another handle that must wait for
    // every reader finishes.
    auto other = DB::Open(tmp.File("test.db"));
    ASSERT_OK(other);
    auto ckpt = other->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_OK(ckpt);
    std::int64_t busy = -1, log = 0, done = 0;
    ASSERT_OK(ckpt->Scan(busy, log, done));
    EXPECT_EQ(busy, 0);
  }
  auto again = db->Query(allFrom, {2});
  ASSERT_OK(again);
  EXPECT_EQ(keys(*again), (std::vector<std::int64_t>{2, 3}));
}

// Another connection changes the schema under the cached statements; SQLite re-compiles them on
// their next run, so they read the new layout instead of failing or reading the old one.
TEST_F(cacheTest, SchemaChangeOnAnotherConnection) {
  const std::string star = "SELECT * FROM kv WHERE k = ?";
  EXPECT_EQ(valueOf(*db, 1), "one");
  {
    auto row = db->QueryRow(star, {1});
    ASSERT_OK(row);
    std::int64_t k = 0;
    std::string v;
    ASSERT_OK(row->Scan(k, v));
  }

  auto other = DB::Open(tmp.File("test.db"));
  ASSERT_OK(other);
  const embed::FS migrations{
      {"migrations", embed::Kind::Dir},
      {"migrations/1.sql", embed::Kind::File,
       "ALTER TABLE kv ADD COLUMN w INTEGER NOT NULL DEFAULT 7;"},
      // The same table with its columns in another order: a statement compiled for the old
      // layout would read the wrong column.
      {"migrations/2.sql", embed::Kind::File,
       "CREATE TABLE kv2(w INTEGER NOT NULL, k INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE);"
       "INSERT INTO kv2(w, k, v) SELECT w, k, v || '!' FROM kv; DROP TABLE kv;"
       "ALTER TABLE kv2 RENAME TO kv;"},
  };
  lib::Error err = sqliteutil::Migrate(*other, migrations);
  ASSERT_OK(err);

  EXPECT_EQ(valueOf(*db, 1), "one!");
  auto row = db->QueryRow(star, {2});
  ASSERT_OK(row);
  std::int64_t w = 0, k = 0;
  std::string v;
  err = row->Scan(w, k, v);
  ASSERT_OK(err);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(k, 2);
  EXPECT_EQ(v, "two!");
  for (const std::string& sql : {std::string(byKey), star}) {
    SCOPED_TRACE(sql);
    prepared p = statementsOf(sql);
    EXPECT_EQ(p.count, 1);
    EXPECT_GE(p.reprep, 1);  // the cached statement, re-compiled
  }

  // Without its table the cached statement fails as a new one would, and works once it is back.
  ASSERT_OK(other->ExecScript("ALTER TABLE kv RENAME TO gone"));
  auto missing = db->QueryRow(byKey, {1});
  ASSERT_THAT(missing, testing::Not(basetest::IsOk()));
  EXPECT_EQ(missing.error().Text(), "no such table: kv");
  ASSERT_OK(other->ExecScript("ALTER TABLE gone RENAME TO kv"));
  EXPECT_EQ(valueOf(*db, 3), "three!");
  EXPECT_EQ(statementsOf(byKey).count, 1);
}

// Many threads share the pool's connections and so their caches: lookups, cursors and
// transactions that run the same texts, two cursors of one text inside each transaction.
TEST_F(cacheTest, ConcurrentQueriesThroughCachedStatements) {
  exec("CREATE TABLE counter(n INTEGER NOT NULL)");
  exec("INSERT INTO counter VALUES(0)");
  constexpr int threads = 8;
  constexpr int rounds = 60;
  const std::string wantValue[] = {"", "one", "two", "three"};
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const std::int64_t k = (t + i) % 4;
        EXPECT_EQ(valueOf(*db, k), wantValue[k]);
        auto rows = db->Query(allFrom, {k});
        ASSERT_OK(rows);
        EXPECT_EQ(keys(*rows).size(), k == 0 ? 3u : static_cast<std::size_t>(4 - k));
        if (i % 5 != 0) continue;
        lib::Error e = sqliteutil::WithTx(*db, [&](sqliteutil::Tx& tx) -> lib::Error {
          if (auto n = tx.Exec("UPDATE counter SET n = n + ?", {1}); !n.ok()) return n.error();
          auto a = tx.Query(allFrom, {1});
          auto b = tx.Query(allFrom, {2});
          if (!a.ok()) return a.error();
          if (!b.ok()) return b.error();
          EXPECT_EQ(keys(*b).size(), 2u);
          EXPECT_EQ(keys(*a).size(), 3u);
          EXPECT_EQ(valueOf(tx, 2), "two");
          return {};
        });
        EXPECT_OK(e);
      }
    });
  }
  pool.clear();
  auto row = db->QueryRow("SELECT n FROM counter");
  ASSERT_OK(row);
  std::int64_t n = 0;
  ASSERT_OK(row->Scan(n));
  EXPECT_EQ(n, threads * rounds / 5);
  EXPECT_EQ(db->Stats().open, db->Stats().idle);
}

}  // namespace
