/*
 * Tests execOneRow on a scratch table whose keys repeat, which a real primary key would prevent.
 * The cases share that table and run in order, so each one sees the rows the earlier ones left.
 * Success, error value and thrown panic are all checked in the same loop.
 */
#include "hub/api/db/tx.hpp"

#include <gtest/gtest.h>

#include "hub/api/db/dbtest/dbtest.hpp"
#include "hub/api/db/errors.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/panic.hpp"

namespace {

class execOneRowTest : public dbtest::Fresh {
 protected:
  void SetUp() override {
    // A table without a key, so that one statement can hit several rows.
    ASSERT_OK(db.Exec("CREATE TABLE loose(k INTEGER NOT NULL, v INTEGER NOT NULL)"));
    // Key 1 is there once, key 2 twice and key 9 not at all, which gives the affected-row counts
    // 1, 2 and 0.
    ASSERT_OK(db.Exec("INSERT INTO loose VALUES(1, 0), (2, 0), (2, 0)"));
  }
};

TEST_F(execOneRowTest, ZeroRowsIsNotFoundAndSeveralAreABrokenInvariant) {
  struct row {
    std::string verb;
    std::string sql;
    std::int64_t key;
    const lib::Sentinel* want;  // nullptr: success
    std::string panic;          // non-empty: the operation is aborted with this text
  };
  // The updates come first because they keep the number of rows; the deletes use the rows up, and
  // key 1 goes last.
  const row rows[] = {
      {"updated", "UPDATE loose SET v=1 WHERE k=?", 1, nullptr, ""},
      {"updated", "UPDATE loose SET v=1 WHERE k=?", 9, &db::ErrNotFound, ""},
      {"updated", "UPDATE loose SET v=1 WHERE k=?", 2, nullptr, "multiple rows updated"},
      {"deleted", "DELETE FROM loose WHERE k=?", 9, &db::ErrNotFound, ""},
      {"deleted", "DELETE FROM loose WHERE k=?", 2, nullptr, "multiple rows deleted"},
      {"deleted", "DELETE FROM loose WHERE k=?", 1, nullptr, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sql + " with " + std::to_string(r.key));
    try {
      lib::Error err = db::execOneRow(db, r.verb, r.sql, db::spanOf({r.key}));
      // Reached only when nothing was thrown, so a case that expects a panic fails here.
      EXPECT_TRUE(r.panic.empty()) << "not aborted";
      if (r.want != nullptr) {
        EXPECT_THAT(err, basetest::ErrorIs(*r.want));
        EXPECT_EQ(err.Text(), "sql: no rows in result set");
      } else {
        EXPECT_OK(err);
      }
    } catch (const lib::Panic& p) {
      // In a case that expects no panic the text is empty, so an unexpected one fails this
      // comparison.
      EXPECT_EQ(p.what(), r.panic);
    }
  }
  // A failing statement is an ordinary error.
  lib::Error err = db::execOneRow(db, "updated", "UPDATE nope SET v=1", {});
  EXPECT_EQ(err.Text(), "no such table: nope");
}

}  // namespace
