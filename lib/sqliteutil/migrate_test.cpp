/*
 * Runs Migrate on trees built in memory against a database file, and checks both the returned
 * error text and what the database holds afterwards. The fixture opens a new database in a
 * temporary directory for each test, and its helpers read table names and recorded file names back
 * through queries. The tests go from trees of the wrong shape, through scripts that fail midway,
 * to repeated runs where only some files are pending.
 */
#include "lib/sqliteutil/migrate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/sqliteutil/sqlitetest/column.hpp"

namespace {

using embed::Kind;

class migrateTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqliteutil::DB::Open(dir + "/test.db");
    ASSERT_OK(opened);
    db.emplace(std::move(*opened));
  }
  void TearDown() override { db.reset(); }

  std::vector<std::string> column(std::string_view sql) { return sqlitetest::Column(*db, sql); }
  std::vector<std::string> tables() {
    return column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  }
  std::vector<std::string> applied() { return column("SELECT filename FROM migrations"); }

  // Declaration order matters: dir is initialized from tmp, and members are destroyed in reverse,
  // so the directory outlives the database inside it.
  basetest::TempDir tmp{"migrate"};
  const std::string dir = tmp.Path();
  std::optional<sqliteutil::DB> db;
};

TEST_F(migrateTest, BadTreesFailAndLeaveNothingBehind) {
  struct row {
    std::string name;
    embed::FS fs;
    std::string want;
  };
  // All rows share one database, so each also starts from what the previous failure left. The bad
  // entry comes second in the last two rows because Migrate checks kinds inside its loop: 1.sql
  // has already created table a by then, and only a rollback removes it.
  const row rows[] = {
      {"empty", embed::FS{}, "expected a single migrations directory"},
      {"two top entries",
       {{"migrations", Kind::Dir}, {"more", Kind::Dir}},
       "expected a single migrations directory"},
      {"file at the top",
       {{"init.sql", Kind::File, "CREATE TABLE a(x);"}},
       "unexpected non-directory in migration FS: init.sql"},
      {"subdirectory after a good file",
       {{"migrations", Kind::Dir},
        {"migrations/1.sql", Kind::File, "CREATE TABLE a(x);"},
        {"migrations/2", Kind::Dir}},
       "unexpected non-regular file in migration fs: 2"},
      {"link after a good file",
       {{"migrations", Kind::Dir},
        {"migrations/1.sql", Kind::File, "CREATE TABLE a(x);"},
        {"migrations/2.sql", Kind::Other}},
       "unexpected non-regular file in migration fs: 2.sql"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lib::Error err = sqliteutil::Migrate(*db, r.fs);
    EXPECT_EQ(err.Text(), r.want);
    // Not even the bookkeeping table or an earlier file's table survives.
    EXPECT_EQ(tables(), std::vector<std::string>{});
  }
}

TEST_F(migrateTest, FailingFileRollsBackTheWholeRun) {
  const embed::FS fs{
      {"migrations", Kind::Dir},
      {"migrations/1.sql", Kind::File, "CREATE TABLE a(x);"},
      {"migrations/2.sql", Kind::File, "CREATE TABLE b(x); INSERT INTO nope VALUES(1);"},
  };
  // 2.sql creates b before its INSERT fails, so the rollback has three tables to undo: migrations,
  // a and b. The file name prefixes the outer text only; the cause keeps the bare database error.
  lib::Error err = sqliteutil::Migrate(*db, fs);
  EXPECT_EQ(err.Text(), "migration 2.sql failed: no such table: nope");
  EXPECT_EQ(err.Cause().Text(), "no such table: nope");
  EXPECT_EQ(tables(), std::vector<std::string>{});

  // With an earlier run recorded, a failing run leaves exactly that run's state.
  const embed::FS good{{"migrations", Kind::Dir},
                       {"migrations/1.sql", Kind::File, "CREATE TABLE a(x);"}};
  ASSERT_OK(sqliteutil::Migrate(*db, good));
  const embed::FS bad{{"migrations", Kind::Dir},
                      {"migrations/1.sql", Kind::File, "CREATE TABLE a(x);"},
                      {"migrations/2.sql", Kind::File, "CREATE TABLE b(x);"},
                      {"migrations/3.sql", Kind::File, "CREATE TABLE a(x);"}};
  // 1.sql is skipped as recorded, 2.sql creates b, and 3.sql collides with the a of the earlier
  // run. The rollback takes b away but keeps a and the 1.sql record, which were committed before.
  EXPECT_EQ(sqliteutil::Migrate(*db, bad).Text(), "migration 3.sql failed: table a already exists");
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "migrations"}));
  EXPECT_EQ(applied(), std::vector<std::string>{"1.sql"});
}

TEST_F(migrateTest, AppliesPendingFilesOnceInNameOrder) {
  // Listed out of order; byte order puts 10.sql between 1.sql and 2.sql.
  const embed::FS first{
      {"migrations", Kind::Dir},
      {"migrations/2.sql", Kind::File, "INSERT INTO log VALUES('2');"},
      {"migrations/10.sql", Kind::File, "INSERT INTO log VALUES('10');"},
      {"migrations/1.sql", Kind::File,
       "CREATE TABLE log(name TEXT);\nINSERT INTO log VALUES('1');"},
  };
  // 1.sql creates the table the other two insert into, so running them in listed order would fail
  // at 2.sql.
  ASSERT_OK(sqliteutil::Migrate(*db, first));
  // Each insert into log gets a higher rowid, so this order is the order in which the scripts ran.
  EXPECT_EQ(column("SELECT name FROM log ORDER BY rowid"),
            (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(applied(), (std::vector<std::string>{"1.sql", "10.sql", "2.sql"}));

  // A second run applies nothing (1.sql again would fail on its CREATE TABLE).
  ASSERT_OK(sqliteutil::Migrate(*db, first));
  EXPECT_EQ(column("SELECT name FROM log ORDER BY rowid").size(), 3u);

  // A later file is applied alone; the recorded name is the file name, not the path.
  embed::FS second{
      {"other", Kind::Dir},
      {"other/1.sql", Kind::File, "CREATE TABLE log(name TEXT);"},
      {"other/10.sql", Kind::File, "-"},
      {"other/2.sql", Kind::File, "-"},
      {"other/3.sql", Kind::File, "INSERT INTO log VALUES('3');"},
  };
  // The first three names count as applied although their directory is now "other". Running any of
  // them would fail, on the existing log table or on "-", which is not valid SQL, so success shows
  // that they were skipped.
  ASSERT_OK(sqliteutil::Migrate(*db, second));
  EXPECT_EQ(column("SELECT name FROM log ORDER BY rowid"),
            (std::vector<std::string>{"1", "10", "2", "3"}));
}

}  // namespace
